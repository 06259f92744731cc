// The in-process tunnel: a Tunnel on one peer tunnel client living in this process. It is the
// default tunnel factory of a session, the broker client's fallback, the factory the broker
// keeps its tunnels with, and the account's factory when no broker is configured.
//
// Relay TLS. A tunnel that goes through a relay server verifies the relay's certificate in
// every case. Which CAs it trusts is a setting: the environment variable COBBLE_RELAY_CA_FILE
// (kRelayCAFileEnv), read each time PeerTunnel makes a tunnel, names a PEM file of the CAs to
// trust in place of the system trust store; unset or empty, the system trust store is used.
// The devstack and the tests set it to the CA of their relays' certificates; the tunnel broker
// inherits it from the program that starts it. The relay admission calls (HTTPS to the same
// relays) are to trust the same file: RelayCAFile gives it to whoever makes their HTTP client.
// Code that makes tunnels itself passes the file to PeerTunnelWith instead.
//
// Thread-safety: DialTCPPort, ProbePath and Close may be called from several threads at once;
// the client serialises its own start and stop. PeerTunnel keeps no state.
#ifndef COBBLE_CLI_SDK_HERE_SESSION_PEER_TUNNEL_H_
#define COBBLE_CLI_SDK_HERE_SESSION_PEER_TUNNEL_H_

#include <cstdint>
#include <memory>
#include <string>

#include "base/conn.h"
#include "base/context.h"
#include "base/error.h"
#include "cli-sdk/here/session/endpoint.h"
#include "cli-sdk/here/session/tunnel.h"
#include "contracts/lib/secret/secret.h"
#include "platform-components/peertunnel/client.h"

namespace cobble::session {

// The environment variable naming the PEM file of CAs trusted for relay TLS.
inline constexpr char kRelayCAFileEnv[] = "COBBLE_RELAY_CA_FILE";

// The value of kRelayCAFileEnv; empty when unset.
std::string RelayCAFile();

// How PeerTunnelWith makes its clients.
struct PeerTunnelOptions {
  // PEM file of the CAs trusted for relay TLS; empty: the system trust store.
  std::string RelayCAFile{};
  // Zero fields take the protocol's values (tests shorten them).
  wg::TimerConfig Timers{};
};

// A TunnelFactory. Checks the endpoint (CheckEndpoint's error unchanged), then makes an idle
// client for the endpoint's address with a log that discards everything. A non-empty
// `node_key` must be "privkey:" and 64 hex digits ("session: parse node key: " and the
// parser's reason otherwise); an empty one leaves the client to use a fresh key of its own.
// No I/O: the tunnel comes up on the first DialTCPPort or ProbePath.
// The relay CAs are those of kRelayCAFileEnv.
Result<TunnelPtr> PeerTunnel(const Endpoint& endpoint, const secret::Value& node_key);
// PeerTunnel with the given options in place of the environment's.
Result<TunnelPtr> PeerTunnelWith(const Endpoint& endpoint, const secret::Value& node_key,
                                 const PeerTunnelOptions& options);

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
