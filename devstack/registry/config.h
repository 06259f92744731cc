// The devstack registry's configuration: enrolled devices, theres and the fault knobs, kept as
// one JSON file ("registry.json") in the registry's state directory, read with the program's
// lenient JSON mapping. Durations are Go-style texts ("15m", "90s").
//
//   {
//     "token_ttl": "15m",            access token lifetime (default 15m)
//     "cert_validity": "1h",         relay certificate validity (default 1h)
//     "audiences": ["https://..."],  extra accepted assertion audiences
//     "devices": [{"device_id": "d1", "org_id": "o1", "public_key_pem": "-----BEGIN ...",
//                  "revoked": false, "services": {"box": ["ssh", "tcp:8080"]}}],
//     "theres": [{"name": "box", "id": "t1", "org_id": "o1", "node_key": "nodekey:...",
//                 "address": "", "endpoints": ["127.0.0.1:51820"], "preshared_key": "",
//                 "relays": [{"host": "localhost", "port": 8443, "insecure": true,
//                             "region": 1}],
//                 "relay_region": 1, "ssh_host_key": "ssh-ed25519 ...",
//                 "services": ["ssh"], "offline": false}],
//     "faults": [{"procedure": "Connect", "code": "unavailable",
//                 "reason": "REASON_THERE_OFFLINE", "retry_after": "2s", "times": 3,
//                 "message": "...", "detail": "..."}],
//     "delays": {"RenewRelayCert": "5s"}
//   }
//
// A there's "address", when set, is returned as it stands; otherwise the tunnel address is
// built from "node_key", "endpoints", "preshared_key" (64 hex digits) and "relays". A device's
// "services" map overrides the there's "services" for that there. A there with an "org_id" is
// visible only to devices of that organisation. Procedures are named by full path or by method
// name; "times" 0 means every call.
//
// Thread-safety: plain values and pure functions.
#ifndef COBBLE_DEVSTACK_REGISTRY_CONFIG_H_
#define COBBLE_DEVSTACK_REGISTRY_CONFIG_H_

#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace cobble::devstack {

inline constexpr std::string_view kConfigFile = "registry.json";

struct DeviceEntry {
  std::string device_id{};
  std::string org_id{};
  std::string public_key_pem{};  // the machine key's "PUBLIC KEY" PEM
  bool revoked = false;
  std::map<std::string, std::vector<std::string>> services{};  // there name -> services
};

struct RelayEntry {
  std::string host{};
  int port = 0;  // 0: the relay's default port
  bool insecure = false;
  int region = 0;  // 0: region 1
};

struct ThereEntry {
  std::string name{};
  std::string id{};
  std::string org_id{};
  std::string node_key{};  // "nodekey:..."
  std::string address{};   // a literal tunnel address; empty: built from the fields below
  std::vector<std::string> endpoints{};
  std::string preshared_key{};
  std::vector<RelayEntry> relays{};
  int relay_region = 0;
  std::string ssh_host_key{};
  std::vector<std::string> services{};
  bool offline = false;  // Connect answers unavailable with REASON_THERE_OFFLINE
};

struct FaultEntry {
  std::string procedure{};
  std::string code{};    // a Connect code name ("unavailable") or number
  std::string reason{};  // a Reason name ("REASON_THERE_OFFLINE" or "there_offline") or number
  std::string retry_after{};
  int times = 0;
  std::string message{};
  std::string detail{};
};

struct RegistryConfig {
  std::string token_ttl{};
  std::string cert_validity{};
  std::vector<std::string> audiences{};
  std::vector<DeviceEntry> devices{};
  std::vector<ThereEntry> theres{};
  std::vector<FaultEntry> faults{};
  std::map<std::string, std::string> delays{};
};

constexpr auto JSONFields(const DeviceEntry*) {
  return std::make_tuple(json::Field("device_id", &DeviceEntry::device_id),
                         json::Field("org_id", &DeviceEntry::org_id),
                         json::Field("public_key_pem", &DeviceEntry::public_key_pem),
                         json::Field("revoked", &DeviceEntry::revoked, json::kOmitEmpty),
                         json::Field("services", &DeviceEntry::services, json::kOmitEmpty));
}
constexpr auto JSONFields(const RelayEntry*) {
  return std::make_tuple(json::Field("host", &RelayEntry::host),
                         json::Field("port", &RelayEntry::port, json::kOmitEmpty),
                         json::Field("insecure", &RelayEntry::insecure, json::kOmitEmpty),
                         json::Field("region", &RelayEntry::region, json::kOmitEmpty));
}
constexpr auto JSONFields(const ThereEntry*) {
  using T = ThereEntry;
  return std::make_tuple(
      json::Field("name", &T::name), json::Field("id", &T::id, json::kOmitEmpty),
      json::Field("org_id", &T::org_id, json::kOmitEmpty), json::Field("node_key", &T::node_key),
      json::Field("address", &T::address, json::kOmitEmpty),
      json::Field("endpoints", &T::endpoints, json::kOmitEmpty),
      json::Field("preshared_key", &T::preshared_key, json::kOmitEmpty),
      json::Field("relays", &T::relays, json::kOmitEmpty),
      json::Field("relay_region", &T::relay_region, json::kOmitEmpty),
      json::Field("ssh_host_key", &T::ssh_host_key, json::kOmitEmpty),
      json::Field("services", &T::services), json::Field("offline", &T::offline, json::kOmitEmpty));
}
constexpr auto JSONFields(const FaultEntry*) {
  using F = FaultEntry;
  return std::make_tuple(json::Field("procedure", &F::procedure), json::Field("code", &F::code),
                         json::Field("reason", &F::reason, json::kOmitEmpty),
                         json::Field("retry_after", &F::retry_after, json::kOmitEmpty),
                         json::Field("times", &F::times, json::kOmitEmpty),
                         json::Field("message", &F::message, json::kOmitEmpty),
                         json::Field("detail", &F::detail, json::kOmitEmpty));
}
constexpr auto JSONFields(const RegistryConfig*) {
  using C = RegistryConfig;
  return std::make_tuple(json::Field("token_ttl", &C::token_ttl, json::kOmitEmpty),
                         json::Field("cert_validity", &C::cert_validity, json::kOmitEmpty),
                         json::Field("audiences", &C::audiences, json::kOmitEmpty),
                         json::Field("devices", &C::devices), json::Field("theres", &C::theres),
                         json::Field("faults", &C::faults, json::kOmitEmpty),
                         json::Field("delays", &C::delays, json::kOmitEmpty));
}

// Reads `path`; a missing file is an empty configuration. Fails with
// "devstack: read config: %w" or "devstack: decode config: %w".
Result<RegistryConfig> LoadConfig(const std::string& path);
// Writes `cfg` to `path` atomically (mode 0600). Fails with "devstack: write config: %w".
Error SaveConfig(const std::string& path, const RegistryConfig& cfg);

// Adds `device` to the file at `path`, replacing an entry with the same device ID, in one
// read-change-write (callers that edit the same file at once must serialise themselves).
Error AddDevice(const std::string& path, const DeviceEntry& device);

}  // namespace cobble::devstack

#endif  // COBBLE_DEVSTACK_REGISTRY_CONFIG_H_
