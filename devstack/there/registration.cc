/*
 * Turns a there's settings into the forms others read: service strings, relay entries, an encoded
 * tunnel address and a state file. RegisterThere loads the whole registry configuration, adds or
 * updates one entry in memory, matched by name, and saves everything back; a failed load returns
 * before anything is written.
 */
#include "devstack/there/registration.h"

#include <algorithm>

#include "cli-sdk/here/platform/path.h"
#include "devstack/registry/files.h"
#include "platform-components/tunneladdr/address.h"

namespace cobble::devstack {

// Keeps first-seen order and drops repeats: forwards 22 and 8080 with echo port 7 and sink port
// 8080 give "ssh", "tcp:8080", "tcp:7".
std::vector<std::string> ServicesFor(const ThereConfig& cfg) {
  std::vector<std::string> out;
  auto add = [&out](uint16_t port) {
    std::string s = port == 22 ? "ssh" : "tcp:" + std::to_string(port);
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
  };
  for (const Forward& f : cfg.forwards) add(f.port);
  if (cfg.echo_port != 0) add(cfg.echo_port);
  if (cfg.sink_port != 0) add(cfg.sink_port);
  return out;
}

Error RegisterThere(const std::string& registry_dir, const ThereEntry& entry) {
  const std::string path = platform::JoinPath({registry_dir, kConfigFile});
  ASSIGN_OR_RETURN(RegistryConfig cfg, LoadConfig(path));
  auto it = std::find_if(cfg.theres.begin(), cfg.theres.end(),
                         [&](const ThereEntry& t) { return t.name == entry.name; });
  if (it == cfg.theres.end()) {
    // A new entry is stored as given; the clearing and keeping of fields below applies only to one
    // that already exists.
    cfg.theres.push_back(entry);
  } else {
    it->node_key = entry.node_key;
    it->endpoints = entry.endpoints;
    it->services = entry.services;
    // Relays and region change together, so a region given without relays is ignored and the
    // stored pair stays consistent.
    if (!entry.relays.empty()) {
      it->relays = entry.relays;
      it->relay_region = entry.relay_region;
    }
    it->address.clear();
    it->preshared_key.clear();
    if (!entry.org_id.empty()) it->org_id = entry.org_id;
    if (!entry.id.empty()) it->id = entry.id;
    if (!entry.ssh_host_key.empty()) it->ssh_host_key = entry.ssh_host_key;
  }
  return SaveConfig(path, cfg);
}

std::vector<RelayEntry> RelayEntries(const std::vector<peertunnel::RelayTarget>& relays) {
  std::vector<RelayEntry> out;
  for (const peertunnel::RelayTarget& r : relays) {
    out.push_back(
        RelayEntry{.host = r.host, .port = r.port, .insecure = false, .region = r.region});
  }
  return out;
}

std::string TunnelAddress(const tunneladdr::Key& node_key,
                          const std::vector<std::string>& endpoints,
                          const std::vector<peertunnel::RelayTarget>& relays) {
  tunneladdr::Address a;
  a.server_key = node_key;
  for (const std::string& e : endpoints) a.endpoints.push_back(*tunneladdr::UDPEndpoint::Parse(e));
  // Groups nodes by region in order of first appearance: relays in regions 2, 5, 2 give region 2
  // with two nodes, then region 5 with one.
  for (const peertunnel::RelayTarget& r : relays) {
    auto it = std::find_if(a.regions.begin(), a.regions.end(),
                           [&](const tunneladdr::RelayRegion& g) { return g.id == r.region; });
    if (it == a.regions.end()) {
      a.regions.emplace_back();
      a.regions.back().id = r.region;
      // Appending may reallocate the vector and invalidate the old iterator, so it is taken again
      // from the new end.
      it = a.regions.end() - 1;
    }
    tunneladdr::RelayNode node;
    node.region = r.region;
    node.host = r.host;
    node.relay_port = r.port;
    it->nodes.push_back(std::move(node));
  }
  return tunneladdr::Encode(a);
}

Error WriteThereState(const std::string& path, const ThereState& state) {
  // The leading 0 makes the mode octal: the owner may write, everyone may read.
  return WriteFileAtomic(path, json::Marshal(state) + "\n", 0644);
}

}  // namespace cobble::devstack
