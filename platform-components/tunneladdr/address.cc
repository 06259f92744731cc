/*
 * Turns a tunnel address from text into an Address and back: a fixed prefix followed by unpadded
 * base64url of one CBOR map with short text keys. Reading runs in stages, each of which can fail:
 * prefix, base64url, CBOR, then a descent through the address, its relay regions and their nodes,
 * and last a pass that fills in defaults. Writing builds the same map bottom up and leaves out
 * unset fields. The readers and writers share no state beyond the base64 alphabet, but their key
 * letters must match, so a new field needs a change on both sides. UDP endpoints travel inside the
 * map as text and have their own parser and formatter.
 */
#include "platform-components/tunneladdr/address.h"

#include <arpa/inet.h>

#include <climits>
#include <cstring>
#include <set>

#include "base/format.h"
#include "platform-components/tunneladdr/cbor.h"

namespace cobble::tunneladdr {
namespace {

using cbor::Value;
using Kind = cbor::Value::Kind;

// A character's position is its 6-bit value, so encoding indexes this table and decoding searches
// it; '-' is 62 and '_' is 63.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The entries of a map under their text keys. Non-text keys are unknown keys and are skipped;
// a text key that appears twice is an error, since the two readers of an address (this parser
// and whatever else looks at it) could otherwise disagree on its meaning.
Error IndexMap(const Value& map, std::string_view what,
               std::vector<std::pair<std::string_view, const Value*>>* out) {
  // The views and pointers put in `out` refer into `map`, which must stay alive and unchanged
  // while they are used.
  std::set<std::string_view> seen;
  for (const auto& [key, val] : map.entries) {
    if (key.kind != Kind::kText) continue;
    if (!seen.insert(key.str).second) return Errorf("tunneladdr: duplicate key in %s", what);
    // This comes after the duplicate check, so a null entry still counts as a use of its key.
    // Otherwise null is the same as absent: a null "p" ends in the missing server key error.
    if (val.IsNullish()) continue;
    out->emplace_back(key.str, &val);
  }
  return Error();
}

// Names the key, the enclosing object and the wanted type, but leaves out the value itself, which
// may be a pre-shared key.
Error WrongType(std::string_view key, std::string_view what, std::string_view want) {
  return Errorf("tunneladdr: %q of %s must be %s", key, what, want);
}

Error ReadText(const Value& v, std::string_view key, std::string_view what, std::string* out) {
  if (v.kind != Kind::kText) return WrongType(key, what, "a text string");
  *out = v.str;
  return Error();
}

// Both bounds are inclusive and must lie within int, because the narrowing cast relies on the
// range check.
Error ReadInt(const Value& v, std::string_view key, std::string_view what, int64_t lo, int64_t hi,
              int* out) {
  int64_t n;
  if (!v.ToInt64(&n) || n < lo || n > hi) {
    return WrongType(key, what, Sprintf("an integer from %d to %d", lo, hi));
  }
  *out = static_cast<int>(n);
  return Error();
}

Error ReadKey(const Value& v, std::string_view key, std::string_view what, Key* out) {
  // The length must match exactly before the copy, as memcpy takes its count from the destination
  // and would read past a shorter string.
  if (v.kind != Kind::kBytes || v.str.size() != out->size()) {
    return WrongType(key, what, "a 32-byte byte string");
  }
  std::memcpy(out->data(), v.str.data(), out->size());
  return Error();
}

// Keys that match no line are ignored, so an address with additional fields still parses. Fields
// that are absent keep the value the caller's node already had.
Error ReadNode(const Value& v, RelayNode* node) {
  if (v.kind != Kind::kMap) return Error::New("tunneladdr: relay node must be a map");
  constexpr std::string_view kWhat = "relay node";
  std::vector<std::pair<std::string_view, const Value*>> fields;
  RETURN_IF_ERROR(IndexMap(v, kWhat, &fields));
  for (const auto& [key, val] : fields) {
    if (key == "n") RETURN_IF_ERROR(ReadText(*val, key, kWhat, &node->name));
    if (key == "i") RETURN_IF_ERROR(ReadInt(*val, key, kWhat, INT_MIN, INT_MAX, &node->region));
    if (key == "h") RETURN_IF_ERROR(ReadText(*val, key, kWhat, &node->host));
    if (key == "t") RETURN_IF_ERROR(ReadText(*val, key, kWhat, &node->cert_name));
    if (key == "4") RETURN_IF_ERROR(ReadText(*val, key, kWhat, &node->ipv4));
    if (key == "6") RETURN_IF_ERROR(ReadText(*val, key, kWhat, &node->ipv6));
    // The lower bound here is -1, whereas the relay port below starts at 0.
    if (key == "s") RETURN_IF_ERROR(ReadInt(*val, key, kWhat, -1, 65535, &node->stun_port));
    if (key == "d") RETURN_IF_ERROR(ReadInt(*val, key, kWhat, 0, 65535, &node->relay_port));
    if (key == "x") {
      if (val->kind != Kind::kBool) return WrongType(key, kWhat, "a boolean");
      node->insecure_for_tests = val->boolean;
    }
  }
  return Error();
}

Error ReadRegion(const Value& v, RelayRegion* region) {
  if (v.kind != Kind::kMap) return Error::New("tunneladdr: relay region must be a map");
  constexpr std::string_view kWhat = "relay region";
  std::vector<std::pair<std::string_view, const Value*>> fields;
  RETURN_IF_ERROR(IndexMap(v, kWhat, &fields));
  for (const auto& [key, val] : fields) {
    if (key == "i") RETURN_IF_ERROR(ReadInt(*val, key, kWhat, INT_MIN, INT_MAX, &region->id));
    if (key == "c") RETURN_IF_ERROR(ReadText(*val, key, kWhat, &region->code));
    if (key == "m") RETURN_IF_ERROR(ReadText(*val, key, kWhat, &region->name));
    if (key != "N") continue;
    if (val->kind != Kind::kArray) return WrongType(key, kWhat, "an array");
    for (size_t i = 0; i < val->items.size(); ++i) {
      if (val->items[i].IsNullish()) return Errorf("tunneladdr: relay node %d is null", i);
      // The node is appended first and filled in place. If it fails, the partly read node stays in
      // the vector, but the error travels up to Parse, which then drops the whole Address.
      RETURN_IF_ERROR(ReadNode(val->items[i], &region->nodes.emplace_back()));
    }
  }
  return Error();
}

Error ReadRegions(const Value& v, std::vector<RelayRegion>* regions) {
  if (v.kind != Kind::kArray) return WrongType("r", "the address", "an array");
  for (size_t i = 0; i < v.items.size(); ++i) {
    // Skipping a null element would shift the regions after it, and Normalise derives default ids
    // from position.
    if (v.items[i].IsNullish()) return Errorf("tunneladdr: relay region %d is null", i);
    RETURN_IF_ERROR(ReadRegion(v.items[i], &regions->emplace_back()));
  }
  return Error();
}

Error ReadEndpoints(const Value& v, std::vector<UDPEndpoint>* endpoints) {
  if (v.kind != Kind::kArray) return WrongType("e", "the address", "an array");
  for (const Value& item : v.items) {
    if (item.kind != Kind::kText) return WrongType("e", "the address", "an array of texts");
    // Text that does not parse as an endpoint is skipped without an error, so one unusable entry
    // does not cost the rest of the address. An item that is not text at all fails the address.
    if (auto ep = UDPEndpoint::Parse(item.str)) endpoints->push_back(*ep);
  }
  return Error();
}

Error ReadAddress(const Value& v, Address* addr) {
  if (v.kind != Kind::kMap) return Error::New("tunneladdr: address is not a CBOR map");
  constexpr std::string_view kWhat = "the address";
  std::vector<std::pair<std::string_view, const Value*>> fields;
  RETURN_IF_ERROR(IndexMap(v, kWhat, &fields));
  // The server key is a plain array rather than an optional, so only this flag can tell a missing
  // key from one that was read.
  bool has_server_key = false;
  for (const auto& [key, val] : fields) {
    if (key == "p") {
      RETURN_IF_ERROR(ReadKey(*val, key, kWhat, &addr->server_key));
      has_server_key = true;
    }
    // emplace() makes the optional present before its bytes are read; a failed read leaves it set,
    // but only in an Address that Parse discards.
    if (key == "k") RETURN_IF_ERROR(ReadKey(*val, key, kWhat, &addr->disco_key.emplace()));
    if (key == "q") RETURN_IF_ERROR(ReadKey(*val, key, kWhat, &addr->preshared_key.emplace()));
    if (key == "r") RETURN_IF_ERROR(ReadRegions(*val, &addr->regions));
    if (key == "i")
      RETURN_IF_ERROR(ReadInt(*val, key, kWhat, INT_MIN, INT_MAX, &addr->region_id.emplace()));
    if (key == "e") RETURN_IF_ERROR(ReadEndpoints(*val, &addr->endpoints));
  }
  if (!has_server_key) return Error::New("tunneladdr: address has no server key");
  return Error();
}

// The order matters, since each default builds on the one before. A second region with neither id
// nor code gets id 2, then code "2", and its nodes without a region get 2 as well. Encoding a
// parsed address therefore writes these filled-in values even if the original text lacked them.
void Normalise(Address* addr) {
  for (size_t i = 0; i < addr->regions.size(); ++i) {
    RelayRegion& region = addr->regions[i];
    if (region.id == 0) region.id = static_cast<int>(i + 1);
    if (region.code.empty()) region.code = std::to_string(region.id);
    for (RelayNode& node : region.nodes) {
      if (node.name.empty()) node.name = node.host;
      if (node.region == 0) node.region = region.id;
    }
  }
}

// Encoding helpers: a map built from the fields that are set.
using Entries = std::vector<std::pair<Value, Value>>;

void PutText(Entries* m, const char* key, const std::string& s) {
  if (!s.empty()) m->emplace_back(Value::Text(key), Value::Text(s));
}
// Zero stands for unset and is not written. A region with id 0 thus comes back from Parse numbered
// by its position.
void PutInt(Entries* m, const char* key, int n) {
  if (n != 0) m->emplace_back(Value::Text(key), Value::Int(n));
}
Value KeyBytes(const Key& k) { return Value::Bytes(std::string(k.begin(), k.end())); }

Value NodeValue(const RelayNode& node) {
  Entries m;
  PutText(&m, "n", node.name);
  PutInt(&m, "i", node.region);
  PutText(&m, "h", node.host);
  PutText(&m, "t", node.cert_name);
  PutText(&m, "4", node.ipv4);
  PutText(&m, "6", node.ipv6);
  PutInt(&m, "s", node.stun_port);
  PutInt(&m, "d", node.relay_port);
  if (node.insecure_for_tests) m.emplace_back(Value::Text("x"), Value::Bool(true));
  return Value::Map(std::move(m));
}

Value RegionValue(const RelayRegion& region) {
  Entries m;
  PutInt(&m, "i", region.id);
  PutText(&m, "c", region.code);
  PutText(&m, "m", region.name);
  if (!region.nodes.empty()) {
    std::vector<Value> nodes;
    for (const RelayNode& node : region.nodes) nodes.push_back(NodeValue(node));
    m.emplace_back(Value::Text("N"), Value::Array(std::move(nodes)));
  }
  return Value::Map(std::move(m));
}

}  // namespace

// No partial result escapes: the caller gets either a complete address with its defaults filled in
// or an error from the first stage that failed.
Result<Address> Parse(std::string_view text) {
  if (text.substr(0, kAddressPrefix.size()) != kAddressPrefix) {
    return Error::New("tunneladdr: address does not begin with \"tc\"");
  }
  std::optional<std::string> raw = Base64URLDecode(text.substr(kAddressPrefix.size()));
  if (!raw) return Error::New("tunneladdr: address is not unpadded base64url");
  Result<Value> decoded = cbor::Decode(*raw);
  if (!decoded.ok()) return Errorf("tunneladdr: address is not valid CBOR: %w", decoded.err());
  Address addr;
  RETURN_IF_ERROR(ReadAddress(*decoded, &addr));
  Normalise(&addr);
  return addr;
}

std::string Encode(const Address& addr) {
  Entries m;
  m.emplace_back(Value::Text("p"), KeyBytes(addr.server_key));
  if (addr.disco_key) m.emplace_back(Value::Text("k"), KeyBytes(*addr.disco_key));
  if (addr.preshared_key) m.emplace_back(Value::Text("q"), KeyBytes(*addr.preshared_key));
  if (!addr.regions.empty()) {
    std::vector<Value> regions;
    for (const RelayRegion& region : addr.regions) regions.push_back(RegionValue(region));
    m.emplace_back(Value::Text("r"), Value::Array(std::move(regions)));
  }
  // Written directly rather than through PutInt, because a region id that is set to 0 must stay
  // distinct from one that is absent.
  if (addr.region_id) m.emplace_back(Value::Text("i"), Value::Int(*addr.region_id));
  if (!addr.endpoints.empty()) {
    std::vector<Value> eps;
    for (const UDPEndpoint& ep : addr.endpoints) eps.push_back(Value::Text(ep.String()));
    m.emplace_back(Value::Text("e"), Value::Array(std::move(eps)));
  }
  return std::string(kAddressPrefix) + Base64URLEncode(cbor::Encode(Value::Map(std::move(m))));
}

std::optional<UDPEndpoint> UDPEndpoint::Parse(std::string_view text) {
  UDPEndpoint ep;
  std::string host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = std::string(text.substr(1, close - 1));
    port = text.substr(close + 2);
    ep.family = AF_INET6;
  } else {
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = std::string(text.substr(0, colon));
    port = text.substr(colon + 1);
    ep.family = AF_INET;
  }
  if (inet_pton(ep.family, host.c_str(), ep.ip.data()) != 1) return std::nullopt;
  // At most five digits keeps the sum below at 99999 or less, so it cannot overflow before the
  // range check.
  if (port.empty() || port.size() > 5) return std::nullopt;
  unsigned n = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  if (n == 0 || n > 65535) return std::nullopt;
  ep.port = static_cast<uint16_t>(n);
  return ep;
}

std::string UDPEndpoint::String() const {
  // INET6_ADDRSTRLEN is the larger of the two text sizes and so covers IPv4 too.
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(family, ip.data(), buf, sizeof buf);
  const std::string port_text = std::to_string(port);
  if (family == AF_INET6) return "[" + std::string(buf) + "]:" + port_text;
  return std::string(buf) + ":" + port_text;
}

// Returns the length of the structure for the family in use, which socket calls expect in place of
// the full storage size. Clearing the storage first leaves the IPv6 flow label and scope id at
// zero. The port is swapped to network order; the address bytes already are in it, as inet_pton
// wrote them.
socklen_t UDPEndpoint::ToSockaddr(sockaddr_storage* out) const {
  std::memset(out, 0, sizeof *out);
  if (family == AF_INET6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(out);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(port);
    std::memcpy(&sa->sin6_addr, ip.data(), 16);
    return sizeof *sa;
  }
  auto* sa = reinterpret_cast<sockaddr_in*>(out);
  sa->sin_family = AF_INET;
  sa->sin_port = htons(port);
  std::memcpy(&sa->sin_addr, ip.data(), 4);
  return sizeof *sa;
}

std::string Base64URLEncode(std::string_view data) {
  std::string out;
  // This is 4/3 of the input rounded up, the exact unpadded length: 1 byte gives 2 characters, 2
  // give 3 and 3 give 4.
  out.reserve((data.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // The casts through uint8_t stop bytes of 0x80 and above from being sign-extended over their
    // neighbours where char is signed.
    const uint32_t v = uint32_t(uint8_t(data[i])) << 16 | uint32_t(uint8_t(data[i + 1])) << 8 |
                       uint8_t(data[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  const size_t rest = data.size() - i;
  // One leftover byte makes two characters and two make three, with zero bits filling the last.
  // "M" (77) gives the values 19 and 16, hence "TQ".
  if (rest > 0) {
    uint32_t v = uint32_t(uint8_t(data[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(data[i + 1])) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    if (rest == 2) out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

std::optional<std::string> Base64URLDecode(std::string_view text) {
  // A single character beyond a group of four carries 6 bits, too few for a byte, so no input
  // encodes to such a length.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    // strchr also matches the terminating NUL, which would yield the value 64, so a NUL in the
    // input is ruled out first.
    const char* at = c == '\0' ? nullptr : std::strchr(kAlphabet, c);
    if (at == nullptr) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(at - kAlphabet);
    bits += 6;
    // Fewer than 8 bits are pending before each character, so at most one byte comes out per step.
    // For "TQ" the accumulator reaches 1232 with 12 bits, and shifting by 4 gives 77. Older bits
    // shifted off the top of `acc` have already been output.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

}  // namespace cobble::tunneladdr
