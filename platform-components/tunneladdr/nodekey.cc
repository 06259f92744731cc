/*
 * Converts X25519 keys to and from their prefixed hex texts, generates private keys, and derives
 * public keys and tunnel IPv6 addresses. The parsers share one decoder and the formatters one
 * encoder, with the prefix and the letter-case rule passed in. An all-zero private key is refused
 * both when parsed and when a public key is derived from it.
 */
#include "platform-components/tunneladdr/nodekey.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <memory>

namespace cobble::tunneladdr {
namespace {

// Returns 0 to 15, or -1 for anything that is not an accepted digit.
int HexDigit(char c, bool allow_upper) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (allow_upper && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes prefix + 64 hex digits into *key; false on any other shape.
bool DecodeKeyText(std::string_view text, std::string_view prefix, bool allow_upper, Key* key) {
  // The exact length is checked first, so the loop below can index up to hex[63] without further
  // bounds checks.
  if (text.size() != prefix.size() + 64 || text.substr(0, prefix.size()) != prefix) return false;
  const std::string_view hex = text.substr(prefix.size());
  for (size_t i = 0; i < key->size(); ++i) {
    const int hi = HexDigit(hex[2 * i], allow_upper);
    const int lo = HexDigit(hex[2 * i + 1], allow_upper);
    // Bytes decoded before the bad digit stay in *key; wiping them is up to the caller.
    if (hi < 0 || lo < 0) return false;
    (*key)[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

std::string EncodeKeyText(const Key& key, std::string_view prefix) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(prefix);
  for (uint8_t b : key) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// Combines all bytes with no early exit, so the loop length does not reveal where a secret key has
// its first nonzero byte.
bool IsZero(const Key& key) {
  uint8_t acc = 0;
  for (uint8_t b : key) acc |= b;
  return acc == 0;
}

}  // namespace

Result<Key> ParsePrivateKey(std::string_view text) {
  Key key{};
  if (!DecodeKeyText(text, kPrivateKeyPrefix, /*allow_upper=*/true, &key)) {
    // A bad digit near the end leaves most of the secret already decoded in key.
    OPENSSL_cleanse(key.data(), key.size());
    return Error::New("tunneladdr: private key must be \"privkey:\" and 64 hexadecimal digits");
  }
  if (IsZero(key)) return Error::New("tunneladdr: private key is all zeros");
  return key;
}

std::string FormatPrivateKey(const Key& private_key) {
  return EncodeKeyText(private_key, kPrivateKeyPrefix);
}

Result<Key> ParsePublicKey(std::string_view text) {
  Key key{};
  // Unlike the private form, a partial result is not wiped, as it is no secret, and an all-zero
  // key is accepted.
  if (!DecodeKeyText(text, kPublicKeyPrefix, /*allow_upper=*/false, &key)) {
    return Error::New(
        "tunneladdr: public key must be \"nodekey:\" and 64 lower-case hexadecimal digits");
  }
  return key;
}

std::string FormatPublicKey(const Key& public_key) {
  return EncodeKeyText(public_key, kPublicKeyPrefix);
}

Result<Key> PublicKeyOf(const Key& private_key) {
  // X25519 forces certain scalar bits on, so OpenSSL would compute a public key even for zero; the
  // refusal has to happen here.
  if (IsZero(private_key)) return Error::New("tunneladdr: private key is all zeros");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(),
                                   private_key.size()),
      EVP_PKEY_free);
  Key pub{};
  size_t len = pub.size();
  // len goes in as the buffer's capacity and comes back as the number of bytes written.
  if (!pkey || EVP_PKEY_get_raw_public_key(pkey.get(), pub.data(), &len) != 1 ||
      len != pub.size()) {
    return Error::New("tunneladdr: cannot compute the X25519 public key");
  }
  return pub;
}

Result<Key> NewPrivateKey() {
  Key key{};
  // A 2^-256 chance of all zeros; retrying keeps the promise without a special case upstream.
  do {
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
      return Error::New("tunneladdr: random source failed");
    }
  } while (IsZero(key));
  return key;
}

std::array<uint8_t, 16> TunnelIPv6(const Key& public_key) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(public_key.data(), public_key.size(), digest);
  std::array<uint8_t, 16> addr{};
  addr[0] = 0xfd;
  // Shifted by one to make room for the 0xfd byte: addr[1] is digest[0] and addr[15] is
  // digest[14]. The other 17 digest bytes are unused.
  for (size_t i = 1; i < addr.size(); ++i) addr[i] = digest[i - 1];
  return addr;
}

std::string TunnelIPv6Text(const Key& public_key) {
  const std::array<uint8_t, 16> addr = TunnelIPv6(public_key);
  // INET6_ADDRSTRLEN covers the longest IPv6 text and its terminating NUL, so inet_ntop cannot run
  // out of space.
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, addr.data(), buf, sizeof buf);
  return buf;
}

}  // namespace cobble::tunneladdr
