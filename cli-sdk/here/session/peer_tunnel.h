// The in-process tunnel: a Tunnel on one peer tunnel client living in this process. It is the
// default tunnel factory of a session, the broker client's fallback, the factory the broker
// keeps its tunnels with, and the account's factory when no broker is configured.
//
// Thread-safety: DialTCPPort, ProbePath and Close may be called from several threads at once;
// the client serialises its own start and stop. PeerTunnel keeps no state.
#ifndef COBBLE_CLI_SDK_HERE_SESSION_PEER_TUNNEL_H_
#define COBBLE_CLI_SDK_HERE_SESSION_PEER_TUNNEL_H_

#include <cstdint>
#include <memory>

#include "base/conn.h"
#include "base/context.h"
#include "base/error.h"
#include "cli-sdk/here/session/endpoint.h"
#include "cli-sdk/here/session/tunnel.h"
#include "contracts/lib/secret/secret.h"
#include "platform-components/peertunnel/client.h"

namespace cobble::session {

// A TunnelFactory. Checks the endpoint (CheckEndpoint's error unchanged), then makes an idle
// client for the endpoint's address with a log that discards everything. A non-empty
// `node_key` must be "privkey:" and 64 hex digits ("session: parse node key: " and the
// parser's reason otherwise); an empty one leaves the client to use a fresh key of its own.
// No I/O: the tunnel comes up on the first DialTCPPort or ProbePath.
Result<TunnelPtr> PeerTunnel(const Endpoint& endpoint, const secret::Value& node_key);

// A Tunnel and PathProber over one shared client; copies refer to the same client.
class peerTunnel : public Tunnel, public PathProber {
 public:
  explicit peerTunnel(std::shared_ptr<peertunnel::Client> client) : client_(std::move(client)) {}

  // The client's dial, its connection and error unchanged.
  Result<ConnPtr> DialTCPPort(const Context& ctx, uint16_t port) override;
  // A ping of the there: "relayed" through a relay, "direct" with an endpoint, else "unknown";
  // on a failed ping "unknown", latency 0 and the ping's error.
  Result<PathProbe> ProbePath(const Context& ctx) override;
  // The client's close, its error unchanged.
  Error Close() override;

 private:
  std::shared_ptr<peertunnel::Client> client_;
};

// The probe a ping result gives; null (no result) is "unknown". Latency is the result's seconds
// in whole nanoseconds (truncated) when positive, else 0.
PathProbe pathProbeOf(const peertunnel::PingResult* result);

}  // namespace cobble::session

#endif  // COBBLE_CLI_SDK_HERE_SESSION_PEER_TUNNEL_H_
