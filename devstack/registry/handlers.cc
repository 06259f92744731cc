// The three procedures of the registry and their binding to the Connect server.
#include <openssl/rand.h>

#include "base/format.h"
#include "cobbleward/registry/v1/errors.pb.h"
#include "contracts/cobbleward/procedures.h"
#include "devstack/registry/registry.h"
#include "platform-components/tunneladdr/nodekey.h"

namespace cobble::devstack {
namespace {

using connect::Code;

// Clock difference tolerated on assertion times. An assertion past its "exp" plus this never
// verifies again, so its jti is forgotten then.
constexpr Duration kLeeway = 30 * kSecond;
// How long the device may cache a Connect answer, as the registry states it.
constexpr Duration kEntryLifetime = kHour;

// Every rejected assertion, from a parse failure to a replayed jti, gets this one code and reason;
// only the message tells them apart.
Error AssertionInvalid(const Error& why) {
  return RegistryError(Code::kUnauthenticated, pb::REASON_ASSERTION_INVALID, why.Text());
}

Error InvalidRequest(std::string message) {
  return RegistryError(Code::kInvalidArgument, pb::REASON_INVALID_REQUEST, std::move(message));
}

Error Revoked() {
  return RegistryError(Code::kUnauthenticated, pb::REASON_DEVICE_REVOKED, "device revoked");
}

// A protobuf Timestamp holds whole seconds and the nanoseconds within that second as two fields,
// so both must be set.
void SetTimestamp(google::protobuf::Timestamp* ts, Time t) {
  ts->set_seconds(t.UnixSec());
  ts->set_nanos(t.Nanosecond());
}

// 8 random bytes become "conn-" and 16 hex digits, 21 characters in all.
std::string ConnectionID() {
  unsigned char raw[8];
  if (RAND_bytes(raw, sizeof raw) != 1) abort();  // no randomness: nothing here can be trusted
  std::string out = "conn-";
  for (unsigned char c : raw) out += Sprintf("%02x", static_cast<int>(c));
  return out;
}

}  // namespace

// Trades a signed assertion for an access token: find the device named by `iss`, check the
// signature with its enrolled key, then revocation, then the claims, and last use up the jti. The
// lock is taken twice, so the signature check between runs without it.
Result<pb::ExchangeDeviceAssertionResponse> Registry::ExchangeDeviceAssertion(
    const Call& call, const pb::ExchangeDeviceAssertionRequest& req) {
  // Runs before the request is looked at, so an error from Enter ends the call with no jti used
  // and no token made.
  RETURN_IF_ERROR(Enter(call.ctx, contracts::kAuthServiceExchangeDeviceAssertion));
  Result<DeviceAssertion> assertion = ParseDeviceAssertion(req.assertion());
  if (!assertion.ok()) return AssertionInvalid(assertion.err());
  const AssertionClaims& claims = assertion->claims;
  Time now = clock_->Now();
  Device device;
  ClaimRules rules;
  rules.leeway = kLeeway;
  Duration ttl;
  {
    MutexLock lock(mu_);
    auto it = settings_.devices.find(claims.iss);
    if (it == settings_.devices.end())
      return AssertionInvalid(Errorf("assertion: device %q is not enrolled", claims.iss));
    // Copies what the checks need, because settings_ may only be read under mu_ and the lock ends
    // with this block.
    device = it->second;
    rules.audiences = settings_.audiences;
    ttl = settings_.token_ttl;
  }
  // The signature first: only the device itself learns that it was revoked.
  if (Error err = VerifyES256(device.key_der, *assertion)) return AssertionInvalid(err);
  if (device.entry.revoked) return Revoked();
  if (Error err = CheckClaims(claims, rules, now)) return AssertionInvalid(err);

  pb::ExchangeDeviceAssertionResponse resp;
  Time expires = now.Add(ttl);
  // Held to the end, so looking up the jti and recording it are one step: of two simultaneous
  // calls with the same assertion, only one gets a token.
  MutexLock lock(mu_);
  // An assertion past exp + leeway fails CheckClaims, so its jti need not be kept.
  std::erase_if(seen_jti_, [&](const auto& entry) {
    // With exp 1000 and a leeway of 30 seconds the entry is kept through 1030 and dropped from
    // 1031 on.
    return entry.second + std::chrono::duration_cast<std::chrono::seconds>(kLeeway).count() <
           now.UnixSec();
  });
  // The issuer is part of the key, so two devices may use the same jti without blocking each
  // other.
  std::string jti_key = claims.iss + "\n" + claims.jti;
  // emplace leaves an existing entry alone and reports false, which marks a replay. Coming after
  // the signature and claim checks, it records no jti for an assertion that they refused.
  if (!seen_jti_.emplace(jti_key, claims.exp).second)
    return AssertionInvalid(Error::New("assertion: jti already used"));
  resp.set_access_token(NewToken(device.entry.device_id, expires));
  SetTimestamp(resp.mutable_expires_at(), expires);
  return resp;
}

// Resolves a bearer token to its device. The token yields only a device ID, which is looked up in
// the current settings, so removing or revoking a device also stops tokens it already holds.
// Returns a copy that the caller may use after the lock is released.
Result<Registry::Device> Registry::Authorise(const Call& call) {
  constexpr std::string_view kBearer = "Bearer ";
  if (!call.authorization.starts_with(kBearer))
    return RegistryError(Code::kUnauthenticated, 0, "missing bearer token");
  std::string token = call.authorization.substr(kBearer.size());
  Time now = clock_->Now();
  MutexLock lock(mu_);
  auto it = tokens_.find(token);
  if (it == tokens_.end()) return RegistryError(Code::kUnauthenticated, 0, "unknown access token");
  auto dev = settings_.devices.find(it->second.device_id);
  if (dev == settings_.devices.end())
    return RegistryError(Code::kUnauthenticated, 0, "device no longer enrolled");
  if (dev->second.entry.revoked) return Revoked();
  // A token is already expired at the exact instant `expires`. It is erased here, so a second try
  // with it is answered as an unknown token, without the expired reason.
  if (!now.Before(it->second.expires)) {
    tokens_.erase(it);
    return RegistryError(Code::kUnauthenticated, pb::REASON_TOKEN_EXPIRED, "access token expired");
  }
  return dev->second;
}

// Picks by ID when the request carries one, otherwise by name. A there of another organisation
// gives the same not-found answer as one that does not exist, so its existence is not revealed.
Result<Registry::There> Registry::FindThere(const Device& device, const pb::ConnectRequest& req) {
  MutexLock lock(mu_);
  // Points into settings_ and is valid only while mu_ is held; the return copies the entry before
  // the lock goes.
  const There* found = nullptr;
  for (const auto& [name, there] : settings_.theres) {
    bool match = req.has_there_id() ? there.entry.id == req.there_id()
                                    : there.entry.name == req.there_name();
    if (match && (there.entry.org_id.empty() || there.entry.org_id == device.entry.org_id)) {
      found = &there;
      break;
    }
  }
  std::string wanted = req.has_there_id() ? req.there_id() : req.there_name();
  if (found == nullptr)
    return RegistryError(Code::kNotFound, pb::REASON_THERE_UNKNOWN,
                         Sprintf("there %q is unknown", wanted));
  return *found;
}

// Answers where a there can be reached and what the device may use on it. The checks run in a
// fixed order: token, request fields, visibility, permission, then offline, so a device without
// permission is told that and not whether the there is up.
Result<pb::ConnectResponse> Registry::Connect(const Call& call, const pb::ConnectRequest& req) {
  RETURN_IF_ERROR(Enter(call.ctx, contracts::kDeviceServiceConnect));
  ASSIGN_OR_RETURN(Device device, Authorise(call));
  if (req.there_case() == pb::ConnectRequest::THERE_NOT_SET ||
      (req.has_there_name() && req.there_name().empty()))
    return InvalidRequest("no there named");
  if (!tunneladdr::ParsePublicKey(req.node_public_key()).ok())
    return InvalidRequest("node_public_key is not a node public key");
  ASSIGN_OR_RETURN(There there, FindThere(device, req));
  const std::vector<std::string>* services = &there.entry.services;
  // The device's list replaces the there's list and is not merged with it: {"box": []} denies
  // "box" even if the there offers "ssh". Both lists belong to local copies, so the pointer needs
  // no lock.
  if (auto it = device.entry.services.find(there.entry.name); it != device.entry.services.end())
    services = &it->second;
  if (services->empty())
    return RegistryError(Code::kPermissionDenied, pb::REASON_RULE_DENIED,
                         Sprintf("this device may not use there %q", there.entry.name));
  if (there.entry.offline)
    return RegistryError(Code::kUnavailable, pb::REASON_THERE_OFFLINE,
                         Sprintf("there %q is offline", there.entry.name));
  pb::ConnectResponse resp;
  resp.set_address(there.address);
  resp.set_there_node_key(there.entry.node_key);
  resp.set_relay_region(there.entry.relay_region);
  resp.set_rules_version(1);
  resp.set_connection_id(ConnectionID());
  resp.set_ssh_host_key(there.entry.ssh_host_key);
  for (const std::string& s : *services) resp.add_services(s);
  SetTimestamp(resp.mutable_entry_expires_at(), clock_->Now().Add(kEntryLifetime));
  logger_.Info("connect", {{"there", there.entry.name}, {"conn_id", resp.connection_id()}});
  return resp;
}

// Issues a relay certificate for the calling device. Device ID, organisation and machine key come
// from its enrolment; only the node key, a public key despite the field's name, is taken from the
// request.
Result<pb::RenewRelayCertResponse> Registry::RenewRelayCert(const Call& call,
                                                            const pb::RenewRelayCertRequest& req) {
  RETURN_IF_ERROR(Enter(call.ctx, contracts::kDeviceServiceRenewRelayCert));
  ASSIGN_OR_RETURN(Device device, Authorise(call));
  if (!tunneladdr::ParsePublicKey(req.node_key()).ok())
    return InvalidRequest("node_key is not a node public key");
  Duration validity;
  {
    // Only the validity is read under the lock; issuing the certificate happens after it is
    // released.
    MutexLock lock(mu_);
    validity = settings_.cert_validity;
  }
  Result<IssuedCert> cert =
      ca_->IssueRelayCert(device.entry.device_id, device.entry.org_id, req.node_key(),
                          device.key_der, clock_->Now(), validity);
  if (!cert.ok()) return RegistryError(Code::kInternal, pb::REASON_INTERNAL, cert.err().Text());
  pb::RenewRelayCertResponse resp;
  resp.set_relay_cert_pem(cert->pem);
  SetTimestamp(resp.mutable_not_after(), cert->not_after);
  return resp;
}

// The handlers capture `this`, so the registry must outlive the server's last running call.
void Registry::Register(connectserver::Server& server) {
  using connectserver::RequestInfo;
  // Captures nothing and is copied into each handler; the Authorization header is the only header
  // passed on to the procedures.
  auto call_of = [](const Context& ctx, const RequestInfo& info) {
    return Call{.ctx = ctx, .authorization = info.Header("Authorization")};
  };
  server.Handle<pb::ExchangeDeviceAssertionRequest, pb::ExchangeDeviceAssertionResponse>(
      std::string(contracts::kAuthServiceExchangeDeviceAssertion),
      [this, call_of](const Context& ctx, const pb::ExchangeDeviceAssertionRequest& req,
                      pb::ExchangeDeviceAssertionResponse* resp, const RequestInfo& info) {
        Result<pb::ExchangeDeviceAssertionResponse> r =
            ExchangeDeviceAssertion(call_of(ctx, info), req);
        // `resp` is filled on success only; a failure reaches the server through the returned
        // error alone.
        if (r.ok()) *resp = std::move(r).value();
        return r.err();
      });
  server.Handle<pb::ConnectRequest, pb::ConnectResponse>(
      std::string(contracts::kDeviceServiceConnect),
      [this, call_of](const Context& ctx, const pb::ConnectRequest& req, pb::ConnectResponse* resp,
                      const RequestInfo& info) {
        Result<pb::ConnectResponse> r = Connect(call_of(ctx, info), req);
        if (r.ok()) *resp = std::move(r).value();
        return r.err();
      });
  server.Handle<pb::RenewRelayCertRequest, pb::RenewRelayCertResponse>(
      std::string(contracts::kDeviceServiceRenewRelayCert),
      [this, call_of](const Context& ctx, const pb::RenewRelayCertRequest& req,
                      pb::RenewRelayCertResponse* resp, const RequestInfo& info) {
        Result<pb::RenewRelayCertResponse> r = RenewRelayCert(call_of(ctx, info), req);
        if (r.ok()) *resp = std::move(r).value();
        return r.err();
      });
}

}  // namespace cobble::devstack
