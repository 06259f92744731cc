/*
 * Compiles a registry configuration into settings ready for lookup, and puts delays and injected
 * faults in front of calls. Compile checks a whole configuration without touching the object, and
 * ApplyConfig then swaps the result in under mu_, so a bad one leaves the old settings in force.
 * Enter rereads a changed file, counts the call, waits out its delay and hands back the first
 * queued fault. The knobs edit those same settings, so the next successful reload discards their
 * changes, while issued tokens and call counts are kept outside them and survive.
 */
#include "devstack/registry/registry.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "base/format.h"
#include "cobbleward/registry/v1/errors.pb.h"
#include "contracts/cobbleward/procedures.h"
#include "platform-components/tunneladdr/address.h"

namespace cobble::devstack {
namespace {

using connect::Code;

std::string RandomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1)
    abort();  // no randomness: nothing issued here could be trusted
  std::string out;
  // The loop variable is unsigned so that a byte such as 0xff prints as "ff"; as a negative char
  // it would widen to "ffffffff".
  for (unsigned char c : raw) out += Sprintf("%02x", static_cast<int>(c));
  return out;
}

// The full path of a procedure named by path or by method name.
std::string Canonical(std::string_view procedure) {
  if (procedure.starts_with("/")) return std::string(procedure);
  // The added slash makes the whole method name match: "Connect" finds a path ending in "/Connect"
  // but not one ending in "/Reconnect". The first match in the list wins.
  for (std::string_view p : contracts::AllProcedures()) {
    if (p.ends_with("/" + std::string(procedure))) return std::string(p);
  }
  // An unlisted name is not an error; it becomes a key of its own, such as "/Foo".
  return "/" + std::string(procedure);
}

// The fallback is returned unchecked, so it may be zero, while a written duration must be above
// zero.
Result<Duration> DurationOr(std::string_view text, Duration fallback, const char* what) {
  if (text.empty()) return fallback;
  Result<Duration> d = ParseDuration(text);
  if (!d.ok() || *d <= Duration::zero())
    return Errorf("devstack: config: %s %q is not a positive duration", what, std::string(text));
  return d;
}

Result<tunneladdr::Key> ParseHexKey(std::string_view hex) {
  tunneladdr::Key key{};
  if (hex.size() != 64) return Error::New("devstack: config: preshared_key is not 64 hex digits");
  for (size_t i = 0; i < 32; ++i) {
    // Byte i comes from digits 2i and 2i+1. The end pointer is compared as well because from_chars
    // reports success on "0g" after reading just the "0".
    auto r = std::from_chars(hex.data() + 2 * i, hex.data() + 2 * i + 2, key[i], 16);
    if (r.ec != std::errc() || r.ptr != hex.data() + 2 * i + 2)
      return Error::New("devstack: config: preshared_key is not 64 hex digits");
  }
  return key;
}

// The tunnel address the registry hands out for `there`.
Result<std::string> AddressOf(ThereEntry& there) {
  // A configured address wins and is returned as it stands, with endpoints, relays and preshared
  // key ignored. The node key is filled in from it when absent, which is why `there` is taken by
  // mutable reference; an address that does not parse leaves the key empty without an error.
  if (!there.address.empty()) {
    if (there.node_key.empty()) {
      Result<tunneladdr::Address> parsed = tunneladdr::Parse(there.address);
      if (parsed.ok()) there.node_key = tunneladdr::FormatPublicKey(parsed->server_key);
    }
    return there.address;
  }
  tunneladdr::Address addr;
  Result<tunneladdr::Key> key = tunneladdr::ParsePublicKey(there.node_key);
  if (!key.ok()) return Errorf("devstack: config: there %q: node_key: %w", there.name, key.err());
  addr.server_key = *key;
  for (const std::string& e : there.endpoints) {
    std::optional<tunneladdr::UDPEndpoint> ep = tunneladdr::UDPEndpoint::Parse(e);
    if (!ep) return Errorf("devstack: config: there %q: endpoint %q", there.name, e);
    addr.endpoints.push_back(*ep);
  }
  if (!there.preshared_key.empty()) {
    ASSIGN_OR_RETURN(addr.preshared_key, ParseHexKey(there.preshared_key));
  }
  for (const RelayEntry& r : there.relays) {
    // Region 0 counts as region 1, and relays of one region are grouped: relays with regions 0, 2
    // and 1 give region 1 two nodes and region 2 one.
    int region = r.region == 0 ? 1 : r.region;
    auto it = std::find_if(addr.regions.begin(), addr.regions.end(),
                           [&](const tunneladdr::RelayRegion& g) { return g.id == region; });
    if (it == addr.regions.end()) {
      tunneladdr::RelayRegion g;
      g.id = region;
      addr.regions.push_back(std::move(g));
      // push_back may move the elements and invalidate `it`, so it is set again to the region just
      // added.
      it = addr.regions.end() - 1;
    }
    tunneladdr::RelayNode node;
    node.region = region;
    node.host = r.host;
    node.relay_port = r.port;
    node.insecure_for_tests = r.insecure;
    it->nodes.push_back(std::move(node));
  }
  // A bare region number is used only when no relay is listed.
  if (addr.regions.empty() && there.relay_region != 0) addr.region_id = there.relay_region;
  return tunneladdr::Encode(addr);
}

}  // namespace

Error RegistryError(Code code, int reason, std::string message, Duration retry_after,
                    std::string detail) {
  std::vector<connect::ErrorDetail> details;
  // A plain failure, with no reason, delay or detail text, goes out without an ErrorDetail.
  if (reason != 0 || retry_after != Duration::zero() || !detail.empty()) {
    pb::ErrorDetail d;
    d.set_reason(static_cast<pb::Reason>(reason));
    if (retry_after != Duration::zero()) {
      // The count is in nanoseconds: 1.5 s is 1500000000, which splits into 1 second and 500000000
      // nanos.
      d.mutable_retry_after()->set_seconds(retry_after.count() / 1000000000);
      d.mutable_retry_after()->set_nanos(static_cast<int32_t>(retry_after.count() % 1000000000));
    }
    d.set_detail(std::move(detail));
    details.push_back({pb::ErrorDetail::descriptor()->full_name(), d.SerializeAsString()});
  }
  return Error::Make<connect::CallError>(code, std::move(message), std::move(details));
}

Result<Code> ParseCode(std::string_view text) {
  int n = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), n);
  // Text that is wholly a number is never tried as a name, so "17" goes straight to the error. For
  // names, kUnknown is accepted only when the text really is "unknown".
  if (!text.empty() && r.ec == std::errc() && r.ptr == text.data() + text.size()) {
    if (n >= 1 && n <= 16) return static_cast<Code>(n);
  } else if (Code c = connect::CodeFromName(text); c != Code::kUnknown || text == "unknown") {
    return c;
  }
  return Errorf("devstack: unknown code %q", std::string(text));
}

Result<int> ParseReason(std::string_view text) {
  if (text.empty()) return 0;
  int n = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), n);
  // A number is taken as it is, without checking that the Reason enum defines it.
  if (r.ec == std::errc() && r.ptr == text.data() + text.size()) return n;
  std::string name(text);
  // Names match in any case and without their prefix: "there_offline" becomes "THERE_OFFLINE",
  // then "REASON_THERE_OFFLINE".
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (!name.starts_with("REASON_")) name = "REASON_" + name;
  pb::Reason reason;
  if (pb::Reason_Parse(name, &reason)) return static_cast<int>(reason);
  return Errorf("devstack: unknown reason %q", std::string(text));
}

Registry::Registry(Options opts)
    : ca_(std::move(opts.ca)),
      config_path_(std::move(opts.config_path)),
      audiences_(std::move(opts.audiences)),
      clock_(opts.clock != nullptr ? opts.clock : &clock::RealClock()),
      logger_(opts.logger) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  stop_ctx_ = ctx;
  stop_ = cancel;
}

// Shutdown only cancels waits and does not wait for running calls, so the server must have stopped
// by now.
Registry::~Registry() { Shutdown(); }

Result<std::unique_ptr<Registry>> Registry::New(Options opts) {
  if (opts.ca == nullptr) return Error::New("devstack: registry needs a CA");
  // Copied first because the next statement moves `opts` away.
  RegistryConfig initial = opts.config;
  std::unique_ptr<Registry> reg(new Registry(std::move(opts)));
  RETURN_IF_ERROR(reg->ApplyConfig(initial));
  // A bad initial configuration fails New, but a bad file is only logged and the initial settings
  // stay.
  reg->MaybeReload();
  return reg;
}

Result<Registry::Settings> Registry::Compile(const RegistryConfig& cfg,
                                             const std::vector<std::string>& extra_audiences) {
  Settings s;
  ASSIGN_OR_RETURN(s.token_ttl, DurationOr(cfg.token_ttl, 15 * kMinute, "token_ttl"));
  ASSIGN_OR_RETURN(s.cert_validity, DurationOr(cfg.cert_validity, kHour, "cert_validity"));
  s.audiences = extra_audiences;
  s.audiences.insert(s.audiences.end(), cfg.audiences.begin(), cfg.audiences.end());
  for (const DeviceEntry& d : cfg.devices) {
    Result<std::string> der = PublicKeyDERFromPEM(d.public_key_pem);
    if (d.device_id.empty()) return Error::New("devstack: config: a device has no device_id");
    if (!der.ok()) return Errorf("devstack: config: device %q: %w", d.device_id, der.err());
    // When a device ID is listed twice, the later entry replaces the earlier one.
    s.devices[d.device_id] = Device{.entry = d, .key_der = *der};
  }
  // Iterates over copies, since AddressOf may fill in the node key.
  for (ThereEntry t : cfg.theres) {
    if (t.name.empty()) return Error::New("devstack: config: a there has no name");
    ASSIGN_OR_RETURN(std::string address, AddressOf(t));
    s.theres[t.name] = There{.entry = t, .address = address};
  }
  for (const FaultEntry& f : cfg.faults) {
    Fault fault{.message = f.message.empty() ? "injected fault" : f.message,
                .detail = f.detail,
                .times = f.times};
    ASSIGN_OR_RETURN(fault.code, ParseCode(f.code));
    ASSIGN_OR_RETURN(fault.reason, ParseReason(f.reason));
    if (!f.retry_after.empty()) {
      // An empty retry_after leaves the delay at zero, meaning none is sent; a written "0s" is
      // rejected.
      ASSIGN_OR_RETURN(fault.retry_after, DurationOr(f.retry_after, {}, "retry_after"));
    }
    // Faults of one procedure form a queue in configuration order.
    s.faults[Canonical(f.procedure)].push_back(fault);
  }
  for (const auto& [procedure, text] : cfg.delays) {
    // Zero and negative delays pass here and have no effect, as Enter waits only for positive
    // ones.
    Result<Duration> d = ParseDuration(text);
    if (!d.ok()) return Errorf("devstack: config: delay of %s: %w", procedure, d.err());
    s.delays[Canonical(procedure)] = *d;
  }
  return s;
}

Error Registry::ApplyConfig(const RegistryConfig& cfg) {
  // Compiled before mu_ is taken, so calls are not held up by parsing.
  ASSIGN_OR_RETURN(Settings s, Compile(cfg, audiences_));
  MutexLock lock(mu_);
  settings_ = std::move(s);
  return Error();
}

void Registry::MaybeReload() {
  if (config_path_.empty()) return;
  struct ::stat st {};
  if (::stat(config_path_.c_str(), &st) != 0) return;  // not written yet: keep what we have
  // Held until the settings are applied: were the new stat noted and the lock let go before,
  // a request arriving meanwhile would find the file "unchanged" and be served from the old
  // settings (a device just enrolled would be refused as unknown).
  MutexLock reload(reload_mu_);
  // The inode is compared too, because a file renamed into place normally has a new one even when
  // size and time match. The stored stat starts out zeroed, so the first existing file counts as
  // changed.
  if (st.st_ino == config_stat_.st_ino && st.st_size == config_stat_.st_size &&
      st.st_mtim.tv_sec == config_stat_.st_mtim.tv_sec &&
      st.st_mtim.tv_nsec == config_stat_.st_mtim.tv_nsec) {
    return;
  }
  // Noted before loading, so a broken file is reported once and not tried again until it changes.
  config_stat_ = st;
  Result<RegistryConfig> cfg = LoadConfig(config_path_);
  Error err = cfg.ok() ? ApplyConfig(*cfg) : cfg.err();
  if (err) {
    logger_.Warn("configuration not reloaded", {{"err", err}});
  } else {
    logger_.Info("configuration loaded", {{"devices", cfg->devices.size()}});
  }
}

void Registry::InjectFault(std::string_view procedure, Fault fault) {
  // The new fault waits behind those already queued; one with `times` 0 ahead of it holds it back
  // until ClearFaults.
  MutexLock lock(mu_);
  settings_.faults[Canonical(procedure)].push_back(std::move(fault));
}

void Registry::ClearFaults() {
  MutexLock lock(mu_);
  settings_.faults.clear();
}

void Registry::SetDelay(std::string_view procedure, Duration delay) {
  MutexLock lock(mu_);
  if (delay <= Duration::zero()) {
    settings_.delays.erase(Canonical(procedure));
  } else {
    settings_.delays[Canonical(procedure)] = delay;
  }
}

bool Registry::Revoke(std::string_view device_id) {
  MutexLock lock(mu_);
  auto it = settings_.devices.find(std::string(device_id));
  if (it == settings_.devices.end()) return false;
  // Changes the settings in memory only; the configuration file is not written.
  it->second.entry.revoked = true;
  return true;
}

int Registry::Calls(std::string_view procedure) {
  MutexLock lock(mu_);
  auto it = calls_.find(Canonical(procedure));
  return it == calls_.end() ? 0 : it->second;
}

void Registry::Shutdown() { stop_(); }

Error Registry::Enter(const Context& ctx, std::string_view procedure) {
  // Must run before mu_ is taken, since reloading takes reload_mu_ and then mu_.
  MaybeReload();
  std::string p(procedure);
  Duration delay{};
  {
    MutexLock lock(mu_);
    ++calls_[p];
    // The delay is copied out so that the wait below happens without the lock.
    if (auto it = settings_.delays.find(p); it != settings_.delays.end()) delay = it->second;
  }
  if (delay > Duration::zero()) {
    // The wait ends on the timer, on the caller's context or on Shutdown, which cancels wait_ctx
    // through on_stop; the last two leave Recv without a value.
    auto [wait_ctx, cancel] = WithCancel(ctx);
    DoneRegistration on_stop = stop_ctx_.OnDone(cancel);
    bool fired = clock_->After(delay)->Recv(wait_ctx).has_value();
    cancel();
    if (!fired) return RegistryError(Code::kUnavailable, 0, "registry stopping");
  }
  MutexLock lock(mu_);
  // Looked up after the wait, so a fault injected or cleared during the delay still counts.
  auto it = settings_.faults.find(p);
  if (it == settings_.faults.end() || it->second.empty()) return Error();
  Fault& f = it->second.front();
  // Built before the erase below, which would leave `f` dangling.
  Error err = RegistryError(f.code, f.reason, f.message, f.retry_after, f.detail);
  // With `times` 2, the first call lowers it to 1 and the second to 0, which removes the fault. A
  // `times` of 0 is never lowered, so that fault stays.
  if (f.times > 0 && --f.times == 0) it->second.erase(it->second.begin());
  return err;
}

std::string Registry::NewToken(const std::string& device_id, Time expires) {
  std::string token = RandomHex(32);
  // The token text itself says nothing about its device or expiry; both are found only through
  // this map.
  tokens_[token] = Token{.device_id = device_id, .expires = expires};
  return token;
}

}  // namespace cobble::devstack
