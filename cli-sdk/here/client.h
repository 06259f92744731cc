// The client SDK's root: one Client per app state directory, handing out one Account per
// control plane (identified by its normalised base URL). An account owns its directory under
// the state directory, its registry client, its relay certificate manager, its tunnel factory
// (through a tunnel broker or in this process), the device's node key for that control plane
// and one session per there; Dial gets a stream to a TCP port on a there through it.
//
// Thread-safety: any number of threads may use one Client and its Accounts. Lock order: the
// client mutex (the account map, also held while an account is constructed) before any
// account mutex, never the reverse. An account mutex is never held across a call into a
// session, the registry or the relay certificate manager.
#ifndef COBBLE_CLI_SDK_HERE_CLIENT_H_
#define COBBLE_CLI_SDK_HERE_CLIENT_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "base/conn.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/mutex.h"
#include "cli-sdk/here/backoff/backoff.h"
#include "cli-sdk/here/engine/engine.h"
#include "cli-sdk/here/platform/keystore.h"
#include "cli-sdk/here/proxy/proxy.h"
#include "cli-sdk/here/regclient/client.h"
#include "cli-sdk/here/session/admit_there.h"
#include "cli-sdk/here/session/broker_server.h"
#include "cli-sdk/here/session/endpoint.h"
#include "cli-sdk/here/session/session.h"
#include "cli-sdk/here/session/tunnel.h"
#include "cli-sdk/here/state.h"
#include "cli-sdk/here/urlrules/urlrules.h"
#include "cli-sdk/internal/relaycert/admit.h"
#include "cli-sdk/internal/relaycert/cert.h"
#include "cli-sdk/internal/relaycert/manager.h"
#include "contracts/lib/clock/clock.h"
#include "platform-components/connect/connect.h"

namespace cobble::here {

// The sentinels callers test through the wrap chain. Each is a reference to the sub-package's
// own value, so Is(err, here::ErrX) matches an error the sub-package made.
inline const Error& ErrClosed = session::ErrClosed;
inline const Error& ErrPortNotAllowed = session::ErrPortNotAllowed;
inline const Error& ErrThereRefused = session::ErrThereRefused;
inline const Error& ErrAddressMismatch = session::ErrAddressMismatch;
inline const Error& ErrInvalidThereName = urlrules::ErrInvalidThereName;
inline const Error& ErrBrokerRunning = session::ErrBrokerRunning;
inline const Error& ErrNoDevice = regclient::ErrNoDevice;
inline const Error& ErrBaseURL = regclient::ErrBaseURL;
inline const Error& ErrNoCert = relaycert::ErrNoCert;
inline const Error& ErrRelayRefused = relaycert::ErrRelayRefused;
inline const Error& ErrNoMachineKey = platform::ErrNoMachineKey;
inline const Error& ErrRetriesExhausted = backoff::ErrRetriesExhausted;

// How long a background record of a connect served from the cache may take.
inline constexpr Duration kRecordTimeout = 30 * kSecond;
// The longest a background record waits on holds (Account::holdRecords) before it goes ahead
// anyway: a connection whose there sends nothing for a while must not use up the record's
// kRecordTimeout, which the wait is part of.
inline constexpr Duration kRecordHoldLimit = 2 * kSecond;
// The shortest time between two registry rechecks of one there's failed cached endpoint: the
// proxy run's whole limit to get connected.
inline constexpr Duration kRecheckEvery = 45 * kSecond;
// How long stopping a tunnel broker may take.
inline constexpr Duration kStopBrokerTimeout = 2 * kSecond;
// The longest broker socket path used; longer ones do not fit a Unix socket address on every
// platform this program runs on, so tunnels then run in this process.
inline constexpr size_t kMaxBrokerSocketPath = 100;

// Switches of SDK features this program does not contain; never read here.
struct Features {
  std::function<bool()> OpenURL{};
  std::function<bool()> CookieSync{};
};

// Makes sure a tunnel broker serves a socket.
struct TunnelBroker {
  // Takes the socket path; returns once a broker accepts connections there. Empty: tunnels
  // are built in this process.
  std::function<Error(const std::string& socket_path)> Start{};
};

// Empty fields mean their defaults, filled once by New.
struct Config {
  // The app's state directory; required. Made (0700, with parents) by New.
  std::string StateDir{};
  // Name of the embedding program; carried, not read.
  std::string AppVersion{};
  // Development mode: base URLs may be plain http to localhost.
  bool Dev = false;
  // The client for registry calls. Empty: the registry client's own default.
  std::shared_ptr<connect::HTTPClient> HTTPClient{};
  here::Features Features{};
  // Empty: the real clock. Not owned; must outlive the client and every task it starts.
  clock::Clock* Clock = nullptr;
  // Empty (default-constructed): discards everything.
  log::Logger Logger{};
  // With a Start function tunnels go through a tunnel broker per node key.
  here::TunnelBroker TunnelBroker{};
  // When set, makes every tunnel in place of the broker or the in-process tunnel: a seam for
  // tests that stand in for theres.
  session::TunnelFactory Tunnels{};
};

// The platform services. The web-view, prompter and browser services of SDK features this
// program does not contain have no place here.
struct Platform {
  // The machine key store; required.
  platform::KeyStorePtr KeyStore{};
};

class Account;
using AccountPtr = std::shared_ptr<Account>;

// The broker socket of a node public key under `cfg.StateDir`: "run/tunnels-" + 12 hex digits
// of SHA-256 of the key + ".sock". When that path is over kMaxBrokerSocketPath bytes, the
// socket goes to shortSocketDir() as "tunnels-" + 12 hex digits of SHA-256 of the cleaned
// state directory, a zero byte and the key + ".sock", so that runs on one state directory
// still share one broker per key; "" (after a warning on cfg.Logger) when that directory is
// unusable or that path too long as well.
std::string brokerSocketOf(const Config& cfg, const std::string& node_public_key);

// This user's directory for broker sockets whose place in the state directory is too long:
// "cobble-ssh-" + the effective uid in $TMPDIR (when absolute) or else /tmp, made with mode
// 0700 when missing. Refused ("<dir> is not a private directory of this user") unless it is a
// directory, not a symbolic link, owned by the user, with no permission bits for anyone
// else; the mkdir or stat PathError otherwise.
Result<std::string> shortSocketDir();
// Asks the broker of the node key to stop within kStopBrokerTimeout. Does nothing without a
// broker Start function, for an empty key or when brokerSocketOf is empty; a failure is only
// logged at debug level. Blocks for up to that limit.
void stopBrokerOf(const Config& cfg, const std::string& node_public_key);

class Client {
 public:
  // Fails with "here: Config.StateDir is required", "here: Platform.KeyStore is required" or
  // "here: state dir: %w" (the directory cannot be made).
  static Result<std::shared_ptr<Client>> New(Platform p, Config cfg);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The account of `base_url`. Never fails: a base URL the registry client refuses gives a
  // fresh account carrying that error (not remembered); otherwise the one account of the
  // normalised URL, made on first request (reading its state file) and kept for the life of
  // the client, also when its construction failed. Takes the client mutex.
  AccountPtr Account(const std::string& base_url) EXCLUDES(mu);

  // Closes every account (outside the client mutex); one error joining the failures in the
  // order met, none when all succeeded. The accounts stay usable and remembered.
  Error Close() EXCLUDES(mu);

  // brokerSocketOf(this client's configuration).
  std::string brokerSocket(const std::string& node_public_key) const;
  // stopBrokerOf(this client's configuration).
  void stopBroker(const std::string& node_public_key) const;

  const Config& config() const { return *cfg; }

 private:
  Client(std::shared_ptr<const Config> cfg, Platform p);

  // Constant after construction; shared with the accounts, which may outlive the client in
  // background tasks.
  const std::shared_ptr<const Config> cfg;
  const Platform p;

  Mutex mu;  // taken before any account mutex
  std::map<std::string, AccountPtr> accounts GUARDED_BY(mu);
};

// One control plane's account. Made by Client::Account; shared with the background tasks and
// the registry client's revocation callback, which hold references to it.
class Account : public std::enable_shared_from_this<Account> {
 public:
  ~Account();
  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;

  // A stream to TCP `port` on `there`. Blocks on `ctx`, which bounds the whole dial. Errors:
  // "here: port %d out of range" (outside 1..65535, before anything else); the account's
  // construction error; ErrNoDevice (not enrolled); the there-name error; the registry Error
  // (a refusal also drops the there's cache entry and disconnects its session); a registry
  // Error permission_denied / REASON_RULE_DENIED carrying the session's text when the there's
  // services do not cover the port; any other session error unchanged.
  Result<ConnPtr> Dial(const Context& ctx, const std::string& there, int port) EXCLUDES(mu);

  // Ends everything the account has for the there, in this order: the engine's tab group of
  // the there, the there's local proxy, its session (each when present; all are closed even
  // when one fails). Returns one error joining the close failures, or success.
  Error DisconnectThere(const std::string& there) EXCLUDES(mu);
  // Ends everything the account has: DisconnectThere for every there with a session or a local
  // proxy, then the web-tab engine's Shutdown (the account then holds no engine). One error
  // joining the failures. The account stays usable: a later Dial makes new sessions.
  Error Close() EXCLUDES(mu);

  // The construction error; an account carrying one does no work.
  const Error& err() const { return err_; }
  // The normalised base URL ("" when it did not validate).
  const std::string& base() const { return base_; }
  // The account directory ("" when the base URL did not validate).
  const std::string& dir() const { return dir_; }
  // The registry client; null when construction failed before it was made.
  regclient::Client* reg() const { return reg_.get(); }

  // --- Internal to the client package; exposed for its adapters and tests. ---

  // Forgets what this device had for the account (the device was revoked): closes the
  // sessions, removes "account.json", clears the node key, replaces the relay certificate
  // manager with one on an empty node key and stops the old key's broker. Returns the removal's
  // error when it was not a missing file.
  Error wipe() EXCLUDES(mu);
  // The there's session, made on first use. Errors: the construction error, ErrNoDevice, the
  // there-name error.
  Result<std::shared_ptr<session::Session>> session(const std::string& there) EXCLUDES(mu);
  // Asks the registry for the there's endpoint and caches it when its address names the
  // there's node key. Blocks on `ctx`; the registry client's errors unchanged.
  Result<session::Endpoint> connect(const Context& ctx, const std::string& there,
                                    const std::string& service) EXCLUDES(mu);
  // Records, in the background and at most once per there at a time, a connect served from
  // the cache. The task keeps `ctx`'s values but not its cancellation, has kRecordTimeout,
  // refreshes the cache entry on success and drops the there's access on a refusal.
  void recordConnect(const Context& ctx, const std::string& there, const std::string& service)
      EXCLUDES(mu);
  // Forgets the there's cache entry and disconnects (without removing) its session.
  void dropAccess(const std::string& there) EXCLUDES(mu);
  // A relay certificate manager for the node key, wired to the registry and the state file.
  std::shared_ptr<relaycert::Manager> newRelayManager(const std::string& node_public_key);
  // Hands the account a web-tab engine, or a local proxy for the there, to own and close on
  // its way out. This program makes neither; the account only ends them. A proxy already held
  // for the there is returned to the caller (null when none).
  void setEngine(std::shared_ptr<engine::Engine> eng) EXCLUDES(mu);
  std::shared_ptr<proxy::Proxy> setProxy(const std::string& there, std::shared_ptr<proxy::Proxy> p)
      EXCLUDES(mu);

  // Snapshots of the guarded fields.
  session::NodeKey node() EXCLUDES(mu);
  std::shared_ptr<relaycert::Manager> relay() EXCLUDES(mu);
  // True while a background record for the there runs.
  bool recording(const std::string& there) EXCLUDES(mu);
  // Waits until no background record of the account runs; false when `until` passed first.
  // For a run that outlives its connection only to let the records finish.
  bool waitRecordings(MonoTime until) EXCLUDES(mu);
  // While at least one hold is on, a background record started meanwhile waits before it asks
  // the registry, for at most kRecordHoldLimit. A short-lived program holds the records
  // while it connects: their first registry call loads the HTTPS library, and that loading
  // would compete with the connection for the process (it holds the dynamic loader's lock,
  // which the connection's thread starts wait for). Each holdRecords needs one releaseRecords.
  void holdRecords() EXCLUDES(mu);
  void releaseRecords() EXCLUDES(mu);
  stateFile& state() { return *state_; }

 private:
  friend AccountPtr newAccount(const std::shared_ptr<const Config>& cfg, const Platform& p,
                               const std::string& base);
  friend class Client;
  Account(std::shared_ptr<const Config> cfg, std::string base, std::string dir,
          session::TunnelFactory tunnels);
  static AccountPtr failed(std::shared_ptr<const Config> cfg, Error err);

  void finishRecording(const std::string& there) EXCLUDES(mu);
  // Returns once no hold is on, or at `until`.
  void waitUnheld(MonoTime until) EXCLUDES(mu);

  // Constant after construction (err_ and reg_ are set by newAccount before it is shared).
  const std::shared_ptr<const Config> cfg;
  Error err_;
  const std::string base_;
  const std::string dir_;
  std::unique_ptr<regclient::Client> reg_;
  const session::TunnelFactory tunnels;
  std::unique_ptr<stateFile> state_;

  Mutex mu;  // after the client mutex; never held across a session, registry or manager call
  session::NodeKey node_ GUARDED_BY(mu);
  std::shared_ptr<relaycert::Manager> relay_ GUARDED_BY(mu);
  std::map<std::string, std::shared_ptr<session::Session>> sessions GUARDED_BY(mu);
  std::set<std::string> recording_ GUARDED_BY(mu);
  CondVar recorded_;  // signalled whenever a record ends
  int record_holds_ GUARDED_BY(mu) = 0;
  CondVar unheld_;  // signalled when the last hold is released
  // Local proxies by there and the web-tab engine; this program makes neither, so the map stays
  // empty and the engine absent unless handed over with setProxy and setEngine.
  std::map<std::string, std::shared_ptr<proxy::Proxy>> proxies GUARDED_BY(mu);
  std::shared_ptr<engine::Engine> eng GUARDED_BY(mu);
};

// "accounts/" + 16 lower-case hex digits (the first 8 bytes of SHA-256 of `base`).
std::string accountDirName(const std::string& base);

// The first `bytes` bytes (at most 32) of the SHA-256 digest of `text`, in lower-case hex.
std::string sha256Hex(std::string_view text, size_t bytes);

// The node key pair of the private key text held in the account directory `dir`. Its public
// half comes from the cache file "node_key.pub" there when that was written for this very
// text (a line of a SHA-256 digest over a fixed label and the text, and the public key text);
// otherwise it is computed (session::ParseNodeKey) and the cache written, mode 0600, a failed
// write only logged at debug level. Errors: ParseNodeKey's for a text that is not a node key.
Result<session::NodeKey> accountNodeKey(const std::string& dir, const secret::Value& private_text,
                                        const log::Logger& logger);
// Removes the cache file of accountNodeKey from `dir`, if there is one.
void forgetNodeKey(const std::string& dir);

// Makes the account of a normalised base URL: its directory, tunnel factory (the broker's when
// cfg->TunnelBroker has a Start function, else the in-process tunnel), state, node key,
// registry client and relay certificate manager. A failure is kept in the account's err().
AccountPtr newAccount(const std::shared_ptr<const Config>& cfg, const Platform& p,
                      const std::string& base);

// `port` as a TCP port; "here: port %d out of range" outside 1..65535.
Result<uint16_t> checkPort(int port);

// ErrPortNotAllowed anywhere in `err`'s chain becomes a new registry Error permission_denied /
// REASON_RULE_DENIED whose message is `err`'s text (wrapping nothing); anything else passes.
Error ruleDenied(const Error& err);

// True for the registry failures that mean no answer: codes unknown, deadline_exceeded and
// unavailable, and canceled (the caller gave up, which says nothing about the there). Every
// other failure is a refusal.
bool registryUnreachable(const Error& err);

// The three adapters through which a session reaches back into its account.
struct connector : session::Connector {
  explicit connector(AccountPtr a) : account(std::move(a)) {}
  // A usable cached endpoint at once (recording the connect in the background); otherwise the
  // registry's answer. A refusal drops the there's access first.
  Result<session::Endpoint> Connect(const Context& ctx, const std::string& there,
                                    const std::string& service) override;
  // When `failed` is the cached endpoint, the registry's answer (stored as Connect stores it;
  // a refusal drops the there's access); a cache entry the background record has changed
  // meanwhile is returned as it is. At most once per there in kRecheckEvery, so a run asks at
  // most once and a cache that works costs no registry call. Otherwise `failed`.
  Result<session::Endpoint> Recheck(const Context& ctx, const std::string& there,
                                    const std::string& service,
                                    const session::Endpoint& failed) override;
  std::weak_ptr<Account> account;

 private:
  Mutex mu_;
  std::map<std::string, MonoTime> rechecked_ GUARDED_BY(mu_);  // there -> when last asked
};

struct relayAdmitter : session::RelayAdmitter {
  explicit relayAdmitter(AccountPtr a) : account(std::move(a)) {}
  // The relay manager's Admit; ErrNoCert without one.
  Error Admit(const Context& ctx, const std::vector<relaycert::Relay>& relays) override;
  std::weak_ptr<Account> account;
};

struct thereCerts : session::Certs {
  explicit thereCerts(AccountPtr a) : account(std::move(a)) {}
  // The relay manager's Cert; ErrNoCert without one.
  Result<relaycert::Cert> Cert(const Context& ctx) override;
  std::weak_ptr<Account> account;
};

}  // namespace cobble::here

#endif  // COBBLE_CLI_SDK_HERE_CLIENT_H_
