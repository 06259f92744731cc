/*
 * Decodes ES256 device tokens, verifies their signatures with OpenSSL and checks their claims
 * against the registry's rules; it also converts P-256 public keys between PEM and DER.
 * ParseDeviceAssertion yields the claims together with the exact signed text and the raw
 * signature, which VerifyES256 and CheckClaims then take separately. None of the three calls
 * another, so a caller has to run them all: parsed claims prove nothing until the signature has
 * been verified. Nothing is kept between calls.
 */
#include "devstack/registry/assertion.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

#include "base/format.h"
#include "base/json.h"
#include "platform-components/tunneladdr/address.h"

namespace cobble::devstack {

struct assertionHeader {
  std::string alg;
  std::string typ;
};
// The pointer is unnamed: its type selects the overload and its value is never read.
constexpr auto JSONFields(const assertionHeader*) {
  return std::make_tuple(json::Field("alg", &assertionHeader::alg),
                         json::Field("typ", &assertionHeader::typ));
}
constexpr auto JSONFields(const AssertionClaims*) {
  return std::make_tuple(
      json::Field("iss", &AssertionClaims::iss), json::Field("sub", &AssertionClaims::sub),
      json::Field("aud", &AssertionClaims::aud), json::Field("iat", &AssertionClaims::iat),
      json::Field("exp", &AssertionClaims::exp), json::Field("jti", &AssertionClaims::jti));
}

namespace {

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};

// One error shared by unusable keys, failed encodings and real mismatches, so the caller cannot
// tell them apart.
const Error kBadSignature = Error::New("assertion: bad signature");

// A JSON object part of the token; anything else (an array, a number) is refused, which the
// lenient decoder alone would not do.
template <class T>
Error DecodePart(std::string_view part, const char* what, T& out) {
  std::optional<std::string> raw = tunneladdr::Base64URLDecode(part);
  // `what` names the part in each message, so a header failure reads differently from a claims
  // failure.
  if (!raw) return Errorf("assertion: %s is not base64url", what);
  Result<nlohmann::json> doc = json::Parse(*raw);
  if (!doc.ok() || !doc->is_object()) return Errorf("assertion: %s is not a JSON object", what);
  Error err = json::Unmarshal(*raw, out);
  if (err) return Errorf("assertion: %s: %w", what, err);
  return Error();
}

// The DER ECDSA signature for r || s.
Result<std::string> DERSignature(std::string_view raw) {
  std::unique_ptr<ECDSA_SIG, Free> sig(ECDSA_SIG_new());
  auto* bytes = reinterpret_cast<const unsigned char*>(raw.data());
  // Requires 64 bytes in `raw`, a length ParseDeviceAssertion enforces. OpenSSL verifies DER
  // rather than the token's fixed-width form; the DER takes at most 72 bytes, since each integer
  // may gain a leading zero byte.
  BIGNUM* r = BN_bin2bn(bytes, 32, nullptr);
  BIGNUM* s = BN_bin2bn(bytes + 32, 32, nullptr);
  if (!sig || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    // ECDSA_SIG_set0 takes ownership of r and s only when it succeeds, so they are freed here and
    // not on the normal path.
    BN_free(r);
    BN_free(s);
    return kBadSignature;
  }
  unsigned char* der = nullptr;
  // With `der` null, OpenSSL allocates the output buffer, which must be released with OPENSSL_free
  // after the copy.
  int n = i2d_ECDSA_SIG(sig.get(), &der);
  if (n <= 0) return kBadSignature;
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

// Requires an EC key on the curve OpenSSL names "prime256v1". Without this test a key of another
// type or curve would reach the verifier.
bool IsP256(EVP_PKEY* key) {
  char group[64];
  size_t len = 0;
  return EVP_PKEY_id(key) == EVP_PKEY_EC &&
         EVP_PKEY_get_utf8_string_param(key, "group", group, sizeof group, &len) == 1 &&
         std::string_view(group, len) == "prime256v1";
}

}  // namespace

Result<DeviceAssertion> ParseDeviceAssertion(std::string_view token) {
  size_t dot1 = token.find('.');
  // If there is no first dot, npos is passed on instead of searching from npos + 1, which wraps to
  // 0. For "aa.bb.cc" the dots are at 2 and 5, the claims are substr(3, 2) and the signing input
  // is "aa.bb".
  size_t dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos)
    return Error::New("assertion: not a compact token of three parts");
  assertionHeader header;
  RETURN_IF_ERROR(DecodePart(token.substr(0, dot1), "header", header));
  // Fixing the algorithm here means the token cannot choose it; VerifyES256 uses SHA-256 and P-256
  // regardless of the header.
  if (header.alg != "ES256") return Errorf("assertion: alg %q is not ES256", header.alg);
  if (!header.typ.empty() && header.typ != "JWT")
    return Errorf("assertion: typ %q is not JWT", header.typ);
  DeviceAssertion out;
  RETURN_IF_ERROR(DecodePart(token.substr(dot1 + 1, dot2 - dot1 - 1), "claims", out.claims));
  std::optional<std::string> sig = tunneladdr::Base64URLDecode(token.substr(dot2 + 1));
  if (!sig || sig->size() != 64) return Error::New("assertion: signature is not 64 bytes");
  // Keeps the encoded text as received, because JSON encoded again could differ in bytes and fail
  // verification.
  out.signing_input = std::string(token.substr(0, dot2));
  out.signature = std::move(*sig);
  return out;
}

Error VerifyES256(std::string_view spki_der, const DeviceAssertion& assertion) {
  // d2i_PUBKEY advances the pointer it is given, hence a local one.
  const auto* p = reinterpret_cast<const unsigned char*>(spki_der.data());
  std::unique_ptr<EVP_PKEY, Free> key(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki_der.size())));
  if (!key || !IsP256(key.get())) {
    ERR_clear_error();
    return kBadSignature;
  }
  ASSIGN_OR_RETURN(std::string der, DERSignature(assertion.signature));
  std::unique_ptr<EVP_MD_CTX, Free> md(EVP_MD_CTX_new());
  // The comparisons with 1 matter: EVP_DigestVerify returns 0 for a mismatch but may return a
  // negative value for other errors, which would count as true.
  int ok =
      md != nullptr &&
      EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
      EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(der.data()), der.size(),
                       reinterpret_cast<const unsigned char*>(assertion.signing_input.data()),
                       assertion.signing_input.size()) == 1;
  // A failed verification can leave entries in the thread's OpenSSL error queue, where later code
  // could report them as its own.
  ERR_clear_error();
  return ok ? Error() : kBadSignature;
}

Error CheckClaims(const AssertionClaims& claims, const ClaimRules& rules, Time now) {
  if (claims.iss.empty() || claims.iss != claims.sub)
    return Error::New("assertion: iss and sub must both name the device");
  bool aud_ok = false;
  // An empty audience list refuses every token.
  for (const std::string& aud : rules.audiences) aud_ok = aud_ok || aud == claims.aud;
  if (!aud_ok) return Errorf("assertion: aud %q is not this registry", claims.aud);
  // Unix seconds up to year 36812: far beyond any real clock, and small enough that the sums
  // below cannot overflow.
  constexpr int64_t kMaxSeconds = int64_t{1} << 40;
  // The range check must come before the arithmetic below. With the default rules, iat 1000 and
  // exp 1300 just meet the 300-second lifetime; the token is accepted from 970 through 1329 and
  // refused at 1330.
  if (claims.iat < 0 || claims.iat > kMaxSeconds || claims.exp < 0 || claims.exp > kMaxSeconds)
    return Error::New("assertion: iat or exp out of range");
  if (claims.exp <= claims.iat) return Error::New("assertion: exp is not after iat");
  if (Duration(std::chrono::seconds(claims.exp - claims.iat)) > rules.max_lifetime)
    return Error::New("assertion: lifetime too long");
  // duration_cast truncates, so a leeway of 1.5 seconds counts as 1.
  int64_t leeway = std::chrono::duration_cast<std::chrono::seconds>(rules.leeway).count();
  if (claims.iat > now.UnixSec() + leeway) return Error::New("assertion: issued in the future");
  if (now.UnixSec() >= claims.exp + leeway) return Error::New("assertion: expired");
  if (claims.jti.empty()) return Error::New("assertion: no jti");
  return Error();
}

// The DER is encoded from the parsed key, so text around the PEM block is not carried over.
Result<std::string> PublicKeyDERFromPEM(std::string_view pem) {
  std::unique_ptr<BIO, Free> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  std::unique_ptr<EVP_PKEY, Free> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  if (!key || !IsP256(key.get())) return Error::New("assertion: public key: not a P-256 PEM key");
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(key.get(), &der);
  if (n <= 0) return Error::New("assertion: public key: cannot encode");
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

Result<std::string> PublicKeyPEMFromDER(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<EVP_PKEY, Free> key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
  if (!key || !IsP256(key.get()) || !bio || PEM_write_bio_PUBKEY(bio.get(), key.get()) != 1) {
    ERR_clear_error();
    return Error::New("assertion: public key: not a P-256 key");
  }
  char* data = nullptr;
  // `data` points into memory owned by the BIO, so the text is copied before `bio` is destroyed.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace cobble::devstack
