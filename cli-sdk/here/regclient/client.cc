/*
 * Talks to the registry on behalf of one device. It signs a short-lived ES256 assertion with the
 * machine key, exchanges it for an access token, caches the token and sends it as a Bearer header
 * with Connect and RenewRelayCert. Both run through authed, which gets the token, retries the call
 * and, after an unauthenticated reply, tries once more with a new token. The token, its times and
 * the device ID are shared under mu, while refreshMu admits one refresh at a time. A revocation
 * reply clears the token, asks for the key's deletion and forgets the device ID.
 */
#include "cli-sdk/here/regclient/client.h"

#include <google/protobuf/descriptor.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "contracts/cobbleward/procedures.h"

namespace cobble::regclient {

// Gives the claims their standard JWT names in the payload that signAssertion marshals and signs.
constexpr auto JSONFields(const Claims*) {
  return std::make_tuple(json::Field("iss", &Claims::Iss), json::Field("sub", &Claims::Sub),
                         json::Field("aud", &Claims::Aud), json::Field("iat", &Claims::Iat),
                         json::Field("exp", &Claims::Exp), json::Field("jti", &Claims::Jti));
}

namespace {

// A token is reused for at most this long after its exchange began, even when the registry
// lets it live longer, so that a revoked grant stops working soon.
constexpr Duration kTokenReuse = 12 * kMinute;
// The token's life when the registry gives no expiry.
constexpr Duration kTokenDefaultLife = 15 * kMinute;
// How long an assertion is valid after it was made.
constexpr int64_t kAssertionLifeSeconds = 60;
// Bounds a single attempt and not the whole retry loop. Client::New applies it when the configured
// timeout is zero or negative.
constexpr Duration kDefaultUnaryTimeout = 10 * kSecond;

constexpr std::string_view kAuthService = "cobbleward.registry.v1.AuthService";
constexpr std::string_view kDeviceService = "cobbleward.registry.v1.DeviceService";
constexpr std::string_view kPluginService = "cobbleward.registry.v1.PluginService";

// The header of every assertion, byte for byte.
constexpr std::string_view kAssertionHeader = R"({"alg":"ES256","typ":"JWT"})";

// Base64 with the URL alphabet and no "=" padding, as compact tokens require. The single byte "f"
// (0x66) gives indexes 25 and 32, so "Zg".
std::string Base64URL(std::string_view data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // The exact output length, 4n/3 rounded up: 1 byte gives 2 characters, 2 give 3, and a 64-byte
  // signature gives 86.
  out.reserve((data.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v =
        (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8) | uint8_t(data[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(v >> shift) & 63];
  }
  const size_t rest = data.size() - i;
  // One leftover byte fills two characters and two fill three; the missing low bits stay zero.
  if (rest > 0) {
    uint32_t v = uint8_t(data[i]) << 16;
    if (rest == 2) v |= uint8_t(data[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    if (rest == 2) out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

// Reports the oldest error queued on this thread, then empties the queue so that a later failure
// does not pick up a stale entry.
std::string OpenSSLError() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// 16 bytes from the system's cryptographic random source as 32 lower-case hex digits.
Result<std::string> NewJTI() {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    return cobble::Error::New("crypto/rand: " + OpenSSLError());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : raw) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// Returns the 32 raw digest bytes and not hex, which is the form handed to the signer.
Result<std::string> SHA256(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr) != 1) {
    return cobble::Error::New("sha256: " + OpenSSLError());
  }
  return std::string(reinterpret_cast<const char*>(digest), len);
}

// The DER ECDSA signature SEQUENCE { r, s } as the 64-byte r || s of the compact form.
Result<std::string> RawSignature(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // d2i_ECDSA_SIG moves p past what it parsed, so comparing p with the end of the input refuses
  // trailing bytes. Freeing a null signature is a no-op.
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  if (sig == nullptr || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    ECDSA_SIG_free(sig);
    ERR_clear_error();
    return cobble::Error::New("malformed DER ECDSA signature");
  }
  unsigned char out[64];
  // DER drops leading zero bytes while the compact form needs fixed widths, so a 31-byte r is
  // padded on the left to 32. BN_bn2binpad returns -1 when the integer needs more room than that.
  const bool fits = BN_bn2binpad(ECDSA_SIG_get0_r(sig), out, 32) == 32 &&
                    BN_bn2binpad(ECDSA_SIG_get0_s(sig), out + 32, 32) == 32;
  // The get0 pointers belong to sig, so it can be freed only after both integers are copied out.
  ECDSA_SIG_free(sig);
  if (!fits) return cobble::Error::New("ECDSA signature integer longer than 32 bytes");
  return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

// A compact ES256 token for `device_id` addressed to `audience`, issued at `now` (whole
// seconds, truncated) and valid for 60 seconds.
Result<std::string> signAssertion(const platform::Signer& signer, const std::string& device_id,
                                  const std::string& audience, Time now) {
  // The fixed header announces ES256, so another kind of key is refused before anything is signed.
  if (EVP_PKEY_base_id(signer.pkey()) != EVP_PKEY_EC) {
    return cobble::Error::New("regclient: machine key is not ECDSA");
  }
  ASSIGN_OR_RETURN(std::string jti, NewJTI());
  // The device is both issuer and subject. An assertion issued at second 1000 expires at 1060.
  const Claims claims{.Iss = device_id,
                      .Sub = device_id,
                      .Aud = audience,
                      .Iat = now.UnixSec(),
                      .Exp = now.UnixSec() + kAssertionLifeSeconds,
                      .Jti = std::move(jti)};
  // The signature covers these exact bytes, so the claims are marshalled once and the same text is
  // reused in the returned token.
  const std::string signing_text =
      Base64URL(kAssertionHeader) + "." + Base64URL(json::Marshal(claims));
  ASSIGN_OR_RETURN(std::string digest, SHA256(signing_text));
  Result<std::string> der = signer.Sign(digest);
  if (!der.ok()) return Errorf("regclient: sign assertion: %w", der.err());
  Result<std::string> raw = RawSignature(*der);
  if (!raw.ok()) return Errorf("regclient: signature encoding: %w", raw.err());
  return signing_text + "." + Base64URL(*raw);
}

// A scheme starts with a letter; digits, "+", "-" and "." may follow. The casts matter because the
// ctype functions are undefined for negative char values.
bool ValidScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  return true;
}

// `extra` widens the set for one caller: a bracketed IPv6 address may contain ":", a plain host
// name may not. An empty host passes here and is refused by SplitHostPort.
bool ValidHostChars(std::string_view host, std::string_view extra) {
  for (char c : host) {
    if (!std::isalnum(static_cast<unsigned char>(c)) &&
        std::string_view("-._~!$&'()*+,;=%").find(c) == std::string_view::npos &&
        extra.find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// True for an empty string, so an authority ending in a bare ":" counts as having an empty port.
bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Splits an authority without user information into host name and optional ":port"; false
// when it is malformed.
bool SplitHostPort(std::string_view authority, std::string_view& name) {
  std::string_view port;
  // Brackets keep the colons of an IPv6 address apart from the port's: "[::1]:8443" gives name
  // "::1" and port ":8443".
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    name = authority.substr(1, close - 1);
    if (!ValidHostChars(name, ":")) return false;
    port = authority.substr(close + 1);
  } else {
    // The last colon starts the port. "a:b:80" gives the name "a:b", which is then refused because
    // a plain name may not hold a colon.
    const size_t colon = authority.rfind(':');
    name = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon);
    if (!ValidHostChars(name, "")) return false;
  }
  if (port.empty()) return !name.empty();
  // port still has its leading colon here, so text straight after the bracket, as in "[::1]x", is
  // refused.
  return port[0] == ':' && AllDigits(port.substr(1)) && !name.empty();
}

// The scheme (lower case) and authority of an acceptable base URL; empty when not acceptable.
std::string NormalisedBaseURL(std::string_view raw, bool dev) {
  const size_t colon = raw.find(':');
  if (colon == std::string_view::npos || !ValidScheme(raw.substr(0, colon))) return "";
  std::string scheme(raw.substr(0, colon));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view rest = raw.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return "";
  rest.remove_prefix(2);
  // The authority runs to the first "/", "?" or "#", or to the end when there is none.
  const size_t end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, end);
  const std::string_view path = end == std::string_view::npos ? "" : rest.substr(end);
  if (!path.empty() && path != "/") return "";  // also refuses any query or fragment
  if (authority.find('@') != std::string_view::npos) return "";
  std::string_view name;
  if (!SplitHostPort(authority, name)) return "";
  // Plain http passes only in dev mode and only for the name "localhost"; any port is kept out of
  // this comparison.
  if (scheme != "https" && !(dev && scheme == "http" && name == "localhost")) return "";
  std::string out = scheme + "://";
  for (char c : authority) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "/pkg.Svc/Method" gives "pkg.Svc". The procedure must not be empty, since remove_prefix(1) is
// undefined on an empty view.
std::string_view ServiceOf(std::string_view procedure) {
  procedure.remove_prefix(1);
  return procedure.substr(0, procedure.find('/'));
}

// Whether the schema declares the procedure with a stream on either side. Such a method needs
// the Connect streaming protocol (enveloped messages), which a unary client does not speak: a
// server answers a unary request to it with 415. A method the linked schemas do not describe
// counts as unary.
bool IsStreaming(std::string_view procedure) {
  // Descriptor names use dots throughout: "/pkg.Svc/Method" is looked up as "pkg.Svc.Method".
  std::string name(procedure.substr(1));
  std::replace(name.begin(), name.end(), '/', '.');
  const google::protobuf::MethodDescriptor* method =
      google::protobuf::DescriptorPool::generated_pool()->FindMethodByName(name);
  return method != nullptr && (method->client_streaming() || method->server_streaming());
}

}  // namespace

Result<std::string> ValidateBaseURL(std::string_view raw, bool dev) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == ' ') {
      return Errorf("%w: %q", ErrBaseURL, raw);
    }
  }
  std::string base = NormalisedBaseURL(raw, dev);
  // An empty string is the helper's sign of refusal; here it becomes an error that wraps
  // ErrBaseURL, so callers can match it while the text quotes the input.
  if (base.empty()) return Errorf("%w: %q", ErrBaseURL, raw);
  return base;
}

ServiceClient::ServiceClient(const std::shared_ptr<connect::HTTPClient>& http,
                             const std::string& base, std::string_view service)
    : http_(http), base_(base), service_(service) {}

// Builds the map of unary clients on first use. call_once lets concurrent first calls build it a
// single time, and nothing here changes it afterwards, so Call reads it without a lock.
const std::map<std::string, connect::Client, std::less<>>& ServiceClient::methods() const {
  std::call_once(built_, [this] {
    for (std::string_view procedure : contracts::AllProcedures()) {
      if (ServiceOf(procedure) != service_ || IsStreaming(procedure)) continue;
      methods_.emplace(std::string(procedure), connect::Client(http_, base_, std::string(procedure),
                                                               connect::Codec::kProto));
    }
  });
  return methods_;
}

cobble::Error ServiceClient::Call(const Context& ctx, std::string_view procedure,
                                  const google::protobuf::Message& request,
                                  google::protobuf::Message* response,
                                  const connect::Headers& headers) const {
  const auto& all = methods();
  const auto it = all.find(procedure);
  // Streaming procedures were left out of the map, so a miss is examined again to tell an
  // unsupported procedure from an unknown one or one of another service.
  if (it == all.end()) {
    if (IsStreaming(procedure)) {
      return Errorf("regclient: %q is a streaming procedure; only unary calls are offered",
                    std::string(procedure));
    }
    return Errorf("regclient: no such procedure %q", std::string(procedure));
  }
  return it->second.CallUnary(ctx, request, response, headers);
}

// Validates the URL and the key store before building anything, then fills in defaults for the
// HTTP client, timeout and clock, so later code uses these without null checks.
Result<std::unique_ptr<Client>> Client::New(Config cfg) {
  ASSIGN_OR_RETURN(std::string base, ValidateBaseURL(cfg.BaseURL, cfg.Dev));
  if (cfg.Keys == nullptr) return cobble::Error::New("regclient: Keys is required");
  if (cfg.HTTPClient == nullptr) cfg.HTTPClient = std::make_shared<connect::HTTPClient>();
  if (cfg.UnaryTimeout <= Duration::zero()) cfg.UnaryTimeout = kDefaultUnaryTimeout;
  if (cfg.Clock == nullptr) cfg.Clock = &clock::RealClock();
  return std::unique_ptr<Client>(new Client(std::move(cfg), std::move(base)));
}

// The initialisers read cfg and base_ because the parameters have been moved from. Members are
// initialised in declaration order, so those two must stay declared ahead of the service clients
// and deviceID.
Client::Client(Config config, std::string base)
    : cfg(std::move(config)),
      base_(std::move(base)),
      auth(cfg.HTTPClient, base_, kAuthService),
      device(cfg.HTTPClient, base_, kDeviceService),
      plugins(cfg.HTTPClient, base_, kPluginService),
      deviceID(cfg.DeviceID) {}

// Returns a copy taken under the lock, because checkRevoked may clear the field from another
// thread.
std::string Client::DeviceID() {
  MutexLock lock(mu);
  return deviceID;
}

// Makes the next AccessToken run an exchange. It takes mu itself, so callers must not hold it.
void Client::Invalidate() {
  MutexLock lock(mu);
  token = secret::Value();
  issuedAt = Time();
  expires = Time();
}

cobble::Error Client::Call(const Context& ctx, std::string_view procedure,
                           const google::protobuf::Message& request,
                           google::protobuf::Message* response,
                           const connect::Headers& headers) const {
  // A configured Unary function replaces the transport entirely, before any service is chosen.
  if (cfg.Unary) return cfg.Unary(ctx, procedure, request, response, headers);
  const std::string_view service = ServiceOf(procedure);
  if (service == kAuthService) return auth.Call(ctx, procedure, request, response, headers);
  if (service == kPluginService) return plugins.Call(ctx, procedure, request, response, headers);
  // Other services land here too; the device client has no entry for their procedures and answers
  // with an error.
  return device.Call(ctx, procedure, request, response, headers);
}

// Runs `call` under the default backoff policy. The error goes through FromConnect first, so
// IsRetryable judges the converted form.
cobble::Error Client::retry(const Context& ctx,
                            const std::function<cobble::Error(const Context&)>& call) {
  return backoff::Retry(ctx, *cfg.Clock, backoff::DefaultPolicy, cfg.Rand, IsRetryable,
                        [&](const Context& outer) {
                          // Each attempt gets its own timeout inside the caller's context, so one
                          // hung attempt does not use up the time of the next.
                          auto [attempt, cancel] = WithTimeout(outer, cfg.UnaryTimeout);
                          cobble::Error err = FromConnect(call(attempt));
                          cancel();
                          return err;
                        });
}

// Goes through Call and not authed: this request is what obtains a token, so asking for one first
// would lead back into AccessToken.
cobble::Error Client::Exchange(const Context& ctx, const platform::Signer& signer,
                               const std::string& device_id,
                               registryv1::ExchangeDeviceAssertionResponse* response) {
  return retry(ctx, [&](const Context& attempt) -> cobble::Error {
    // Signed inside the retry loop, so each attempt carries a new jti and issue time. One
    // assertion shared by all attempts could pass its 60 seconds during the backoff.
    Result<std::string> assertion = signAssertion(signer, device_id, base_, cfg.Clock->Now());
    if (!assertion.ok()) return assertion.err();
    registryv1::ExchangeDeviceAssertionRequest request;
    request.set_assertion(*assertion);
    response->Clear();
    return Call(attempt, contracts::kAuthServiceExchangeDeviceAssertion, request, response, {});
  });
}

Result<std::string> Client::AccessToken(const Context& ctx) {
  // Held through the exchange, so concurrent callers wait and then find the new token in the
  // cache. mu is taken only for short steps, which keeps DeviceID and Invalidate from waiting on
  // the network. The order is refreshMu, then mu.
  MutexLock refresh(refreshMu);
  Time now;
  std::string device_id;
  {
    MutexLock lock(mu);
    now = cfg.Clock->Now();
    // The earlier limit wins: a token the registry grants for 60 minutes is reused for under 12,
    // one granted for 5 minutes for under 5.
    if (!token.IsZero() && now.Before(issuedAt.Add(kTokenReuse)) && now.Before(expires)) {
      return token.Reveal();
    }
    device_id = deviceID;
  }
  // Also the outcome after a revocation, since checkRevoked empties the device ID.
  if (device_id.empty()) return ErrNoDevice;
  Result<platform::SignerPtr> signer = cfg.Keys->MachineKey(base_);
  if (!signer.ok()) return Errorf("regclient: machine key: %w", signer.err());
  registryv1::ExchangeDeviceAssertionResponse response;
  if (cobble::Error err = Exchange(ctx, **signer, device_id, &response)) {
    // The result is ignored because the error is returned either way; the call matters for its
    // cleanup.
    checkRevoked(err);
    return err;
  }
  MutexLock lock(mu);
  token = secret::Value(response.access_token());
  // now was read before the exchange, so the time the exchange took counts against the token's
  // reuse.
  issuedAt = now;
  expires = now.Add(kTokenDefaultLife);
  if (response.has_expires_at()) {
    expires = Time::Unix(response.expires_at().seconds(), response.expires_at().nanos());
  }
  return token.Reveal();
}

// Acts only on the device-revoked reason and returns true when it did. The token goes first; a
// failed key deletion is logged and does not stop the rest, so the device ID is cleared in any
// case.
bool Client::checkRevoked(const cobble::Error& err) {
  if (ReasonOf(err) != registryv1::REASON_DEVICE_REVOKED) return false;
  Invalidate();
  if (cobble::Error del = cfg.Keys->Delete(base_)) {
    cfg.Logger.Error("wiping machine key after revocation failed", {{"err", del}});
  }
  {
    MutexLock lock(mu);
    deviceID.clear();
  }
  // Runs without mu, so the callback may call DeviceID. When reached from AccessToken, refreshMu
  // is still held, so the callback must not wait for a new token.
  if (cfg.OnDeviceRevoked) cfg.OnDeviceRevoked();
  return true;
}

// Makes at most two passes. If pass 0 ends unauthenticated, the token is dropped and pass 1
// fetches another; whatever pass 1 returns is final.
cobble::Error Client::authed(const Context& ctx, const authedCall& call) {
  for (int pass = 0;; ++pass) {
    Result<std::string> access = AccessToken(ctx);
    // AccessToken has already handled a revocation found during its exchange, so its error is
    // passed on as it is.
    if (!access.ok()) return access.err();
    const std::string authorization = "Bearer " + *access;
    cobble::Error err =
        retry(ctx, [&](const Context& attempt) { return call(attempt, authorization); });
    if (err.ok()) return err;
    // checkRevoked comes first so that its cleanup runs on either pass, whatever the error's code.
    if (checkRevoked(err) || CodeOf(err) != connect::Code::kUnauthenticated || pass > 0) {
      return err;
    }
    // Without this, AccessToken could hand the refused token straight back from the cache.
    Invalidate();
  }
}

namespace {

// The header map of an authorised request: exactly the one "Authorization" entry.
connect::Headers authReq(const std::string& authorization) {
  return {{"Authorization", authorization}};
}

}  // namespace

Result<registryv1::ConnectResponse> Client::Connect(const Context& ctx, const std::string& there,
                                                    bool by_id, const std::string& service,
                                                    const std::string& node_public_key) {
  registryv1::ConnectRequest request;
  // The caller says whether `there` is an ID or a name; just one of the two request fields is set.
  if (by_id) {
    request.set_there_id(there);
  } else {
    request.set_there_name(there);
  }
  request.set_service(service);
  request.set_node_public_key(node_public_key);
  registryv1::ConnectResponse response;
  RETURN_IF_ERROR(authed(ctx, [&](const Context& attempt, const std::string& authorization) {
    // Retries and the second pass reuse this object, so it is emptied before each attempt.
    response.Clear();
    return Call(attempt, contracts::kDeviceServiceConnect, request, &response,
                authReq(authorization));
  }));
  return response;
}

Result<registryv1::RenewRelayCertResponse> Client::RenewRelayCert(const Context& ctx,
                                                                  const std::string& node_key) {
  registryv1::RenewRelayCertRequest request;
  request.set_node_key(node_key);
  registryv1::RenewRelayCertResponse response;
  // Takes the same route as Connect, so token refresh, retries and revocation handling apply here
  // as well.
  RETURN_IF_ERROR(authed(ctx, [&](const Context& attempt, const std::string& authorization) {
    response.Clear();
    return Call(attempt, contracts::kDeviceServiceRenewRelayCert, request, &response,
                authReq(authorization));
  }));
  return response;
}

}  // namespace cobble::regclient
