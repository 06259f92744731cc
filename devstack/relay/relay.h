// The devstack relay: a relay server on loopback that admits devices and carries WireGuard
// datagrams between registered nodes (wire format in platform-components/peertunnel/
// relay_proto.h).
//
// One TLS port serves both sides. A client offering the ALPN protocol "cobble-relay/1" speaks
// the packet relay; any other connection is HTTPS (HTTP/1.1, one request per connection) with
// the Connect procedure RelayService.Admit, JSON or binary bodies.
//
// Admission. Admit admits the device when its relay certificate chains to the registry's CA
// (the CA file given, normally "ca.pem" of the registry's state directory), is valid at the
// clock's now, and names a node key ("cobble://node/<nodekey:...>"). The admission lasts until
// the earlier of the certificate's end and now + `admission` (10 minutes by default), and that
// time is the answer's `until`. Refusals carry a reason: "certificate is not a relay
// certificate", "certificate not issued by this relay's registry", "certificate expired",
// "certificate names no node key". Theres are admitted by configuration: the node keys listed
// in `there_keys` may send for as long as the relay runs.
//
// Forwarding. A node registers by proving it holds its node key; registering needs no
// admission. A send frame from A to B is delivered when B is registered and A is admitted now;
// otherwise A gets an undelivered frame with the reason. A later registration of the same key
// replaces the earlier one.
//
// Liveness: every ping frame of a registered node is answered with a pong.
//
// Knobs for tests: SetRefuse (refuse every Admit with a reason), SetAdmitDelay (answer Admit
// late), SetDrop (forward nothing, answering undelivered "dropped by relay"), SetAnswerPings.
//
// Thread-safety: every method may be called from any thread.
#ifndef COBBLE_DEVSTACK_RELAY_RELAY_H_
#define COBBLE_DEVSTACK_RELAY_RELAY_H_

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/conn.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/time.h"
#include "contracts/lib/clock/clock.h"
#include "devstack/connectserver/connectserver.h"
#include "platform-components/peertunnel/relay_proto.h"
#include "platform-components/tunneladdr/nodekey.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace cobble::devrelay {

struct Config {
  // PEM files of the relay's TLS certificate chain and its key. Required.
  std::string cert_file{};
  std::string key_file{};
  // PEM file of the registry CA that issues relay certificates. Required.
  std::string registry_ca_file{};
  // Listening address; "127.0.0.1" when empty. Port 0 picks a free port.
  std::string host{};
  uint16_t port = 0;
  // Node keys of theres, admitted to send for as long as the relay runs.
  std::vector<tunneladdr::Key> there_keys{};
  // Longest admission; zero: 10 minutes.
  Duration admission{};
  // Time source for admissions and certificate validity; null: the real clock.
  clock::Clock* clock = nullptr;
};

struct Stats {
  uint64_t forwarded = 0;    // send frames delivered
  uint64_t undelivered = 0;  // send frames not delivered, any reason
  uint64_t registered = 0;   // registrations accepted
  uint64_t bad_proofs = 0;   // registrations refused for a wrong proof
  uint64_t pings = 0;        // ping frames received
  uint64_t pongs = 0;        // ping frames answered
};

class Relay {
 public:
  // Loads the files, binds and starts serving. Errors read "devrelay: ...".
  static Result<std::unique_ptr<Relay>> Start(Config cfg);
  ~Relay();  // Stop
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Closes the listener and every connection, and waits for their threads. Idempotent.
  void Stop();

  uint16_t port() const { return port_; }
  std::string BaseURL() const;  // "https://127.0.0.1:PORT"

  void SetRefuse(std::string reason);
  void SetAdmitDelay(Duration delay);
  void SetDrop(bool drop);
  // Off: pings go unanswered, as at a relay that predates them. On by default.
  void SetAnswerPings(bool answer);

  // Whether `key` is registered now; WaitRegistered blocks until it is or `ctx` ends.
  bool Registered(const tunneladdr::Key& key) const;
  bool WaitRegistered(const Context& ctx, const tunneladdr::Key& key) const;
  Stats stats() const;

 private:
  explicit Relay(Config cfg);
  Error Init();
  void AcceptLoop();
  void ServeConn(ConnPtr conn);
  void Serve(std::unique_ptr<peertunnel::relay::FrameConn> fc);
  void ServePackets(std::unique_ptr<peertunnel::relay::FrameConn> fc);
  Result<tunneladdr::Key> Register(peertunnel::relay::FrameConn& fc);
  void Forward(const tunneladdr::Key& from, const std::vector<uint8_t>& body);
  Error Admit(const Context& ctx, const std::string& cert_pem, bool* admitted, std::string* reason,
              Time* until);
  bool AdmittedLocked(const tunneladdr::Key& key, Time now) const REQUIRES(mu_);
  // Counts a received ping; whether to answer it.
  bool TakePing();

  const Config cfg_;  // defaults filled
  clock::Clock* const clock_;
  SSL_CTX* ssl_ctx_ = nullptr;
  std::string registry_ca_pem_;
  connectserver::Server http_;  // handlers only, served through ServeConn
  std::unique_ptr<Listener> listener_;
  uint16_t port_ = 0;
  Context root_;  // ends on Stop
  CancelFunc cancel_root_;
  std::thread acceptor_;

  mutable Mutex mu_;
  mutable CondVar cv_;
  bool stopped_ GUARDED_BY(mu_) = false;
  std::string refuse_ GUARDED_BY(mu_);
  Duration admit_delay_ GUARDED_BY(mu_){};
  bool drop_ GUARDED_BY(mu_) = false;
  bool answer_pings_ GUARDED_BY(mu_) = true;
  std::map<tunneladdr::Key, Time> admitted_ GUARDED_BY(mu_);  // node key -> end of admission
  std::map<tunneladdr::Key, peertunnel::relay::FrameConn*> nodes_ GUARDED_BY(mu_);
  std::set<peertunnel::relay::FrameConn*> open_ GUARDED_BY(mu_);  // closed on Stop
  std::vector<std::thread> workers_ GUARDED_BY(mu_);
  Stats stats_ GUARDED_BY(mu_);
};

}  // namespace cobble::devrelay

#endif  // COBBLE_DEVSTACK_RELAY_RELAY_H_
