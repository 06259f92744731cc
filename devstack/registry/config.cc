/*
 * Loads and saves the registry's configuration as one JSON file. AddDevice reads, changes and
 * rewrites the whole file without a lock, so calls for one path must not overlap.
 */
#include "devstack/registry/config.h"

#include <cerrno>

#include "base/format.h"
#include "cli-sdk/here/platform/path.h"
#include "devstack/registry/files.h"

namespace cobble::devstack {

Result<RegistryConfig> LoadConfig(const std::string& path) {
  Result<std::string> data = platform::ReadFile(path);
  // A missing file yields the defaults; other read errors are returned, so AddDevice does not
  // overwrite a file it could not read.
  if (!data.ok() && IsErrno(data.err(), ENOENT)) return RegistryConfig{};
  if (!data.ok()) return Errorf("devstack: read config: %w", data.err());
  RegistryConfig cfg;
  Error err = json::Unmarshal(*data, cfg);
  if (err) return Errorf("devstack: decode config: %w", err);
  return cfg;
}

Error SaveConfig(const std::string& path, const RegistryConfig& cfg) {
  Error err = WriteFileAtomic(path, json::Marshal(cfg), 0600);
  if (err) return Errorf("devstack: write config: %w", err);
  return Error();
}

Error AddDevice(const std::string& path, const DeviceEntry& device) {
  ASSIGN_OR_RETURN(RegistryConfig cfg, LoadConfig(path));
  bool replaced = false;
  // There is no early exit: entries sharing the id are all replaced.
  for (DeviceEntry& d : cfg.devices) {
    if (d.device_id == device.device_id) {
      d = device;
      replaced = true;
    }
  }
  if (!replaced) cfg.devices.push_back(device);
  return SaveConfig(path, cfg);
}

}  // namespace cobble::devstack
