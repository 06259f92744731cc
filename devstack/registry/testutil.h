// Test helpers: device assertions signed the way a device signs them, the registry error
// carried by a failed call, and a device enrolled at a registry server on loopback.
#ifndef COBBLE_DEVSTACK_REGISTRY_TESTUTIL_H_
#define COBBLE_DEVSTACK_REGISTRY_TESTUTIL_H_

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/sha.h>

#include <string>

#include "cli-sdk/here/platform/keystore.h"
#include "cobbleward/registry/v1/errors.pb.h"
#include "devstack/connectserver/connectserver.h"
#include "devstack/registry/enroll.h"
#include "platform-components/connect/connect.h"
#include "platform-components/tunneladdr/address.h"

namespace cobble::devstack::testing {

// header.claims.signature with ES256 r || s over SHA-256 of "header.claims".
inline std::string SignToken(const platform::Signer& signer, const std::string& header_json,
                             const std::string& claims_json) {
  // The signature covers this exact string, and the same bytes go out again as the first two parts
  // of the token, so it is built once and reused.
  std::string input =
      tunneladdr::Base64URLEncode(header_json) + "." + tunneladdr::Base64URLEncode(claims_json);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  // The signer is handed the 32-byte digest, not the message. It returns a DER signature, which is
  // unpacked below.
  Result<std::string> der = signer.Sign(std::string_view(reinterpret_cast<char*>(digest), 32));
  // A failed signing shows up as an empty token, not as an error.
  if (!der.ok()) return "";
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der->size()));
  unsigned char raw[64];
  // Each number is left-padded to 32 bytes, so the signature is 64 bytes even when r or s is
  // short: a 31-byte r gets one leading zero.
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), raw, 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), raw + 32, 32);
  ECDSA_SIG_free(sig);
  return input + "." + tunneladdr::Base64URLEncode(std::string(reinterpret_cast<char*>(raw), 64));
}

// The strings go in verbatim with no JSON escaping, so they must not hold quotes or backslashes.
// The times are written as bare numbers.
inline std::string Claims(const std::string& iss, const std::string& sub, const std::string& aud,
                          int64_t iat, int64_t exp, const std::string& jti) {
  return "{\"iss\":\"" + iss + "\",\"sub\":\"" + sub + "\",\"aud\":\"" + aud +
         "\",\"iat\":" + std::to_string(iat) + ",\"exp\":" + std::to_string(exp) + ",\"jti\":\"" +
         jti + "\"}";
}

inline constexpr const char* kES256Header = "{\"alg\":\"ES256\",\"typ\":\"JWT\"}";

struct Failure {
  int code = 0;  // 0: the error is not a CallError
  int reason = 0;
  int64_t retry_after_ms = 0;
};

// Walks the call error's details and keeps the first one that has the registry's type name and
// also parses. Without one, code is still set while the other fields stay 0.
inline Failure FailureOf(const Error& err) {
  Failure f;
  const auto* call = As<connect::CallError>(err);
  if (call == nullptr) return f;
  f.code = static_cast<int>(call->code());
  for (const connect::ErrorDetail& d : call->details()) {
    ::cobbleward::registry::v1::ErrorDetail detail;
    if (d.type == "cobbleward.registry.v1.ErrorDetail" && detail.ParseFromString(d.value)) {
      f.reason = detail.reason();
      // Whole milliseconds, with the rest cut off: 2 s and 500,999,999 ns give 2500.
      f.retry_after_ms =
          detail.retry_after().seconds() * 1000 + detail.retry_after().nanos() / 1000000;
      break;
    }
  }
  return f;
}

// Starts `server` on loopback and enrolls the device "dev-1" at it, with the app state in
// `dir`/app and the device added to the registry state in `dir`/reg. The enrolment, whose
// base_url is the server's; else the error of the start or of the enrolment.
inline Result<Enrolment> StartAndEnrollDevice(connectserver::Server& server,
                                              const std::string& dir) {
  RETURN_IF_ERROR(server.Start());
  EnrollOptions eo;
  eo.app_state_dir = dir + "/app";
  eo.base_url = "http://localhost:" + std::to_string(server.port());
  eo.device_id = "dev-1";
  eo.registry_state_dir = dir + "/reg";
  return Enroll(eo);
}

}  // namespace cobble::devstack::testing

#endif  // COBBLE_DEVSTACK_REGISTRY_TESTUTIL_H_
