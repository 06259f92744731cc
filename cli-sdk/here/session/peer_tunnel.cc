/*
 * Turns a session's endpoint and node key into a tunnel over one peer tunnel client, and reduces
 * that client's ping results to a path and a latency. PeerTunnelWith fills the client's
 * configuration and stops at the first failing step: endpoint check, key parse, client creation.
 * The resulting tunnel object forwards each call to that client.
 */
#include "cli-sdk/here/session/peer_tunnel.h"

#include <cmath>
#include <cstdlib>

#include "base/format.h"
#include "platform-components/tunneladdr/nodekey.h"

namespace cobble::session {

std::string RelayCAFile() {
  const char* ca = std::getenv(kRelayCAFileEnv);
  // Building a std::string from a null pointer is undefined, so an unset variable becomes "" here.
  return ca != nullptr ? ca : "";
}

Result<TunnelPtr> PeerTunnel(const Endpoint& endpoint, const secret::Value& node_key) {
  return PeerTunnelWith(endpoint, node_key, {.RelayCAFile = RelayCAFile()});
}

Result<TunnelPtr> PeerTunnelWith(const Endpoint& endpoint, const secret::Value& node_key,
                                 const PeerTunnelOptions& options) {
  RETURN_IF_ERROR(CheckEndpoint(endpoint));
  peertunnel::Config cfg;
  cfg.address = endpoint.Address.Reveal();
  cfg.log = [](std::string_view) {};
  cfg.relay_ca_file = options.RelayCAFile;
  cfg.timers = options.Timers;
  if (!node_key.IsZero()) {
    Result<tunneladdr::Key> key = tunneladdr::ParsePrivateKey(node_key.Reveal());
    if (!key.ok()) return Errorf("session: parse node key: %w", key.err());
    cfg.node_key = *key;
  }
  ASSIGN_OR_RETURN(std::shared_ptr<peertunnel::Client> client,
                   peertunnel::Client::Make(std::move(cfg)));
  return TunnelPtr(std::make_shared<peerTunnel>(std::move(client)));
}

Result<ConnPtr> peerTunnel::DialTCPPort(const Context& ctx, uint16_t port) {
  return client_->Dial(ctx, port);
}

Result<PathProbe> peerTunnel::ProbePath(const Context& ctx) {
  Result<peertunnel::PingResult> r = client_->Ping(ctx);
  if (!r.ok()) return r.err();
  return pathProbeOf(&*r);
}

Error peerTunnel::Close() { return client_->Close(); }

PathProbe pathProbeOf(const peertunnel::PingResult* result) {
  PathProbe probe;
  if (result == nullptr) return probe;
  // Relay signs are tested first, so a result with region 5 and an endpoint counts as relayed.
  if (result->relay_region != 0 || !result->peer_relay.empty()) {
    probe.Path = kPathRelayed;
  } else if (!result->endpoint.empty()) {
    probe.Path = kPathDirect;
  }
  // For example, 0.002 s gives 2000000 ns, while -1 s fails the test below and leaves Latency at
  // its default.
  const double nanos = result->latency_seconds * 1e9;
  // The upper bound keeps the conversion defined for absurd values (and NaN fails both tests).
  if (nanos > 0 && nanos < 9.2e18) probe.Latency = Duration(static_cast<int64_t>(nanos));
  return probe;
}

}  // namespace cobble::session
