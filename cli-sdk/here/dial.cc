// Dialling a there: the account's session per there, where its endpoint comes from (the cache
// in "account.json" or the registry), and the background record of a connect served from the
// cache.
#include <thread>

#include "base/format.h"
#include "cli-sdk/here/client.h"
#include "cli-sdk/here/regclient/errors.h"

namespace cobble::here {

// The range is checked on the int, before narrowing: 65536 cast to uint16_t would become 0.
Result<uint16_t> checkPort(int port) {
  if (port < 1 || port > 65535) return Errorf("here: port %d out of range", port);
  return static_cast<uint16_t>(port);
}

// Only ErrPortNotAllowed is turned into a regclient::Error, with kPermissionDenied and the
// original text; other errors pass through unchanged.
Error ruleDenied(const Error& err) {
  if (!Is(err, session::ErrPortNotAllowed)) return err;
  auto denied = std::make_shared<regclient::Error>();
  denied->Code = connect::Code::kPermissionDenied;
  denied->Reason = regclient::registryv1::REASON_RULE_DENIED;
  denied->Msg = err.Text();
  return Error(std::move(denied));
}

// Decides whether a failed registry call costs the there its saved access. kUnavailable gives true
// and callers keep the endpoint; kPermissionDenied falls to the default, and they call dropAccess.
bool registryUnreachable(const Error& err) {
  switch (regclient::CodeOf(err)) {
    case connect::Code::kCanceled:
    case connect::Code::kUnknown:
    case connect::Code::kDeadlineExceeded:
    case connect::Code::kUnavailable:
      return true;
    default:
      return false;
  }
}

// The port is checked before the session is looked up, so a bad port creates no session. Connect
// must succeed before DialThere runs, and a refusal from either goes through ruleDenied.
Result<ConnPtr> Account::Dial(const Context& ctx, const std::string& there, int port) {
  ASSIGN_OR_RETURN(uint16_t p, checkPort(port));
  ASSIGN_OR_RETURN(std::shared_ptr<session::Session> s, session(there));
  if (Error err = s->Connect(ctx, p)) return ruleDenied(err);
  Result<ConnPtr> conn = s->DialThere(ctx, p);
  if (!conn.ok()) return ruleDenied(conn.err());
  return conn;
}

Result<std::shared_ptr<session::Session>> Account::session(const std::string& there) {
  if (err_) return err_;
  if (reg_ == nullptr || reg_->DeviceID().empty()) return regclient::ErrNoDevice;
  RETURN_IF_ERROR(urlrules::ValidThereName(there));
  // One hold of mu covers both the lookup and the insert, so two concurrent calls for the same
  // there end up sharing one session.
  MutexLock l(mu);
  auto it = sessions.find(there);
  if (it != sessions.end()) return it->second;
  AccountPtr self = shared_from_this();
  std::shared_ptr<session::Session> s = session::Session::New({
      .There = there,
      .Connector = std::make_shared<connector>(self),
      .Factory = tunnels,
      .NodeKey = node_.Private,
      .Admitter = std::make_shared<relayAdmitter>(self),
      .Certs = std::make_shared<thereCerts>(self),
      .Clock = cfg->Clock,
      .Logger = cfg->Logger,
  });
  sessions.emplace(there, s);
  return s;
}

// Prefers the saved endpoint, returning it without waiting for the registry while recordConnect
// reports the connect in the background. Otherwise the registry is asked here, and a refusal,
// unlike an unreachable registry, drops the access.
Result<session::Endpoint> connector::Connect(const Context& ctx, const std::string& there,
                                             const std::string& service) {
  AccountPtr a = account.lock();
  // The connector keeps no owning reference to the account, so a session can outlive it; from then
  // on its connects end with ErrClosed.
  if (a == nullptr) return session::ErrClosed;
  auto [cached, usable] = a->state().savedEndpoint(there, service);
  if (usable) {
    a->recordConnect(ctx, there, service);
    return cached;
  }
  Result<session::Endpoint> ep = a->connect(ctx, there, service);
  if (ep.ok()) return ep;
  if (!registryUnreachable(ep.err())) a->dropAccess(there);
  return ep.err();
}

// Looks for a replacement for an endpoint that failed. Getting `failed` back means nothing newer
// was obtained.
Result<session::Endpoint> connector::Recheck(const Context& ctx, const std::string& there,
                                             const std::string& service,
                                             const session::Endpoint& failed) {
  AccountPtr a = account.lock();
  if (a == nullptr) return session::ErrClosed;
  auto [cached, usable] = a->state().savedEndpoint(there, service);
  if (!usable) return failed;  // it came from the registry just now
  // The saved address has changed since the caller got its endpoint, so the saved one is returned
  // without a registry call.
  if (!secret::Equal(cached.Address, failed.Address)) return cached;
  {
    const MonoTime now = MonoTime::clock::now();
    MutexLock l(mu_);
    auto it = rechecked_.find(there);
    if (it != rechecked_.end() && now - it->second < kRecheckEvery) return failed;
    // Stamped before the call, so a failed attempt also counts and a second recheck within
    // kRecheckEvery gets `failed` back. The key is the there alone: a recheck for one service also
    // holds back those for others.
    rechecked_[there] = now;
  }
  Result<session::Endpoint> ep = a->connect(ctx, there, service);
  if (!ep.ok() && !registryUnreachable(ep.err())) a->dropAccess(there);
  return ep;
}

// Asks the registry and, if the address passes pinned, saves the endpoint for later savedEndpoint
// lookups. A failure is only returned; dropping access is left to the callers.
Result<session::Endpoint> Account::connect(const Context& ctx, const std::string& there,
                                           const std::string& service) {
  std::string node_public = node().Public;
  if (reg_ == nullptr) return regclient::ErrNoDevice;
  ASSIGN_OR_RETURN(regclient::registryv1::ConnectResponse resp,
                   reg_->Connect(ctx, there, /*by_id=*/false, service, node_public));
  session::Endpoint ep{
      .Address = secret::Value(resp.address()),
      .ThereNodeKey = resp.there_node_key(),
      .ConnectionID = resp.connection_id(),
      .SSHHostKey = resp.ssh_host_key(),
      .Services = std::vector<std::string>(resp.services().begin(), resp.services().end()),
      .RelayRegion = resp.relay_region(),
  };
  // An address naming another node key than the registry's is not trusted for later runs.
  if (pinned(ep.Address, ep.ThereNodeKey)) state_->rememberEndpoint(there, ep);
  return ep;
}

void Account::recordConnect(const Context& ctx, const std::string& there,
                            const std::string& service) {
  {
    MutexLock l(mu);
    // A there already in the set has a record under way, so three quick connects start one thread,
    // even when they name different services.
    if (!recording_.insert(there).second) return;
  }
  // The task owns a reference to the account: nothing waits for it, and it may outlive the
  // caller and the client.
  AccountPtr self = shared_from_this();
  // The caller's cancellation must not end the record; kRecordTimeout bounds it instead, counted
  // from before the wait for holds.
  Context detached = WithoutCancel(ctx);
  std::thread([self, detached, there, service]() {
    auto [rctx, release] = WithTimeout(detached, kRecordTimeout);
    self->waitUnheld(MonoTime::clock::now() + kRecordHoldLimit);
    Result<session::Endpoint> ep = self->connect(rctx, there, service);
    release();
    if (!ep.ok() && registryUnreachable(ep.err())) {
      self->cfg->Logger.Warn("registry unreachable; the connection was not recorded",
                             {{"there", there}, {"err", ep.err()}});
    } else if (!ep.ok()) {
      self->cfg->Logger.Warn("registry refused the connection; dropping the there",
                             {{"there", there}, {"err", ep.err()}});
      self->dropAccess(there);
    }
    // Comes last on each path, after any dropAccess, so that waitRecordings returning true means
    // the drops are done too.
    self->finishRecording(there);
  }).detach();
}

// Holds are counted: after two calls, background records wait until releaseRecords has been called
// twice or their own limit passes.
void Account::holdRecords() {
  MutexLock l(mu);
  ++record_holds_;
}

void Account::releaseRecords() {
  MutexLock l(mu);
  // The check for a positive count makes a surplus release harmless; without it the count would go
  // negative and cancel out a later hold.
  if (record_holds_ > 0 && --record_holds_ == 0) unheld_.SignalAll();
}

// Returns nothing to tell a release from a timeout, because the record goes ahead in both cases.
void Account::waitUnheld(MonoTime until) {
  MutexLock l(mu);
  while (record_holds_ > 0) {
    if (!unheld_.WaitUntil(mu, until)) return;
  }
}

void Account::finishRecording(const std::string& there) {
  MutexLock l(mu);
  recording_.erase(there);
  recorded_.SignalAll();
}

bool Account::waitRecordings(MonoTime until) {
  MutexLock l(mu);
  while (!recording_.empty()) {
    // The set is looked at again after a timeout, so a last record that finishes right at the
    // deadline still counts as success.
    if (!recorded_.WaitUntil(mu, until) && !recording_.empty()) return false;
  }
  return true;
}

void Account::dropAccess(const std::string& there) {
  // Forgotten before the disconnect, so a reconnect that follows finds no saved endpoint and has
  // to ask the registry.
  state_->forgetEndpoint(there);
  std::shared_ptr<session::Session> s;
  {
    MutexLock l(mu);
    auto it = sessions.find(there);
    if (it != sessions.end()) s = it->second;
  }
  // Runs without mu held, on a copied pointer. The session stays in the map, so the next Dial uses
  // the same one.
  if (s != nullptr) s->Disconnect();
}

}  // namespace cobble::here
