// Device assertions as the registry receives them: compact JSON Web Tokens signed with ES256
// by a device's machine key. The header must name "alg" "ES256" (and "typ", when present,
// "JWT"); the claims carry "iss", "sub", "aud", "iat", "exp" (seconds since the Unix epoch) and
// "jti"; the signature is r || s, 32 big-endian bytes each, over SHA-256 of
// "<header>.<claims>" as they were sent.
//
// Thread-safety: pure functions.
#ifndef COBBLE_DEVSTACK_REGISTRY_ASSERTION_H_
#define COBBLE_DEVSTACK_REGISTRY_ASSERTION_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace cobble::devstack {

struct AssertionClaims {
  std::string iss;
  std::string sub;
  std::string aud;
  int64_t iat = 0;
  int64_t exp = 0;
  std::string jti;
};

struct DeviceAssertion {
  AssertionClaims claims;
  std::string signing_input;  // the first two encoded parts joined by "."
  std::string signature;      // the 64 raw bytes r || s
};

// Splits and decodes a compact token without checking the signature. Fails with
// "assertion: ..." when it does not have three base64url parts, the header or claims are not
// JSON objects of the expected types, "alg" is not "ES256" or the signature is not 64 bytes.
Result<DeviceAssertion> ParseDeviceAssertion(std::string_view token);

// Checks `assertion.signature` over its signing input against the P-256 public key given as
// DER SubjectPublicKeyInfo. Fails with "assertion: bad signature" (also for a key that is not
// P-256 or does not parse).
Error VerifyES256(std::string_view spki_der, const DeviceAssertion& assertion);

struct ClaimRules {
  std::vector<std::string> audiences;   // "aud" must equal one of them
  Duration leeway = 30 * kSecond;       // clock difference tolerated on "iat" and "exp"
  Duration max_lifetime = 5 * kMinute;  // "exp" - "iat" may not exceed it
};

// Checks "iss" = "sub" (non-empty), "aud", "iat" and "exp" within 0..2^40, "exp" > "iat",
// the lifetime, "iat" not after
// now + leeway, now before "exp" + leeway, and a non-empty "jti". Fails with "assertion: ..."
// naming the first rule broken.
Error CheckClaims(const AssertionClaims& claims, const ClaimRules& rules, Time now);

// DER SubjectPublicKeyInfo from a "PUBLIC KEY" PEM block; and back. Fail with
// "assertion: public key: ..." for text that is not a P-256 public key.
Result<std::string> PublicKeyDERFromPEM(std::string_view pem);
Result<std::string> PublicKeyPEMFromDER(std::string_view der);

}  // namespace cobble::devstack

#endif  // COBBLE_DEVSTACK_REGISTRY_ASSERTION_H_
