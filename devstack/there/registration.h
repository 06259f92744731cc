// How a devstack there makes itself known: its entry in the devstack registry's configuration
// ("registry.json" in the registry's state directory, see devstack/registry/config.h), and the
// state file the there writes once it serves.
//
// Thread-safety: plain functions. Registration is one read-change-write of the file; writers
// of the same file at once (another there, an enrolment) must take turns.
#ifndef COBBLE_DEVSTACK_THERE_REGISTRATION_H_
#define COBBLE_DEVSTACK_THERE_REGISTRATION_H_

#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "devstack/registry/config.h"
#include "devstack/there/there.h"

namespace cobble::devstack {

// The service strings a device may use for the there's ports: "ssh" for a port 22 forward,
// "tcp:N" for every other forwarded port and for the echo and sink ports that are on.
std::vector<std::string> ServicesFor(const ThereConfig& cfg);

// Writes `entry` into `registry_dir`/registry.json (made when missing). An entry with the same
// name keeps its other fields (id, org, SSH host key, offline; its relays and relay region
// unless `entry` names relays) but takes the entry's node key, endpoints (none: the registry
// hands out an address without a direct path) and services, and loses a literal "address" and
// "preshared_key": both would hand out a tunnel address this there cannot answer. An empty org_id,
// id or ssh_host_key in `entry` keeps the stored one. Fails with the config's read or write error.
Error RegisterThere(const std::string& registry_dir, const ThereEntry& entry);

// The registry entry's relays for the there's relay nodes (certificates verified: never
// "insecure").
std::vector<RelayEntry> RelayEntries(const std::vector<peertunnel::RelayTarget>& relays);

// The tunnel address the registry builds for a there with `node_key`, the UDP `endpoints` and
// `relays` (each node in the region of its number, in order). REQUIRES: endpoints parse.
std::string TunnelAddress(const tunneladdr::Key& node_key,
                          const std::vector<std::string>& endpoints,
                          const std::vector<peertunnel::RelayTarget>& relays);

// What the there writes into its state file once it serves.
struct ThereState {
  std::string name{};
  std::string node_key{};  // "nodekey:..."
  int udp_port = 0;
  std::string endpoint{};        // "127.0.0.1:PORT"
  std::string tunnel_address{};  // "tc...", naming the key, the registered endpoints, the relays
  std::string tunnel_ip{};       // the there's address inside the tunnel, "fd..."
  bool admission = false;
  std::vector<std::string> services{};
};

constexpr auto JSONFields(const ThereState*) {
  using S = ThereState;
  return std::make_tuple(
      json::Field("name", &S::name), json::Field("node_key", &S::node_key),
      json::Field("udp_port", &S::udp_port), json::Field("endpoint", &S::endpoint),
      json::Field("tunnel_address", &S::tunnel_address), json::Field("tunnel_ip", &S::tunnel_ip),
      json::Field("admission", &S::admission), json::Field("services", &S::services));
}

// Writes `state` as JSON to `path` atomically (mode 0644).
Error WriteThereState(const std::string& path, const ThereState& state);

}  // namespace cobble::devstack

#endif  // COBBLE_DEVSTACK_THERE_REGISTRATION_H_
