// The device's client of one account's registry: it exchanges a freshly signed device
// assertion (an ES256 JSON Web Token made with the machine key) for a short-lived access
// token, and calls the device service with it to get a there's endpoint (Connect) and to renew
// the relay certificate (RenewRelayCert). Every call is retried with jittered backoff on
// transient registry failures; a report that the device was revoked deletes the machine key,
// forgets the device and tells the owner once.
//
// Thread-safety: a Client may be used from any number of threads at once. Token refresh is
// single-flight: `refreshMu` is held across the whole exchange and is taken before `mu`, never
// after it. Tokens, assertions and keys never appear in logs or error texts.
#ifndef COBBLE_CLI_SDK_HERE_REGCLIENT_CLIENT_H_
#define COBBLE_CLI_SDK_HERE_REGCLIENT_CLIENT_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/time.h"
#include "cli-sdk/here/backoff/backoff.h"
#include "cli-sdk/here/platform/keystore.h"
#include "cli-sdk/here/regclient/errors.h"
#include "cobbleward/registry/v1/auth.pb.h"
#include "cobbleward/registry/v1/device.pb.h"
#include "contracts/lib/clock/clock.h"
#include "contracts/lib/secret/secret.h"
#include "platform-components/connect/connect.h"

namespace cobble::regclient {

// Wrapped with the quoted URL by ValidateBaseURL (and so by New) for a base URL it refuses.
inline const cobble::Error ErrBaseURL =
    cobble::Error::New("regclient: base URL must be https (http://localhost only in dev mode)");
// Returned unwrapped by AccessToken (and every call) when the account has no enrolled device,
// also after the device was found revoked.
inline const cobble::Error ErrNoDevice =
    cobble::Error::New("regclient: this account has no enrolled device");

// Carries one unary registry call: `procedure` is one of the paths of
// contracts/cobbleward/procedures.h, `headers` the request headers. Must behave like
// connect::Client::CallUnary (failures as connect::CallError). See Config::Unary.
using UnaryFunc = std::function<cobble::Error(
    const Context& ctx, std::string_view procedure, const google::protobuf::Message& request,
    google::protobuf::Message* response, const connect::Headers& headers)>;

struct Config {
  // The account's registry address as configured; required. Checked by ValidateBaseURL.
  std::string BaseURL{};
  // Development mode: allows plain http to localhost.
  bool Dev = false;
  // The enrolled device's identifier; empty means the account has no enrolled device.
  std::string DeviceID{};
  // Where the machine key is read and, after a revocation, deleted; required. Keys are named
  // by the normalised base URL.
  platform::KeyStorePtr Keys{};
  // The HTTP client of the Connect transport. Default: a fresh connect::HTTPClient (TLS 1.3
  // at least, HTTP/2 when offered, no proxy, no client-level timeout, connection reuse).
  std::shared_ptr<connect::HTTPClient> HTTPClient{};
  // Deadline of each single RPC attempt. Default: 10 seconds.
  Duration UnaryTimeout{};
  // Time source for tokens, assertions and retry waits; not owned, must outlive the Client.
  // Default: clock::RealClock().
  clock::Clock* Clock = nullptr;
  // Jitter source for retries. Default: empty, so backoff uses DefaultRand.
  backoff::Rand Rand{};
  // Default: a logger that discards everything.
  log::Logger Logger{};
  // Called once, on the thread that found it, after the device was found revoked and its key
  // deleted. When that happens during a token exchange the caller still holds `refreshMu`, so
  // the callback must not ask this Client for a token.
  std::function<void()> OnDeviceRevoked{};
  // Carries the registry calls in place of the Connect clients when set (a fake registry in
  // tests). Default: empty, meaning the Connect clients on HTTPClient and the base URL.
  UnaryFunc Unary{};
};

// The claim set of a device assertion, JSON keys "iss", "sub", "aud", "iat", "exp", "jti" in
// that order. Times are whole seconds since the Unix epoch.
struct Claims {
  std::string Iss;
  std::string Sub;
  std::string Aud;
  int64_t Iat = 0;
  int64_t Exp = 0;
  std::string Jti;
};

// Accepts "https://host[:port]" with an empty path or "/", and with dev set also
// "http://localhost[:port]" (the host written exactly so, lower case); no user information,
// query or fragment. Returns the scheme and host part in lower case without a trailing "/".
// Fails with ErrBaseURL wrapped as "<ErrBaseURL text>: <raw quoted>".
Result<std::string> ValidateBaseURL(std::string_view raw, bool dev);

// One RPC client per unary method of one registry service, on a shared HTTP client and base
// URL. Streaming methods (DeviceService.WatchTheres) are not offered.
class ServiceClient {
 public:
  // A Client for every unary procedure path of `service`
  // ("cobbleward.registry.v1.AuthService"), built at the first Call: telling unary from
  // streaming procedures reads the schemas' descriptors, which a run that never calls the
  // service should not pay for.
  ServiceClient(const std::shared_ptr<connect::HTTPClient>& http, const std::string& base,
                std::string_view service);
  // CallUnary of the procedure's client; a streaming procedure fails with "regclient: <path
  // quoted> is a streaming procedure; only unary calls are offered", one outside this service
  // with "regclient: no such procedure ...". Neither reaches the network.
  cobble::Error Call(const Context& ctx, std::string_view procedure,
                     const google::protobuf::Message& request, google::protobuf::Message* response,
                     const connect::Headers& headers) const;

 private:
  const std::map<std::string, connect::Client, std::less<>>& methods() const;

  const std::shared_ptr<connect::HTTPClient> http_;
  const std::string base_;
  const std::string service_;
  mutable std::once_flag built_;
  mutable std::map<std::string, connect::Client, std::less<>> methods_;  // set once, by methods()
};

class Client {
 public:
  // Validates BaseURL with Dev (its error unchanged), requires Keys ("regclient: Keys is
  // required"), fills the defaults and builds the auth, device and plugin service clients.
  // Makes no network call.
  static Result<std::unique_ptr<Client>> New(Config cfg);

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The current device identifier; empty after a revocation.
  std::string DeviceID();

  // A valid access token, exchanging a new device assertion when the cached one is older than
  // 12 minutes or past the registry's expiry. Blocks on ctx (and on a refresh another thread
  // has under way). Fails with ErrNoDevice, "regclient: machine key: %w" (keeping
  // platform::ErrNoMachineKey testable), an assertion signing error, a registry Error, or the
  // joined error of backoff::Retry.
  Result<std::string> AccessToken(const Context& ctx);

  // Forgets the cached token.
  void Invalidate();

  // Asks the registry for the endpoint of a there: sent as `there_id` when by_id is set,
  // otherwise as `there_name`. Blocks on ctx. Fails as AccessToken does, or with the call's
  // registry Error (or Retry's joined error).
  Result<registryv1::ConnectResponse> Connect(const Context& ctx, const std::string& there,
                                              bool by_id, const std::string& service,
                                              const std::string& node_public_key);

  // Asks the registry for a new relay certificate for `node_key` (the node public key text).
  // Blocks on ctx; fails as Connect does.
  Result<registryv1::RenewRelayCertResponse> RenewRelayCert(const Context& ctx,
                                                            const std::string& node_key);

  // The normalised base URL.
  const std::string& base() const { return base_; }

 private:
  using authedCall = std::function<cobble::Error(const Context&, const std::string& authorization)>;

  Client(Config cfg, std::string base);

  cobble::Error Call(const Context& ctx, std::string_view procedure,
                     const google::protobuf::Message& request, google::protobuf::Message* response,
                     const connect::Headers& headers) const;
  cobble::Error Exchange(const Context& ctx, const platform::Signer& signer,
                         const std::string& device_id,
                         registryv1::ExchangeDeviceAssertionResponse* response);
  cobble::Error retry(const Context& ctx, const std::function<cobble::Error(const Context&)>& call);
  cobble::Error authed(const Context& ctx, const authedCall& call);
  bool checkRevoked(const cobble::Error& err);

  // Constant after construction.
  const Config cfg;
  const std::string base_;
  const ServiceClient auth;
  const ServiceClient device;
  const ServiceClient plugins;  // built for completeness; this program never calls it

  // Lock order: refreshMu before mu.
  Mutex refreshMu;  // held across a whole token refresh, exchange included
  Mutex mu;         // never held across a network call or a callback
  std::string deviceID GUARDED_BY(mu);
  secret::Value token GUARDED_BY(mu);  // empty: none
  Time issuedAt GUARDED_BY(mu);
  Time expires GUARDED_BY(mu);
};

}  // namespace cobble::regclient

#endif  // COBBLE_CLI_SDK_HERE_REGCLIENT_CLIENT_H_
