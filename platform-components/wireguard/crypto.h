// The cryptographic primitives of the WireGuard handshake and transport: X25519, BLAKE2s (hash,
// keyed 128-bit MAC, HMAC and the HKDF-style KDF), ChaCha20-Poly1305 with the protocol's nonce,
// XChaCha20-Poly1305 for cookie replies, and TAI64N timestamps.
//
// Thread-safety: every function may be called from any thread. Cipher and digest contexts are
// kept per thread and reused, because transport encryption is the hot path.
#ifndef COBBLE_PLATFORM_COMPONENTS_WIREGUARD_CRYPTO_H_
#define COBBLE_PLATFORM_COMPONENTS_WIREGUARD_CRYPTO_H_

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "base/error.h"

namespace cobble::wg {

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kMacSize = 16;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kTimestampSize = 12;
inline constexpr size_t kXNonceSize = 24;

using Key = std::array<uint8_t, kKeySize>;  // keys, hashes and chaining values
using Mac = std::array<uint8_t, kMacSize>;  // mac1, mac2 and cookies
using Timestamp = std::array<uint8_t, kTimestampSize>;
using Bytes = std::span<const uint8_t>;
using MutableBytes = std::span<uint8_t>;

// An X25519 operation failed: the private key is all zero, or the shared secret is all zero
// (the peer sent a low-order point).
inline const Error ErrBadKey = Error::New("wireguard: invalid X25519 key");
// A ciphertext did not authenticate under the key, nonce and associated data.
inline const Error ErrDecrypt = Error::New("wireguard: message authentication failed");

// Fills `out` from the operating system's random source. Aborts when none is available: no key
// may ever be made from predictable bytes.
void RandomBytes(MutableBytes out);

// True when every byte is zero; time independent of the contents.
bool IsZero(Bytes b);
// Constant-time equality of two spans of the same length (false when the lengths differ).
bool Equal(Bytes a, Bytes b);
// Overwrites `b` with zeros in a way the compiler does not drop.
void Wipe(MutableBytes b);

// A new random X25519 private key (clamped).
Key GeneratePrivateKey();
// The public key of `private_key`; ErrBadKey when it is all zero.
Result<Key> PublicKey(const Key& private_key);
// X25519(private_key, public_key); ErrBadKey when either input is unusable or the result is all
// zero.
Result<Key> DH(const Key& private_key, const Key& public_key);

// BLAKE2s-256 of the concatenation of `parts`.
Key Hash(std::initializer_list<Bytes> parts);
// Keyed BLAKE2s with a 16-byte digest (not a truncated 32-byte one). `key` is 1..32 bytes.
Mac MAC(Bytes key, Bytes data);
// HMAC over BLAKE2s-256 (block size 64).
Key Hmac(const Key& key, Bytes data);
// The protocol's KDF: t0 = HMAC(key, input); t1 = HMAC(t0, 0x1); t(i) = HMAC(t0, t(i-1) || i).
// Writes t1..tn to out[0..n), n = out.size() (1..3).
void Kdf(const Key& key, Bytes input, std::span<Key> out);

// ChaCha20-Poly1305 with the nonce 0^32 || LE64(counter). Seal writes plaintext.size() + 16
// bytes to `out`; Open writes ciphertext.size() - 16 bytes and returns ErrDecrypt when the tag
// does not verify (then `out` holds no usable data). `out` may alias the input exactly.
// REQUIRES: out.size() is the stated length.
void Seal(const Key& key, uint64_t counter, Bytes plaintext, Bytes ad, MutableBytes out);
Error Open(const Key& key, uint64_t counter, Bytes ciphertext, Bytes ad, MutableBytes out);

// XChaCha20-Poly1305 with a 24-byte nonce; same shape and errors as Seal and Open.
void XSeal(const Key& key, const std::array<uint8_t, kXNonceSize>& nonce, Bytes plaintext, Bytes ad,
           MutableBytes out);
Error XOpen(const Key& key, const std::array<uint8_t, kXNonceSize>& nonce, Bytes ciphertext,
            Bytes ad, MutableBytes out);

// TAI64N of a wall-clock reading: 8-byte big-endian 2^62 + 10 + Unix seconds, then the 4-byte
// big-endian nanoseconds. Byte-wise comparison of two timestamps orders them in time.
Timestamp Tai64n(std::chrono::system_clock::time_point wall);

}  // namespace cobble::wg

#endif  // COBBLE_PLATFORM_COMPONENTS_WIREGUARD_CRYPTO_H_
