// Node keys and the addresses derived from them: the fixed text forms of X25519 node keys and
// the IPv6 address a node has inside its tunnels. The devstack, the tests and outside WireGuard
// peers are configured from these forms, so they are defined here once and nowhere else.
//
//   private key text  "privkey:" + 64 hexadecimal digits (either case accepted on input,
//                     lower case written)
//   public key text   "nodekey:" + 64 lower-case hexadecimal digits
//   tunnel address    fd + the first 15 bytes of SHA-256(32-byte public key), an address in
//                     fd00::/8; a there's comes from its key in the tunnel address, a device's
//                     from its own public key
//
// Error texts never contain the key text given (a private key is a secret).
//
// Thread-safety: pure functions.
#ifndef COBBLE_PLATFORM_COMPONENTS_TUNNELADDR_NODEKEY_H_
#define COBBLE_PLATFORM_COMPONENTS_TUNNELADDR_NODEKEY_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace cobble::tunneladdr {

// A 32-byte X25519 key (private or public).
using Key = std::array<uint8_t, 32>;

inline constexpr std::string_view kPrivateKeyPrefix = "privkey:";
inline constexpr std::string_view kPublicKeyPrefix = "nodekey:";

// Parses "privkey:" + 64 hex digits of either case. Fails on any other shape and on the all-zero
// key (which would make every peer's shared secret predictable).
Result<Key> ParsePrivateKey(std::string_view text);
// "privkey:" + 64 lower-case hex digits.
std::string FormatPrivateKey(const Key& private_key);

// Parses "nodekey:" + 64 lower-case hex digits; upper case is rejected because public key texts
// are compared byte for byte elsewhere.
Result<Key> ParsePublicKey(std::string_view text);
// "nodekey:" + 64 lower-case hex digits.
std::string FormatPublicKey(const Key& public_key);

// X25519(private_key, 9), the public half. Fails for the all-zero key and if OpenSSL fails.
Result<Key> PublicKeyOf(const Key& private_key);

// A fresh private key from OpenSSL's random source (never all zero).
Result<Key> NewPrivateKey();

// The node's IPv6 address inside its tunnels: 0xfd, then SHA-256(public_key)[0..14].
std::array<uint8_t, 16> TunnelIPv6(const Key& public_key);
// The same address in its canonical text form (RFC 5952), for example "fd12:3456::...".
std::string TunnelIPv6Text(const Key& public_key);

}  // namespace cobble::tunneladdr

#endif  // COBBLE_PLATFORM_COMPONENTS_TUNNELADDR_NODEKEY_H_
