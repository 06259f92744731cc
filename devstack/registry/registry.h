// The devstack registry: the three registry procedures a device calls, answered from a
// configuration of enrolled devices and theres (config.h), with knobs that make calls fail,
// wait or find the device revoked.
//
//   ExchangeDeviceAssertion  verifies the ES256 assertion against the device's enrolled
//                            machine key (signature, iss = sub, aud, iat/exp window, jti never
//                            seen before) and returns a random opaque access token
//   Connect                  needs "Authorization: Bearer <token>"; returns the there's tunnel
//                            address, node key, services for this device, a connection ID
//   RenewRelayCert           needs the token; issues a relay certificate from the CA for the
//                            node key the request names, certifying the device's enrolled
//                            machine public key, valid for the configured validity
//
// Failures are RegistryError values (a Connect code and, as the registry's error detail, a
// reason): an assertion that does not verify is unauthenticated / REASON_ASSERTION_INVALID; a
// revoked device unauthenticated / REASON_DEVICE_REVOKED (on every procedure, also with a
// token issued before the revocation); an expired token unauthenticated /
// REASON_TOKEN_EXPIRED; a missing or unknown token unauthenticated without a reason; an unknown
// there not_found / REASON_THERE_UNKNOWN; a there the device has no services on
// permission_denied / REASON_RULE_DENIED; an offline there unavailable /
// REASON_THERE_OFFLINE; a malformed request invalid_argument / REASON_INVALID_REQUEST.
//
// Thread-safety: every method may be called from any thread. Delayed calls wait without the
// lock and end early, with unavailable, when Shutdown is called.
#ifndef COBBLE_DEVSTACK_REGISTRY_REGISTRY_H_
#define COBBLE_DEVSTACK_REGISTRY_REGISTRY_H_

#include <sys/stat.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/time.h"
#include "cobbleward/registry/v1/auth.pb.h"
#include "cobbleward/registry/v1/device.pb.h"
#include "contracts/lib/clock/clock.h"
#include "devstack/connectserver/connectserver.h"
#include "devstack/registry/assertion.h"
#include "devstack/registry/ca.h"
#include "devstack/registry/config.h"
#include "platform-components/connect/connect.h"

namespace cobble::devstack {

namespace pb = ::cobbleward::registry::v1;

// A registry failure as the server sends it: a connect::CallError with `code`, `message` and,
// when `reason` is non-zero or a retry delay or detail is given, one
// "cobbleward.registry.v1.ErrorDetail".
Error RegistryError(connect::Code code, int reason, std::string message,
                    Duration retry_after = Duration::zero(), std::string detail = "");

// Parses a code name ("unavailable") or decimal number (1..16). Fails with
// "devstack: unknown code %q".
Result<connect::Code> ParseCode(std::string_view text);
// Parses a Reason name ("REASON_THERE_OFFLINE", "there_offline") or a decimal number; "" is 0.
// Fails with "devstack: unknown reason %q".
Result<int> ParseReason(std::string_view text);

// What a handler knows about the call besides its message.
struct Call {
  Context ctx{};                // ends when the caller gives up; a delayed call then ends early
  std::string authorization{};  // the "Authorization" header, "" when absent
};

// A fault injected into one procedure: the next `times` calls (0: every call until cleared)
// fail with it.
struct Fault {
  connect::Code code = connect::Code::kUnavailable;
  int reason = 0;
  Duration retry_after{};
  std::string message = "injected fault";
  std::string detail{};
  int times = 1;
};

class Registry {
 public:
  struct Options {
    std::shared_ptr<const CA> ca;          // required
    RegistryConfig config;                 // the initial configuration
    std::string config_path{};             // when set, reread before a call once it changed
    std::vector<std::string> audiences{};  // accepted "aud" values besides config.audiences
    clock::Clock* clock = nullptr;         // default: the real clock; must outlive the Registry
    log::Logger logger;                    // default: discards everything
  };

  // Fails when `ca` is missing or the configuration does not validate (ApplyConfig). With
  // `config_path`, the file's content (once it exists) replaces `config`.
  static Result<std::unique_ptr<Registry>> New(Options opts);
  ~Registry();

  // Replaces devices, theres, faults and delays (fault counts start again); issued tokens and
  // seen jtis are kept. Fails with "devstack: config: ..." on a bad duration, code, reason,
  // public key or node key, and then changes nothing.
  Error ApplyConfig(const RegistryConfig& cfg);

  // Knobs. `procedure` is a full path or a method name.
  void InjectFault(std::string_view procedure, Fault fault);
  void ClearFaults();
  void SetDelay(std::string_view procedure, Duration delay);  // 0 removes it
  // Marks the device revoked; false when it is not enrolled.
  bool Revoke(std::string_view device_id);
  // How many calls of the procedure arrived (faulted and delayed ones included).
  int Calls(std::string_view procedure);
  // Ends every delayed call, now and later, at once with unavailable.
  void Shutdown();

  // Serves the three procedures on `server`, in the codec each request uses. The handlers
  // refer to this Registry: stop the server before destroying it.
  void Register(connectserver::Server& server);

  Result<pb::ExchangeDeviceAssertionResponse> ExchangeDeviceAssertion(
      const Call& call, const pb::ExchangeDeviceAssertionRequest& req);
  Result<pb::ConnectResponse> Connect(const Call& call, const pb::ConnectRequest& req);
  Result<pb::RenewRelayCertResponse> RenewRelayCert(const Call& call,
                                                    const pb::RenewRelayCertRequest& req);

 private:
  struct Device {
    DeviceEntry entry;
    std::string key_der{};
  };
  struct There {
    ThereEntry entry;
    std::string address{};  // the tunnel address text returned
  };
  struct Settings {
    Duration token_ttl = 15 * kMinute;
    Duration cert_validity = kHour;
    std::vector<std::string> audiences{};
    std::map<std::string, Device> devices{};
    std::map<std::string, There> theres{};
    std::map<std::string, std::vector<Fault>> faults{};
    std::map<std::string, Duration> delays{};
  };
  struct Token {
    std::string device_id{};
    Time expires;
  };

  explicit Registry(Options opts);
  static Result<Settings> Compile(const RegistryConfig& cfg,
                                  const std::vector<std::string>& extra_audiences);
  // Loads the configuration file again when it changed since the last load.
  void MaybeReload() EXCLUDES(reload_mu_, mu_);
  // Counts the call, applies its delay and returns its injected fault, if any.
  Error Enter(const Context& ctx, std::string_view procedure);
  // The enrolled, unrevoked device behind the bearer token.
  Result<Device> Authorise(const Call& call);
  Result<There> FindThere(const Device& device, const pb::ConnectRequest& req);
  std::string NewToken(const std::string& device_id, Time expires) REQUIRES(mu_);

  // Constant after construction.
  const std::shared_ptr<const CA> ca_;
  const std::string config_path_;
  const std::vector<std::string> audiences_;
  clock::Clock* const clock_;
  const log::Logger logger_;
  Context stop_ctx_{};
  CancelFunc stop_;

  // One reload at a time, the whole of it: a caller that finds the file unchanged may then rely
  // on the settings being the file's, even while another caller is the one loading it.
  // Lock order: reload_mu_, then mu_.
  Mutex reload_mu_ ACQUIRED_BEFORE(mu_);
  struct ::stat config_stat_ GUARDED_BY(reload_mu_) {};

  Mutex mu_;
  Settings settings_ GUARDED_BY(mu_);
  std::map<std::string, Token> tokens_ GUARDED_BY(mu_);
  std::map<std::string, int64_t> seen_jti_ GUARDED_BY(mu_);  // jti -> exp (Unix seconds)
  std::map<std::string, int> calls_ GUARDED_BY(mu_);
};

}  // namespace cobble::devstack

#endif  // COBBLE_DEVSTACK_REGISTRY_REGISTRY_H_
