#include "devstack/there/registration.h"

#include <algorithm>

#include "cli-sdk/here/platform/path.h"
#include "devstack/registry/files.h"

namespace cobble::devstack {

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
    cfg.theres.push_back(entry);
  } else {
    it->node_key = entry.node_key;
    it->endpoints = entry.endpoints;
    it->services = entry.services;
    it->address.clear();
    it->preshared_key.clear();
    if (!entry.org_id.empty()) it->org_id = entry.org_id;
    if (!entry.id.empty()) it->id = entry.id;
  }
  return SaveConfig(path, cfg);
}

Error WriteThereState(const std::string& path, const ThereState& state) {
  return WriteFileAtomic(path, json::Marshal(state) + "\n", 0644);
}

}  // namespace cobble::devstack
