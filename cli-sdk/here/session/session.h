// Session: the connection of one account to one there. It asks its Connector for the there's
// endpoint, gets the device admitted by the endpoint's relays and by the there, holds at most
// one tunnel to the there and dials TCP ports through it, making a new tunnel when the held
// one fails. Everything that reaches outside comes in through its Config.
//
// Thread-safety: any number of threads may call one Session at once. `mu` is never held across
// a connector, admitter, factory, admission or dial call; tunnels are closed with it held.
#ifndef COBBLE_CLI_SDK_HERE_SESSION_SESSION_H_
#define COBBLE_CLI_SDK_HERE_SESSION_SESSION_H_

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/conn.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/mutex.h"
#include "cli-sdk/here/backoff/backoff.h"
#include "cli-sdk/here/session/admit_there.h"
#include "cli-sdk/here/session/endpoint.h"
#include "cli-sdk/here/session/tunnel.h"
#include "cli-sdk/internal/relaycert/relay.h"
#include "contracts/lib/clock/clock.h"
#include "contracts/lib/secret/secret.h"

namespace cobble::session {

// Every DialThere and Connect after Close fails with it.
inline const Error ErrClosed = Error::New("session: closed");
// The endpoint's services do not cover the port. The error reads
// "session: port not in this device's allowlist entry: port <N> on there "<name>"".
inline const Error ErrPortNotAllowed =
    Error::New("session: port not in this device's allowlist entry");

// The source of endpoints; the account's may answer from its endpoint cache.
class Connector {
 public:
  virtual ~Connector() = default;
  // The endpoint of `there` for `service` (ServiceFor(port)). Blocks on `ctx`.
  virtual Result<Endpoint> Connect(const Context& ctx, const std::string& there,
                                   const std::string& service) = 0;
  // `failed`, an endpoint this connector gave, did not reach the there: a new tunnel to it
  // failed its there admission without a refusal (no handshake, admission unreachable). A
  // connector that answered from a cache may ask its source afresh; the session tries the
  // answer once when its address differs. The default has nothing better and returns `failed`.
  // Errors are not reported on: the session keeps the failure it had. Blocks on `ctx`.
  virtual Result<Endpoint> Recheck(const Context& ctx, const std::string& there,
                                   const std::string& service, const Endpoint& failed) {
    (void)ctx, (void)there, (void)service;
    return failed;
  }
};

// Admits the device at relay servers.
class RelayAdmitter {
 public:
  virtual ~RelayAdmitter() = default;
  // Success when the device may use the relays. Blocks on `ctx`.
  virtual Error Admit(const Context& ctx, const std::vector<relaycert::Relay>& relays) = 0;
};

// Empty fields mean their defaults, filled once by New.
struct Config {
  // The there's name, already valid.
  std::string There{};
  // Source of endpoints; required. A session without one fails every connect with the
  // final error "session: no connector".
  std::shared_ptr<session::Connector> Connector{};
  // Makes tunnels; empty means PeerTunnel, the in-process tunnel.
  TunnelFactory Factory{};
  // The account's node private key text, handed to the factory.
  secret::Value NodeKey{};
  // Admits the device to relays; empty means no relay admission.
  std::shared_ptr<RelayAdmitter> Admitter{};
  // Gives the relay certificate; empty means no there admission.
  std::shared_ptr<session::Certs> Certs{};
  // Empty means the real clock. Must outlive the session.
  clock::Clock* Clock = nullptr;
  // Random source of the dial loop's backoff; empty means the backoff's default.
  backoff::Rand Rand{};
  // Empty (default-constructed) discards everything.
  log::Logger Logger{};
  // The ThereService.Admit call; empty means callThereAdmit, the call through the tunnel.
  // A seam for tests that stand in for the there.
  ThereAdmitFunc ThereAdmit{};
};

class Session : public PathProber, public std::enable_shared_from_this<Session> {
 public:
  // Fills the defaults and makes the lifetime context; makes no call outside.
  static std::shared_ptr<Session> New(Config cfg);
  // Closes the session if Close has not run, and waits for the keep-admitted task to end
  // (unless it runs on that task, which is then let go).
  ~Session() override;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // A connection to `port` on the there. Attempts are retried with backoff::DefaultPolicy
  // (at most 4) after a failed dial or a failed there admission; errors of the connector, relay
  // admission, the factory, a there refusal and ErrPortNotAllowed are returned at once, so are
  // ErrClosed and ctx's end. Exhaustion gives Join(backoff's ErrRetriesExhausted, last error).
  // Blocks on `ctx` and the session's clock.
  Result<ConnPtr> DialThere(const Context& ctx, uint16_t port);
  // Asks the connector for a fresh endpoint and makes sure a tunnel for it is held; no retry.
  // Same errors as one attempt of DialThere. Blocks on `ctx`.
  Error Connect(const Context& ctx, uint16_t port);
  // Closes (ignoring its error) and forgets the held tunnel; the session stays usable.
  void Disconnect();
  // Ends the session for good: cancels the lifetime context (the keep-admitted task ends after
  // its current step; Close does not wait for it, so it may be called while holding a lock the
  // step waits for), closes the held tunnel and returns its close error. Later calls do
  // nothing and return success.
  Error Close();
  // How the held tunnel reaches the there, probed within 5 s of now (or earlier with `ctx`).
  // With no tunnel, or one that cannot tell: "unknown", latency 0 and no error.
  Result<PathProbe> ProbePath(const Context& ctx) override;

  const std::string& There() const { return cfg.There; }
  // True while a tunnel is held.
  bool Connected();

 private:
  explicit Session(Config cfg);

  Result<TunnelPtr> tunnelFor(const Context& ctx, uint16_t port, bool force);
  Result<TunnelPtr> startTunnel(const Context& ctx, const Endpoint& ep, bool covers,
                                const Error& not_allowed);
  Result<TunnelPtr> holdTunnel(const Endpoint& ep, TunnelPtr fresh, bool covers,
                               const Error& not_allowed);
  Error admit(const Context& ctx, const Endpoint& ep);
  void drop(const TunnelPtr& t);
  // Closes and forgets the held tunnel; false when none was held.
  bool closeHeldTunnel();
  void startKeepLocked() REQUIRES(mu);
  Error keepStep(const Context& ctx);

  // Constant after construction.
  const Config cfg;
  Context life_;
  CancelFunc cancel_life_;

  Mutex mu;
  Endpoint ep GUARDED_BY(mu);
  TunnelPtr tunnel GUARDED_BY(mu);
  bool closed GUARDED_BY(mu) = false;
  // The keep-admitted task; started at most once (the run-once guard), joined by ~Session.
  bool keep_started_ GUARDED_BY(mu) = false;
  std::thread keep_ GUARDED_BY(mu);
};

// Internal to the session: marks a failure that a retry cannot mend, so that DialThere stops
// retrying. Its text is the wrapped error's and it unwraps to it; DialThere and Connect return
// the error inside it, never the mark.
class connectErr : public ErrorImpl {
 public:
  explicit connectErr(Error e) : err(std::move(e)) {}
  std::string Message() const override { return err.Text(); }
  std::vector<Error> Unwrap() const override { return {err}; }

  Error err;
};

// `err` marked final; an error already holding a mark is returned as it is.
Error markFinal(const Error& err);

}  // namespace cobble::session

#endif  // COBBLE_CLI_SDK_HERE_SESSION_SESSION_H_
