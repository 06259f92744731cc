// The client end of the relay path of one link: a registration at a relay server that carries
// WireGuard datagrams to and from the link's peer (framing and proof in relay_proto.h).
//
// A background thread connects to the relay nodes in order, registers the node key, pumps
// frames until the connection fails, and then tries again (the next node, after a pause that
// grows from 1 s to 30 s) until Close. Each connect has the relay handshake's limit.
//
// A registered connection is watched: a ping goes out when it is made and whenever nothing has
// arrived (and no ping has gone) for `ping_after`; once the relay has answered a ping, a ping
// left unanswered for `dead_after` with nothing else arriving ends the connection, and the next
// node is tried. A relay that has never answered a ping may predate them: its silence proves
// nothing, and only the TCP bound on unacknowledged writes (which the pings keep armed) ends
// such a connection. Datagrams sent while no registration is up wait in a
// small queue (64) and are dropped past it, as a congested network would drop them.
//
// Thread-safety: every method may be called from any thread. `on_packet` runs on the
// background thread, never under this class's lock.
#ifndef COBBLE_PLATFORM_COMPONENTS_PEERTUNNEL_RELAY_CLIENT_H_
#define COBBLE_PLATFORM_COMPONENTS_PEERTUNNEL_RELAY_CLIENT_H_

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"
#include "platform-components/peertunnel/relay_proto.h"
#include "platform-components/tunneladdr/nodekey.h"

namespace cobble::peertunnel {

// Prefix of the endpoint texts that name a relay path.
inline constexpr std::string_view kRelayEndpointPrefix = "relay:";

struct RelayLiveness {
  Duration ping_after = 2 * kSecond;
  Duration dead_after = 6 * kSecond;
};

struct RelayTarget {
  std::string host{};
  uint16_t port = 443;
  int region = 0;
  // PEM file of the CAs that may sign the relay's certificate; empty: the system store.
  std::string ca_file{};

  // "relay:<region>/<host>:<port>", IPv6 hosts in brackets: the path's endpoint text.
  std::string Text() const;
};

class RelayClient {
 public:
  using PacketFn = std::function<void(const tunneladdr::Key& source, std::span<const uint8_t>)>;
  using LogFn = std::function<void(std::string_view)>;

  // REQUIRES: targets non-empty. Starts the background thread.
  RelayClient(std::vector<RelayTarget> targets, tunneladdr::Key node_private, PacketFn on_packet,
              LogFn log, RelayLiveness liveness = {});
  ~RelayClient();  // Close
  RelayClient(const RelayClient&) = delete;
  RelayClient& operator=(const RelayClient&) = delete;

  void Send(const tunneladdr::Key& destination, std::span<const uint8_t> datagram);
  // Stops the thread and the registration. Idempotent.
  void Close();

  // Blocks until a registration is up; false when `ctx` ends or the client closes first.
  bool WaitRegistered(const Context& ctx);
  // The node in use (the first one until a registration is up).
  RelayTarget current() const;

 private:
  struct Watch;
  void Run();
  void Serve(std::unique_ptr<relay::FrameConn> fc, const RelayTarget& target);
  // Pings on `fc` and closes it when it stops answering, until `w` is stopped.
  void Watchdog(relay::FrameConn& fc, Watch& w, const RelayTarget& target);

  const std::vector<RelayTarget> targets_;
  const tunneladdr::Key node_private_;
  const PacketFn on_packet_;
  const LogFn log_;
  const RelayLiveness liveness_;
  Context ctx_;  // ends on Close
  CancelFunc cancel_;

  mutable Mutex mu_;
  CondVar cv_;
  bool closed_ GUARDED_BY(mu_) = false;
  size_t current_ GUARDED_BY(mu_) = 0;
  relay::FrameConn* conn_ GUARDED_BY(mu_) = nullptr;          // registered; owned by the thread
  std::deque<std::vector<uint8_t>> pending_ GUARDED_BY(mu_);  // send bodies
  std::thread thread_;
};

}  // namespace cobble::peertunnel

#endif  // COBBLE_PLATFORM_COMPONENTS_PEERTUNNEL_RELAY_CLIENT_H_
