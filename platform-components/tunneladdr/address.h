// Tunnel addresses: how to reach one there. The text form is "tc" followed by unpadded base64url
// of a CBOR map with text keys:
//
//   "p"  the there's node public key, 32-byte byte string (required)
//   "k"  the there's discovery public key, 32 bytes (carried, unused)
//   "q"  the WireGuard pre-shared key of the handshake, 32 bytes
//   "r"  array of relay region maps: "i" number, "c" code, "m" name, "N" array of node maps
//   "i"  region number used when "r" is absent (-1: the lowest-latency region)
//   "e"  array of texts, UDP endpoints of the there, "IPv4:port" or "[IPv6]:port", tried in order
//
// A relay node map has "n" name, "i" region, "h" host name, "t" certificate name, "4" IPv4,
// "6" IPv6, "s" STUN port, "d" relay port (0: none given, meaning 443), "x" insecure-for-tests
// flag. Every key but "p" is optional.
//
// Parse rules:
//   - keys it does not know (text or not) are ignored; a text key given twice in one map
//     rejects the address, since readers could otherwise disagree on which value counts;
//   - null (or undefined) for a known key means the key is absent, but a null region inside "r"
//     or a null node inside "N" rejects the address;
//   - a known key with a value of another CBOR type rejects the address (integers must fit the
//     field: region numbers in int, "d" in 0..65535, "s" in -1..65535);
//   - an "e" entry that is not text rejects the address; a text entry that is not an IP literal
//     with a port in 1..65535 (host names and IPv6 zone suffixes included) is skipped, so that
//     forms added later do not make the address unusable;
//   - after decoding, a region number 0 becomes the region's 1-based position, an empty region
//     code the region's number in decimal, an empty node name the node's host name, and a node
//     region 0 the region's number.
//
// The address text is a credential: parse errors say what is wrong and never contain any part
// of it.
//
// Thread-safety: values and pure functions.
#ifndef COBBLE_PLATFORM_COMPONENTS_TUNNELADDR_ADDRESS_H_
#define COBBLE_PLATFORM_COMPONENTS_TUNNELADDR_ADDRESS_H_

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform-components/tunneladdr/nodekey.h"

namespace cobble::tunneladdr {

inline constexpr std::string_view kAddressPrefix = "tc";

struct RelayNode {
  std::string name;                 // "n"
  int region = 0;                   // "i"
  std::string host;                 // "h"
  std::string cert_name;            // "t"
  std::string ipv4;                 // "4", as given
  std::string ipv6;                 // "6", as given
  int stun_port = 0;                // "s"
  int relay_port = 0;               // "d"; 0 when the address gives none
  bool insecure_for_tests = false;  // "x"

  bool operator==(const RelayNode&) const = default;
};

struct RelayRegion {
  int id = 0;                    // "i"
  std::string code;              // "c"
  std::string name;              // "m"
  std::vector<RelayNode> nodes;  // "N", in order

  bool operator==(const RelayRegion&) const = default;
};

// One UDP endpoint of a there: an IPv4 or IPv6 address and a port (never 0).
struct UDPEndpoint {
  int family = AF_INET;          // AF_INET or AF_INET6
  std::array<uint8_t, 16> ip{};  // network order; IPv4 uses the first 4 bytes
  uint16_t port = 0;

  // Parses "IPv4:port" or "[IPv6]:port"; nullopt for anything else.
  static std::optional<UDPEndpoint> Parse(std::string_view text);
  // "192.0.2.1:51820" or "[2001:db8::1]:51820".
  std::string String() const;
  // Fills *out for sendto(2) and returns the length used.
  socklen_t ToSockaddr(sockaddr_storage* out) const;

  bool operator==(const UDPEndpoint&) const = default;
};

struct Address {
  Key server_key{};                    // "p"
  std::optional<Key> disco_key;        // "k"
  std::optional<Key> preshared_key;    // "q"
  std::vector<RelayRegion> regions;    // "r", in order
  std::optional<int> region_id;        // "i"
  std::vector<UDPEndpoint> endpoints;  // "e", in order

  bool operator==(const Address&) const = default;
};

// Parses the text form. Errors begin "tunneladdr: " and never echo the text.
Result<Address> Parse(std::string_view text);

// The text form of `addr`: deterministic CBOR, absent optionals and empty texts, lists, zero
// numbers and false flags left out. Parse(Encode(a)) gives a back with the parse-time
// normalisations applied.
std::string Encode(const Address& addr);

// Unpadded base64url (RFC 4648 section 5), exposed for tests and tools.
std::string Base64URLEncode(std::string_view data);
// Fails on '=', characters outside the alphabet and impossible lengths; nonzero trailing bits
// are ignored.
std::optional<std::string> Base64URLDecode(std::string_view text);

}  // namespace cobble::tunneladdr

#endif  // COBBLE_PLATFORM_COMPONENTS_TUNNELADDR_ADDRESS_H_
