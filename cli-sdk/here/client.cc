/*
 * Keeps one account per registry base URL under a state directory, and carries each from loading
 * to wiping. Client::Account finds an account or builds it through newAccount, which loads the
 * state file, the node key, the registry client and the relay certificate manager in that order
 * and stores the first failure in the account. Tunnels come from a configured factory, from a
 * broker found by a derived socket path, or from this process. Sessions, proxies and the engine
 * are taken out under the account's lock and closed outside it. A revoked device leads to wipe,
 * which closes the account and erases its state.
 */
#include "cli-sdk/here/client.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <set>
#include <utility>
#include <vector>

#include "base/format.h"
#include "cli-sdk/here/platform/path.h"
#include "cli-sdk/here/session/broker.h"
#include "cli-sdk/here/session/peer_tunnel.h"

namespace cobble::here {
// The name depends on the base URL alone, so a later run finds the same directory again; changing
// the hash or its length would leave saved accounts unreachable.
std::string accountDirName(const std::string& base) { return "accounts/" + sha256Hex(base, 8); }

// Must give the same answer for the same state directory and key, since the tunnel factory and
// stopBrokerOf each derive the path anew. An empty result means that neither path fits and no
// broker can be addressed.
std::string brokerSocketOf(const Config& cfg, const std::string& node_public_key) {
  std::string path = platform::JoinPath(
      {cfg.StateDir, "run", "tunnels-" + sha256Hex(node_public_key, 6) + ".sock"});
  if (path.size() <= kMaxBrokerSocketPath) return path;
  // Tunnels in each run's own process would give the there one peer at several endpoints, and
  // overlapping runs would knock each other off: so the broker moves to a short path, which
  // every run on this state directory and key derives alike.
  Result<std::string> dir = shortSocketDir();
  // Holds the reason for the warning below: either the short directory was unusable, or, replaced
  // further down, the short path was too long too.
  Error err = dir.err();
  if (dir.ok()) {
    // The short directory serves all of this user's state directories, so the state directory is
    // hashed along with the key, cleaned first so that different spellings agree. The zero byte
    // keeps the two parts apart: without it "/a" with "bc" and "/ab" with "c" would hash alike.
    std::string short_path = platform::JoinPath(
        {*dir, "tunnels-" +
                   sha256Hex(platform::CleanPath(cfg.StateDir) + '\0' + node_public_key, 6) +
                   ".sock"});
    if (short_path.size() <= kMaxBrokerSocketPath) return short_path;
    err = Errorf("%s: too long as well", short_path);
  }
  cfg.Logger.Warn(
      "state directory path too long for a tunnel broker socket: tunnels run in this process",
      {{"socket", path}, {"err", err}});
  return "";
}

Result<std::string> shortSocketDir() {
  const char* tmp = std::getenv("TMPDIR");
  // A relative TMPDIR such as "tmp" would name a different place for each working directory, so
  // only an absolute one is used; unset, empty or relative gives /tmp.
  const std::string base = tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp";
  const uid_t uid = ::geteuid();
  const std::string dir = platform::JoinPath({base, "cobble-ssh-" + std::to_string(uid)});
  // An existing entry is no error here, whatever it is; the checks below decide whether it can be
  // used.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return PathError::From("mkdir", dir, errno);
  }
  // Anyone may have made it first in a shared temporary directory: it is used only when it is
  // this user's own directory, not a link, and closed to everyone else.
  struct stat st;
  // lstat looks at the entry itself, so a symbolic link fails the directory test even when it
  // points to a suitable directory.
  if (::lstat(dir.c_str(), &st) != 0) return PathError::From("stat", dir, errno);
  // The mask picks out the group and other bits: 0700 leaves 0 and passes, 0750 leaves 050 and is
  // refused.
  if (!S_ISDIR(st.st_mode) || st.st_uid != uid || (st.st_mode & 077) != 0) {
    return Errorf("%s is not a private directory of this user", dir);
  }
  return dir;
}

// --- Client ---

Client::Client(std::shared_ptr<const Config> c, Platform platform)
    : cfg(std::move(c)), p(std::move(platform)) {}

Result<std::shared_ptr<Client>> Client::New(Platform p, Config cfg) {
  if (cfg.StateDir.empty()) return Error::New("here: Config.StateDir is required");
  if (p.KeyStore == nullptr) return Error::New("here: Platform.KeyStore is required");
  // Existing directories keep their mode; the ones made here are private to the user.
  if (Error err = platform::MkdirAll(cfg.StateDir, 0700)) {
    return Errorf("here: state dir: %w", err);
  }
  // Filled in before the configuration becomes const, because the accounts share that one object
  // and use its clock without a check.
  if (cfg.Clock == nullptr) cfg.Clock = &clock::RealClock();
  auto shared = std::make_shared<const Config>(std::move(cfg));
  return std::shared_ptr<Client>(new Client(std::move(shared), std::move(p)));
}

// Never returns null for a bad URL: the caller gets an account that carries the validation error,
// and that account is not kept in the map.
AccountPtr Client::Account(const std::string& base_url) {
  Result<std::string> base = regclient::ValidateBaseURL(base_url, cfg->Dev);
  if (!base.ok()) return here::Account::failed(cfg, base.err());
  // Held while the account is built, so two callers with the same URL cannot create two accounts
  // over one directory. An account whose loading failed is stored as well, and later calls get
  // that same one.
  MutexLock l(mu);
  auto it = accounts.find(*base);
  if (it != accounts.end()) return it->second;
  AccountPtr account = newAccount(cfg, p, *base);
  accounts.emplace(*base, account);
  return account;
}

Error Client::Close() {
  std::vector<AccountPtr> snapshot;
  {
    MutexLock l(mu);
    // Copied so that the accounts close without the lock, which Account needs too. They stay in
    // the map, and one that fails to close does not stop the rest.
    for (const auto& entry : accounts) snapshot.push_back(entry.second);
  }
  std::vector<Error> errs;
  for (const AccountPtr& account : snapshot) {
    if (Error err = account->Close()) errs.push_back(err);
  }
  return errs.empty() ? Error() : Join(std::move(errs));
}

std::string Client::brokerSocket(const std::string& node_public_key) const {
  return brokerSocketOf(*cfg, node_public_key);
}

void Client::stopBroker(const std::string& node_public_key) const {
  stopBrokerOf(*cfg, node_public_key);
}

// Does nothing when no broker is configured, the key is empty or no socket path fits. The wait has
// its own time limit, independent of any caller's context, and a failure is only logged.
void stopBrokerOf(const Config& cfg, const std::string& node_public_key) {
  if (!cfg.TunnelBroker.Start || node_public_key.empty()) return;
  std::string socket = brokerSocketOf(cfg, node_public_key);
  if (socket.empty()) return;
  auto [ctx, cancel] = WithTimeout(Context::Background(), kStopBrokerTimeout);
  Error err = session::StopBroker(ctx, socket);
  cancel();
  if (err) cfg.Logger.Debug("stop the tunnel broker", {{"err", err}});
}

// --- Account construction ---

Account::Account(std::shared_ptr<const Config> c, std::string base, std::string dir,
                 session::TunnelFactory factory)
    : cfg(std::move(c)), base_(std::move(base)), dir_(std::move(dir)), tunnels(std::move(factory)) {
  state_ = std::make_unique<stateFile>(stateFile::Config{
      .Dir = dir_,
      // Called without the file's lock; the manager's Status takes only its own short lock.
      .CertNotAfter = [this]() -> Time {
        // relay() takes the account's lock, so whatever makes the state file call this must not
        // run with that lock held. Until newAccount sets a manager, the answer is the zero Time.
        std::shared_ptr<relaycert::Manager> manager = relay();
        return manager ? manager->Status().CertNotAfter : Time();
      },
      .Clock = cfg->Clock,
      .Logger = cfg->Logger});
}

Account::~Account() = default;

// Such an account has no registry client and no relay manager, so the adapters at the end answer
// ErrNoCert for it.
AccountPtr Account::failed(std::shared_ptr<const Config> cfg, Error err) {
  AccountPtr account(new Account(std::move(cfg), "", "", session::TunnelFactory()));
  account->err_ = std::move(err);
  return account;
}

namespace {

// A configured factory wins over the broker, and without a broker to start, tunnels run in this
// process. The socket function holds its own reference to the configuration, which therefore lives
// as long as the factory.
session::TunnelFactory FactoryFor(const std::shared_ptr<const Config>& cfg) {
  if (cfg->Tunnels) return cfg->Tunnels;
  if (!cfg->TunnelBroker.Start) return session::PeerTunnel;
  session::Broker broker{
      .Socket = [cfg](const std::string& key) { return brokerSocketOf(*cfg, key); },
      .Start = cfg->TunnelBroker.Start};
  return broker.AsFactory();
}

}  // namespace

// Always returns an account. On a failure the parts not yet built stay unset, so a bad node key
// leaves both the registry client and the relay manager null.
AccountPtr newAccount(const std::shared_ptr<const Config>& cfg, const Platform& p,
                      const std::string& base) {
  std::string dir = platform::JoinPath({cfg->StateDir, accountDirName(base)});
  AccountPtr a(new Account(cfg, base, std::move(dir), FactoryFor(cfg)));
  Result<accountState> st = a->state_->load();
  if (!st.ok()) {
    a->err_ = st.err();
    return a;
  }
  if (!st->NodeKey.empty()) {
    Result<session::NodeKey> node =
        accountNodeKey(a->dir_, secret::Value(st->NodeKey), cfg->Logger);
    if (!node.ok()) {
      a->err_ = node.err();
      return a;
    }
    MutexLock l(a->mu);
    a->node_ = std::move(node).value();
  }
  // The account owns the registry client, which holds the callback; a strong pointer there would
  // form a cycle and neither would be freed. A revocation that arrives after the account is gone
  // does nothing.
  std::weak_ptr<Account> weak = a;
  Result<std::unique_ptr<regclient::Client>> reg = regclient::Client::New({
      .BaseURL = base,
      .Dev = cfg->Dev,
      .DeviceID = st->DeviceID,
      .Keys = p.KeyStore,
      .HTTPClient = cfg->HTTPClient,
      .Clock = cfg->Clock,
      .Logger = cfg->Logger,
      .OnDeviceRevoked =
          [weak]() {
            if (AccountPtr account = weak.lock()) account->wipe().Ignore();
          },
  });
  if (!reg.ok()) {
    a->err_ = reg.err();
    return a;
  }
  a->reg_ = std::move(reg).value();
  // Built before the lock is taken, because node() takes the same lock.
  std::shared_ptr<relaycert::Manager> manager = a->newRelayManager(a->node().Public);
  MutexLock l(a->mu);
  a->relay_ = std::move(manager);
  return a;
}

std::shared_ptr<relaycert::Manager> Account::newRelayManager(const std::string& node_public_key) {
  // The functions refer to this account, which owns the manager: they never outlive it.
  relaycert::Config rc{
      .NodeKey = node_public_key,
      .Load = [this]() { return state_->loadRelayCertPEM(); },
      .Save = [this](const std::string& pem,
                     Time not_after) { return state_->saveRelayCert(pem, not_after); },
      .Renew = [this](const Context& ctx, const std::string& key) -> Result<std::string> {
        if (reg_ == nullptr) return Error::New("here: no registry client");
        ASSIGN_OR_RETURN(auto resp, reg_->RenewRelayCert(ctx, key));
        return resp.relay_cert_pem();
      },
      // The admission calls go to the relays the tunnels use: they trust the same CAs.
      .HTTPClient = std::make_shared<connect::HTTPClient>(
          connect::HTTPConfig{.ca_file = session::RelayCAFile()}),
      .Clock = cfg->Clock,
      .Logger = cfg->Logger.With({{"account", base_}}),
  };
  return std::make_shared<relaycert::Manager>(std::move(rc));
}

// --- Account state and shutdown ---

session::NodeKey Account::node() {
  MutexLock l(mu);
  return node_;
}

// Returns a shared reference, so a caller in the middle of a call keeps its manager when wipe puts
// a new one in place.
std::shared_ptr<relaycert::Manager> Account::relay() {
  MutexLock l(mu);
  return relay_;
}

bool Account::recording(const std::string& there) {
  MutexLock l(mu);
  return recording_.count(there) != 0;
}

// Entries leave the maps under the lock before anything closes, so a second call finds no proxy or
// session to close again. Each step runs even if an earlier one failed, and the errors are joined.
Error Account::DisconnectThere(const std::string& there) {
  std::shared_ptr<proxy::Proxy> local;
  std::shared_ptr<session::Session> s;
  std::shared_ptr<engine::Engine> tabs;
  {
    MutexLock l(mu);
    if (auto it = proxies.find(there); it != proxies.end()) {
      local = std::move(it->second);
      proxies.erase(it);
    }
    if (auto it = sessions.find(there); it != sessions.end()) {
      s = std::move(it->second);
      sessions.erase(it);
    }
    // The engine serves the other theres too, so it is only borrowed here, and just this group is
    // closed.
    tabs = eng;
  }
  // The web views and the proxy carry their traffic through the session: they end first.
  std::vector<Error> errs;
  if (tabs != nullptr) {
    if (Error err = tabs->CloseGroup(there)) errs.push_back(err);
  }
  if (local != nullptr) {
    if (Error err = local->Close()) errs.push_back(err);
  }
  if (s != nullptr) {
    if (Error err = s->Close()) errs.push_back(err);
  }
  return errs.empty() ? Error() : Join(std::move(errs));
}

Error Account::Close() {
  std::set<std::string> theres;
  std::shared_ptr<engine::Engine> tabs;
  {
    MutexLock l(mu);
    // The set visits a there once even if it has both: sessions a and b with proxies b and c give
    // a, b and c.
    for (const auto& entry : sessions) theres.insert(entry.first);
    // A proxy without a session would otherwise outlive the account's close.
    for (const auto& entry : proxies) theres.insert(entry.first);
    tabs = std::exchange(eng, nullptr);
  }
  std::vector<Error> errs;
  // The engine is no longer the account's here, so the theres' tabs close with its Shutdown.
  for (const std::string& there : theres) {
    if (Error err = DisconnectThere(there)) errs.push_back(err);
  }
  if (tabs != nullptr) tabs->Shutdown();
  return errs.empty() ? Error() : Join(std::move(errs));
}

void Account::setEngine(std::shared_ptr<engine::Engine> e) {
  MutexLock l(mu);
  eng = std::move(e);
}

// Returns the proxy that was there before, or null, without closing it; that is left to the
// caller.
std::shared_ptr<proxy::Proxy> Account::setProxy(const std::string& there,
                                                std::shared_ptr<proxy::Proxy> p) {
  MutexLock l(mu);
  std::shared_ptr<proxy::Proxy>& slot = proxies[there];
  std::swap(slot, p);
  return p;
}

// Only the error from removing the state is returned. A failed close does not stop the erasing,
// and the account object stays usable with an empty node key and a fresh manager.
Error Account::wipe() {
  Close().Ignore();
  Error removed = state_->remove();
  forgetNodeKey(dir_);
  std::string old_key;
  {
    MutexLock l(mu);
    // Saved before the reset, because the broker's socket path is derived from the old key.
    old_key = node_.Public;
    node_ = session::NodeKey();
  }
  // Made outside the lock, since the manager's functions may take it.
  std::shared_ptr<relaycert::Manager> fresh = newRelayManager("");
  {
    MutexLock l(mu);
    relay_ = std::move(fresh);
  }
  // Runs without the lock, since it may wait for the broker until its time limit; an empty old key
  // makes it return at once.
  stopBrokerOf(*cfg, old_key);
  return removed;
}

// --- Adapters ---

Error relayAdmitter::Admit(const Context& ctx, const std::vector<relaycert::Relay>& relays) {
  // The strong reference lasts until Admit returns, which keeps alive the account that the
  // manager's functions refer to. A vanished account is reported like one without a certificate.
  AccountPtr a = account.lock();
  std::shared_ptr<relaycert::Manager> manager = a ? a->relay() : nullptr;
  if (manager == nullptr) return relaycert::ErrNoCert;
  return manager->Admit(ctx, relays);
}

Result<relaycert::Cert> thereCerts::Cert(const Context& ctx) {
  AccountPtr a = account.lock();
  std::shared_ptr<relaycert::Manager> manager = a ? a->relay() : nullptr;
  if (manager == nullptr) return relaycert::ErrNoCert;
  return manager->Cert(ctx);
}

}  // namespace cobble::here
