// The account state file, "account.json" in an account directory: the enrolment fields the
// desktop app writes, the relay certificate, and the cache of there endpoints that lets a later
// run open a tunnel without asking the registry first.
//
// The file is shared with the desktop app. Every rewrite is a whole-file read, change and
// replace by rename, so a reader never sees a half-written file; keys this program does not
// know are not kept across a rewrite. Nothing of the file is kept in memory between
// operations.
//
// Thread-safety: the plain functions are pure; a stateFile may be used from any thread (see
// its own comment for the lock).
#ifndef COBBLE_CLI_SDK_HERE_STATE_H_
#define COBBLE_CLI_SDK_HERE_STATE_H_

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/time.h"
#include "cli-sdk/here/session/endpoint.h"
#include "contracts/lib/clock/clock.h"
#include "contracts/lib/secret/secret.h"

namespace cobble::here {

inline constexpr char kAccountFile[] = "account.json";

// How long a remembered endpoint may be used when no unexpired relay certificate is known.
inline constexpr Duration kEndpointLifetime = 7 * 24 * kHour;

// One cached endpoint, as stored in the file. Address is a credential held as plain text only
// so that it can be written: never log or print a savedEndpoint.
struct savedEndpoint {
  std::string ID{};  // never set by this program, carried over
  std::string Address{};
  std::string ThereNodeKey{};
  std::string ConnectionID{};
  std::string SSHHostKey{};
  std::vector<std::string> Services{};
  int RelayRegion = 0;
  bool Online = false;  // never set by this program, carried over
  Time LastSeen{};      // never set by this program, carried over
  Time ExpiresAt{};     // until when the entry may be used (strictly before)

  bool operator==(const savedEndpoint&) const = default;
};

constexpr auto JSONFields(const savedEndpoint*) {
  using S = savedEndpoint;
  return std::make_tuple(
      json::Field("id", &S::ID, json::kOmitEmpty), json::Field("address", &S::Address),
      json::Field("there_node_key", &S::ThereNodeKey),
      json::Field("connection_id", &S::ConnectionID, json::kOmitEmpty),
      json::Field("ssh_host_key", &S::SSHHostKey, json::kOmitEmpty),
      json::Field("services", &S::Services),
      json::Field("relay_region", &S::RelayRegion, json::kOmitEmpty),
      json::Field("online", &S::Online, json::kOmitEmpty), json::Field("last_seen", &S::LastSeen),
      json::Field("expires_at", &S::ExpiresAt));
}

// The whole file. NodeKey is the device's node private key text: a credential, never logged.
struct accountState {
  std::string BaseURL{};
  std::string DeviceID{};  // empty: not enrolled
  std::string NodeKey{};   // empty: none
  std::string RelayCertPEM{};
  Time RelayCertNotAfter{};
  std::map<std::string, savedEndpoint> Theres{};  // there name -> endpoint

  bool operator==(const accountState&) const = default;
};

constexpr auto JSONFields(const accountState*) {
  using A = accountState;
  return std::make_tuple(json::Field("base_url", &A::BaseURL),
                         json::Field("device_id", &A::DeviceID),
                         json::Field("node_key", &A::NodeKey),
                         json::Field("relay_cert_pem", &A::RelayCertPEM, json::kOmitEmpty),
                         json::Field("relay_cert_not_after", &A::RelayCertNotAfter),
                         json::Field("theres", &A::Theres, json::kOmitEmpty));
}

// The endpoint's six registry fields; ID, Online, LastSeen and ExpiresAt are left empty.
savedEndpoint savedOf(const session::Endpoint& endpoint);
// The Endpoint held by a cache entry (the same six fields).
session::Endpoint endpointOf(const savedEndpoint& saved);

// False exactly when the address names another node key than `there_node_key`; true otherwise,
// also when the address does not parse (that is for the tunnel to find out).
bool pinned(const secret::Value& address, const std::string& there_node_key);

// The port a service text asks for: "ssh" 22, "openurl" 7444, "tcp:" and decimal digits only
// with a value up to 65535 that port; nullopt for anything else (a range, a sign, no digits).
std::optional<uint16_t> portOfService(std::string_view service);

// The account state file of one account directory, and the one lock that serialises its
// rewrites within this process. Every load-change-save goes through `mu_`: the endpoint cache
// (rememberEndpoint, forgetEndpoint), the relay certificate manager's save function
// (saveRelayCert) and removal (remove). So a renewed certificate and a remembered endpoint
// written at the same moment both survive. Other processes are not coordinated with: the last
// complete rename wins.
//
// Lock order: `mu_` is a leaf. It may be taken while the caller holds the account mutex or the
// relay certificate manager's renewal lock (saveRelayCert runs under it), and nothing is called
// out while it is held except Update's `change`. The CertNotAfter hook is always called without
// `mu_` held, so it may take the account mutex and the manager's locks.
class stateFile {
 public:
  struct Config {
    // The account directory; required.
    std::string Dir{};
    // The current relay certificate's expiry, zero when there is no certificate manager or it
    // holds no certificate. Empty: always zero.
    std::function<Time()> CertNotAfter{};
    // Default: the real clock. Not owned; must outlive the stateFile.
    clock::Clock* Clock = nullptr;
    // Default: discards everything.
    log::Logger Logger{};
  };

  explicit stateFile(Config cfg);
  stateFile(const stateFile&) = delete;
  stateFile& operator=(const stateFile&) = delete;

  const std::string& Dir() const { return cfg_.Dir; }
  // Dir + "/account.json".
  std::string Path() const;

  // Reads and decodes the file; takes no lock. A missing file is an empty state. Errors:
  // "here: read account: %w" (read failed), "here: decode account: %w" (not decodable, an
  // empty or truncated file included).
  Result<accountState> load() const;

  // Replaces the file with `state` atomically; takes no lock. Makes the directory (0700, with
  // parents) and writes a temporary ".account-" file (0600) in it, flushed to stable storage,
  // then renames it over the file. On every failure the temporary file is gone and the old
  // file untouched. Temporaries of that naming older than a minute, left by a save that was
  // killed, are removed first. Errors: "here: account dir: %w", "here: write account: %w" (create, write,
  // flush or close), or the rename's PathError unchanged.
  Error save(const accountState& state) const;

  // Under the lock: load, let `change` edit the state, save. `change` returns false to leave
  // the file as it is. Returns the load or save error unchanged. `change` must not call back
  // into this object.
  Error Update(const std::function<bool(accountState&)>& change) EXCLUDES(mu_);

  // The relay certificate manager's load and save functions. loadRelayCertPEM returns "" when
  // the file cannot be read; saveRelayCert returns Update's error.
  std::string loadRelayCertPEM() const;
  Error saveRelayCert(const std::string& pem, Time not_after) EXCLUDES(mu_);

  // Removes the file under the lock; a missing file is not an error. Otherwise the PathError.
  Error remove() EXCLUDES(mu_);

  // Until when an endpoint remembered now may be used: the manager's certificate expiry when
  // it names one, else the state's relay_cert_not_after; that point if it lies after now, else
  // now + 7 days. Calls the CertNotAfter hook; must not be called with `mu_` held.
  Time endpointExpiry(const accountState& state) EXCLUDES(mu_);

  // Stores or refreshes the cache entry of `there`: the registry fields from `endpoint` (a zero
  // region keeps the stored one), a new expiry; ID, Online and LastSeen kept. Errors are logged
  // at warn level ("saving the there's endpoint failed"), not returned.
  void rememberEndpoint(const std::string& there, const session::Endpoint& endpoint) EXCLUDES(mu_);

  // Drops the cache entry of `there`. Writes nothing when the file cannot be read or has no
  // such entry; a failed save is logged at warn level ("dropping the there's endpoint failed").
  void forgetEndpoint(const std::string& there) EXCLUDES(mu_);

  // The cached endpoint for `there` when it is usable for `service`: the file reads, the entry
  // exists, now is strictly before its expiry, and its services cover the service's port.
  // Otherwise an empty Endpoint and false. Never writes: an unusable entry stays.
  std::pair<session::Endpoint, bool> savedEndpoint(const std::string& there,
                                                   std::string_view service) EXCLUDES(mu_);

 private:
  static Config WithDefaults(Config cfg);
  Time expiryFrom(const accountState& state, Time manager_not_after) const;

  // Constant after construction.
  const Config cfg_;

  Mutex mu_;  // serialises every load-change-save of the file; a leaf lock
};

}  // namespace cobble::here

#endif  // COBBLE_CLI_SDK_HERE_STATE_H_
