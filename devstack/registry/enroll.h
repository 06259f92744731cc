// Enrols a device the way the desktop app would, so that cobble-ssh finds a signed-in account
// in an app state directory:
//
//   <app>/keys/<32 hex>.key                  the machine key, made with FileKeyStore::Create
//                                            under the normalised base URL
//   <app>/desktop.json                       the account list: the base URL added to "accounts"
//                                            (once) and made "active"
//   <app>/accounts/<16 hex>/account.json     "base_url", "device_id", "node_key" (a new node
//                                            private key), "relay_cert_not_after" (zero time);
//                                            the 16 hex digits are the first 8 bytes of
//                                            SHA-256 of the normalised base URL
//
// and, when a registry state directory is given, adds the device with its machine public key
// to that registry's "registry.json" (which a running registry rereads).
//
// Thread-safety: not for concurrent use on the same directories.
#ifndef COBBLE_DEVSTACK_REGISTRY_ENROLL_H_
#define COBBLE_DEVSTACK_REGISTRY_ENROLL_H_

#include <map>
#include <string>
#include <vector>

#include "base/error.h"

namespace cobble::devstack {

struct EnrollOptions {
  std::string app_state_dir{};       // required
  std::string base_url{};            // required, "http://localhost:PORT" or "https://host[:port]"
  std::string device_id{};           // required
  std::string org_id{};              // default "org-dev"
  std::string registry_state_dir{};  // when set, the device is added to its "registry.json"
  std::map<std::string, std::vector<std::string>> services{};  // per-there overrides
  bool make_active = true;  // set "active" in desktop.json to this account
};

struct Enrolment {
  std::string base_url{};         // normalised
  std::string account_dir{};      // <app>/accounts/<16 hex>
  std::string node_public_key{};  // "nodekey:..."
  std::string machine_public_key_pem{};
};

// The base URL as the client normalises it: scheme and host in lower case, a trailing "/"
// dropped. Fails with "devstack: base URL %q: ..." for a URL with a path, query, fragment or
// user information, or a scheme other than http and https.
Result<std::string> NormaliseBaseURL(std::string_view raw);

// "accounts/<16 hex>" relative to the app state directory, for a normalised base URL.
std::string AccountDirName(std::string_view normalised_base_url);

// Enrols as described above. An existing machine key for the account is replaced (a fresh
// enrolment is a fresh device) and "account.json" is rewritten, dropping cached endpoints.
// Fails with "devstack: enroll: %w" on any file or key error.
Result<Enrolment> Enroll(const EnrollOptions& opts);

}  // namespace cobble::devstack

#endif  // COBBLE_DEVSTACK_REGISTRY_ENROLL_H_
