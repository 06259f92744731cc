// The devstack there: a WireGuard responder (responder.h) with TCP services on the there's
// tunnel address: forwarded ports that reach local TCP services (port 22 to a real sshd, for
// example), a built-in echo service (everything read is written back; the echo's sending side
// ends when the device's does) and a sink (reads and discards until the end of the stream,
// then closes), and the admission service on port 7446 (ThereService.Admit, Connect JSON over
// plain HTTP/1.1, one request per connection) that admits a relay certificate only when it
// chains to the registry's CA, is valid now and names the node key of the tunnel peer asking
// (admission.h). Without the admission service nothing listens on 7446, so a dial there is
// refused.
//
// With relay nodes configured the there also registers its node key at a relay and answers
// devices through it (responder.h); its tunnel address then names the relay region as well.
//
// The CA file is read at every admission, so a registry started (or restarted with a new CA)
// after the there is honoured without a restart.
//
// Thread-safety: Close may be called from any thread; the accessors are constant after Start.
#ifndef COBBLE_DEVSTACK_THERE_THERE_H_
#define COBBLE_DEVSTACK_THERE_THERE_H_

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "contracts/lib/clock/clock.h"
#include "devstack/there/responder.h"
#include "platform-components/tunneladdr/nodekey.h"

namespace cobble::devstack {

// A tunnel port carried to a local TCP service.
struct Forward {
  uint16_t port = 0;          // on the there's tunnel address
  std::string target_host{};  // "127.0.0.1"
  uint16_t target_port = 0;
};

// "22=127.0.0.1:2222" (the host may be "[::1]"). Errors read `bad forward "...": ...`.
Result<Forward> ParseForward(const std::string& text);

struct ThereConfig {
  std::string name{};
  tunneladdr::Key private_key{};
  std::string listen_host{};  // UDP; "127.0.0.1" when empty
  uint16_t listen_port = 0;
  std::vector<Forward> forwards{};
  uint16_t echo_port = 7;  // 0: none
  uint16_t sink_port = 9;  // 0: none
  bool admission = true;
  std::string ca_file{};                // the registry's "ca.pem"
  std::set<tunneladdr::Key> allowed{};  // empty: any device key
  // Relays to register at and answer devices through, besides the UDP port; each names the
  // CA file its TLS certificate is checked against (empty: the system trust store).
  std::vector<peertunnel::RelayTarget> relays{};
  wg::TimerConfig timers{};
  clock::Clock* clock = nullptr;  // null: the real clock
  peertunnel::LogSink log{};
};

class There {
 public:
  // Starts the responder and every listener. Fails with the responder's error or the first
  // listener's ("listen tcp [..]:port: ...", for two services on one port).
  static Result<std::unique_ptr<There>> Start(ThereConfig cfg);
  ~There();  // Close

  // Stops accepting, ends admission calls in flight and stops the tunnel. Streams already
  // accepted stop moving with it. Idempotent.
  void Close();

  const tunneladdr::Key& public_key() const;
  uint16_t udp_port() const;
  // "127.0.0.1:PORT", the UDP endpoint devices reach.
  std::string endpoint() const;
  // The tunnel address text ("tc...") naming this there's key and endpoint (not its relays:
  // TunnelAddress in registration.h builds one with them).
  std::string tunnel_address() const;

  struct Core;

 private:
  explicit There(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

}  // namespace cobble::devstack

#endif  // COBBLE_DEVSTACK_THERE_THERE_H_
