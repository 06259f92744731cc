/*
 * Checks that tunnel addresses survive encoding and parsing, that unusual but acceptable input is
 * understood, and that bad input fails with an exact message that leaks nothing. Well-formed
 * values start as Address structs and go through Encode and then Parse. Input that Encode would
 * not write is built one level lower, from CBOR values or raw hex bytes, then wrapped in base64url
 * behind the prefix and given to Parse. The table-driven tests put the case name into failures
 * with SCOPED_TRACE. Endpoint text, socket addresses and base64url also have checks of their own.
 */
#include "platform-components/tunneladdr/address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform-components/tunneladdr/cbor.h"

namespace cobble::tunneladdr {
namespace {

using cbor::Value;

// Fills the key with consecutive bytes that wrap past 255: KeyOf(1) runs from 01 to 20 hex,
// KeyOf(2) from 02 to 21. Different seeds differ at every position, so a key stored in the wrong
// field shows up in a comparison.
Key KeyOf(uint8_t seed) {
  Key k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(seed + i);
  return k;
}

// Takes the text up to the first NUL, so it suits map keys and plain texts but not data with zero
// bytes.
Value T(const char* s) { return Value::Text(s); }
// Copies by length, so zero bytes inside a key survive.
Value B(const Key& k) { return Value::Bytes(std::string(k.begin(), k.end())); }

// An address map with the server key and `extra` entries, in the text form.
std::string AddressText(std::vector<std::pair<Value, Value>> extra) {
  // The server key goes in last, but the encoder sorts map entries, so its place here does not
  // affect the bytes. `extra` must not hold a "p" of its own, or the map would have that key twice
  // and Parse would reject it.
  extra.emplace_back(T("p"), B(KeyOf(1)));
  return "tc" + Base64URLEncode(cbor::Encode(Value::Map(std::move(extra))));
}

// Turns each pair of digits into one byte, so "bf61" gives two bytes. A lone last digit is
// dropped, and std::stoi throws if it finds no hex digit in a pair.
std::string FromHex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

UDPEndpoint Ep(const char* text) {
  std::optional<UDPEndpoint> ep = UDPEndpoint::Parse(text);
  // ASSERT_TRUE needs a function returning void, so a bad literal is recorded as a failure here
  // and a default endpoint with port 0 goes back to the caller.
  EXPECT_TRUE(ep.has_value()) << text;
  return ep.value_or(UDPEndpoint{});
}

// Sets just the three fields that normalisation looks at; the rest keep their defaults.
RelayNode Node(std::string name, int region, std::string host) {
  RelayNode n;
  n.name = std::move(name);
  n.region = region;
  n.host = std::move(host);
  return n;
}

// Gives every field a value other than its default, so a field lost by Encode or Parse makes the
// round trip fail. The STUN port -1 is also the lowest value Parse accepts, and relay port 8443
// differs from the 443 that a missing port stands for.
RelayNode FullNode() {
  RelayNode n = Node("relay-1a", 7, "relay1.example.net");
  n.cert_name = "relay1.example.net";
  n.ipv4 = "192.0.2.10";
  n.ipv6 = "2001:db8::10";
  n.stun_port = -1;
  n.relay_port = 8443;
  n.insecure_for_tests = true;
  return n;
}

// `name` comes after `nodes` in the arguments, unlike the field order of RelayRegion.
RelayRegion Region(int id, std::string code, std::vector<RelayNode> nodes = {},
                   std::string name = "") {
  RelayRegion r;
  r.id = id;
  r.code = std::move(code);
  r.name = std::move(name);
  r.nodes = std::move(nodes);
  return r;
}

// An address with server key KeyOf(1), changed by `edit`.
template <class F>
Address With(F edit) {
  Address a;
  // The server key is the one required part, so an edit that does nothing still leaves an address
  // that parses.
  a.server_key = KeyOf(1);
  edit(a);
  return a;
}

// The inputs must already be in the form Parse leaves behind, because the result is compared with
// the original struct. A region with number 0 or an empty code would come back changed.
TEST(AddressTest, EncodeThenParseRoundTrips) {
  struct Case {
    const char* name;
    Address addr;
  };
  const Case cases[] = {
      {"server key only", With([](Address&) {})},
      {"all keys", With([](Address& a) {
         a.disco_key = KeyOf(2);
         a.preshared_key = KeyOf(3);
       })},
      {"region number without regions", With([](Address& a) { a.region_id = -1; })},
      {"regions and nodes", With([](Address& a) {
         // The two equal nodes check that duplicates are not merged. Region 9 has its own number
         // as code, which is what Parse would fill in, and its empty node list has to come back
         // empty.
         a.regions = {Region(7, "fra", {FullNode(), FullNode()}, "Frankfurt"), Region(9, "9")};
       })},
      {"direct endpoints", With([](Address& a) {
         a.endpoints = {Ep("192.0.2.1:51820"), Ep("[2001:db8::1]:443"), Ep("127.0.0.1:1")};
       })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = Encode(c.addr);
    EXPECT_EQ(text.rfind("tc", 0), 0u);
    Result<Address> got = Parse(text);
    // ASSERT ends the whole test, not just this case, so a failed result is not dereferenced
    // below.
    ASSERT_TRUE(got.ok()) << got.err().Text();
    EXPECT_EQ(*got, c.addr);
  }
}

// Encode leaves out zero numbers and empty texts, so Parse meets these regions with the keys
// missing and has to fill them in. Positions count from 1 over the whole list: in the first case
// the region without a number stands second, after region 5, and becomes 2.
TEST(AddressTest, ParseNormalisesRegionsAndNodes) {
  struct Case {
    const char* name;
    std::vector<RelayRegion> in;
    std::vector<RelayRegion> want;
  };
  // In the last case n1 keeps region 9 although it sits in region 4, since a node region is
  // replaced when it is 0. The empty node gets region 4 but stays nameless, because it has no host
  // to take a name from.
  const Case cases[] = {
      {"region number 0 becomes its 1-based position and code",
       {Region(5, ""), Region(0, "")},
       {Region(5, "5"), Region(2, "2")}},
      {"negative region number kept", {Region(-3, "")}, {Region(-3, "-3")}},
      {"given code kept", {Region(0, "ams")}, {Region(1, "ams")}},
      {"node name defaults to host, node region to the region's",
       {Region(0, "", {Node("", 0, "r.example")}),
        Region(4, "", {Node("n1", 9, "s.example"), RelayNode{}})},
       {Region(1, "1", {Node("r.example", 1, "r.example")}),
        Region(4, "4", {Node("n1", 9, "s.example"), Node("", 4, "")})}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Address> got = Parse(Encode(With([&](Address& a) { a.regions = c.in; })));
    ASSERT_TRUE(got.ok()) << got.err().Text();
    EXPECT_EQ(got->regions, c.want);
  }
}

// Covers forms that Encode does not write but that still describe a valid address. The first three
// cases go through the CBOR encoder; the others need hand-written bytes, because that encoder
// writes neither tags nor open lengths.
TEST(AddressTest, AcceptsLenientEncodings) {
  // The head 58 20 announces a byte string with a one-byte length of 32, and each pair of the 64
  // digits is one byte.
  const std::string key_hex = "5820" + std::string(64, 'a');  // 32 bytes of 0xaa
  Address aa_addr;
  aa_addr.server_key.fill(0xaa);
  struct Case {
    const char* name;
    std::string text;
    Address want;
  };
  // In the hex cases 61 70 is the text "p". bf to ff is a map of open length, d8 40 is a tag that
  // the decoder drops, and 5f to ff is a byte string in two chunks, each with head 50 for 16
  // bytes, which join to the required 32.
  const Case cases[] = {
      {"unknown keys at every level ignored",
       AddressText(
           {{T("z"), Value::Array({Value::Uint(1), Value::Map({})})},
            {Value::Uint(7), T("int key")},
            {T("r"),
             Value::Array({Value::Map(
                 {{T("zz"), Value::Bool(true)},
                  {T("N"), Value::Array({Value::Map(
                               {{T("h"), T("r.example")}, {T("?"), Value::Float(1.5)}})})}})})}}),
       With([](Address& a) { a.regions = {Region(1, "1", {Node("r.example", 1, "r.example")})}; })},
      {"null values mean absent",
       AddressText({{T("k"), Value::Null()},
                    {T("r"), Value::Null()},
                    {T("i"), Value::Null()},
                    {T("e"), Value::Null()}}),
       With([](Address&) {})},
      {"null fields of a node",
       AddressText(
           {{T("r"), Value::Array({Value::Map(
                         {{T("N"), Value::Array({Value::Map({{T("h"), Value::Null()},
                                                             {T("x"), Value::Null()}})})}})})}}),
       With([](Address& a) { a.regions = {Region(1, "1", {Node("", 1, "")})}; })},
      {"indefinite-length map", "tc" + Base64URLEncode(FromHex("bf6170" + key_hex + "ff")),
       aa_addr},
      {"tagged key", "tc" + Base64URLEncode(FromHex("a16170d840" + key_hex)), aa_addr},
      {"indefinite byte string key",
       "tc" + Base64URLEncode(FromHex("a161705f50" + std::string(32, 'a') + "50" +
                                      std::string(32, 'a') + "ff")),
       aa_addr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Address> got = Parse(c.text);
    ASSERT_TRUE(got.ok()) << got.err().Text();
    EXPECT_EQ(*got, c.want);
  }
}

// Messages are compared whole, so new wording in Parse or in the CBOR reader, whose text follows
// "cbor: ", has to be matched here.
TEST(AddressTest, RejectsMalformedAddressesWithoutEchoingThem) {
  // A marker used as the offending value, so that a message quoting decoded content is caught.
  const Value secret_text = T("SECRETSECRET");
  // A valid node to stand first, so that the null after it must be reported with index 1; the
  // indexes in these messages count from 0.
  const Value node_with = Value::Map({{T("h"), T("r.example")}});
  auto regions = [](std::vector<Value> items) {
    return std::pair<Value, Value>(T("r"), Value::Array(std::move(items)));
  };
  auto region_with_nodes = [](std::vector<Value> nodes) {
    return Value::Map({{T("N"), Value::Array(std::move(nodes))}});
  };
  // The kind is set by hand on a default value. It is encoded as f7 instead of the f6 of null, and
  // Parse has to report both in the same words.
  Value undefined;
  undefined.kind = Value::Kind::kUndefined;
  // Builds a map with one entry, which serves for a region as well as for a node.
  auto node = [](const char* key, Value v) { return Value::Map({{T(key), std::move(v)}}); };
  struct Case {
    const char* name;
    std::string text;
    const char* want;
  };
  // For "impossible length", a map with one 32-byte key takes 37 bytes and so 50 base64url digits;
  // three more make 53, which leaves 1 when divided by 4, and no whole number of bytes gives that.
  // In "not CBOR" the first byte ff is a break with nothing open to end. The numeric cases sit
  // just past a limit: 2147483648 for a region number, 65536 and -1 for the relay port, -2 for the
  // STUN port.
  const Case cases[] = {
      {"no prefix", "xx" + Encode(Address{}).substr(2),
       "tunneladdr: address does not begin with \"tc\""},
      {"upper-case prefix", "TC" + Encode(Address{}).substr(2),
       "tunneladdr: address does not begin with \"tc\""},
      {"padding", Encode(Address{}) + "=", "tunneladdr: address is not unpadded base64url"},
      {"standard alphabet", Encode(Address{}) + "+/+/",
       "tunneladdr: address is not unpadded base64url"},
      {"whitespace", Encode(Address{}) + "\n", "tunneladdr: address is not unpadded base64url"},
      {"impossible length", Encode(Address{}) + "AAA",
       "tunneladdr: address is not unpadded base64url"},
      {"not CBOR", "tc" + Base64URLEncode("\xff SECRETSECRET"),
       "tunneladdr: address is not valid CBOR: cbor: unexpected break"},
      {"trailing bytes",
       "tc" + Base64URLEncode(cbor::Encode(Value::Map({{T("p"), B(KeyOf(1))}})) + "SECRETSECRET"),
       "tunneladdr: address is not valid CBOR: cbor: trailing bytes after the item"},
      {"not a map", "tc" + Base64URLEncode(cbor::Encode(Value::Array({secret_text}))),
       "tunneladdr: address is not a CBOR map"},
      {"empty", "tc", "tunneladdr: address is not valid CBOR: cbor: unexpected end of data"},
      {"no server key",
       "tc" + Base64URLEncode(cbor::Encode(Value::Map({{T("e"), Value::Array({})}}))),
       "tunneladdr: address has no server key"},
      {"null server key",
       "tc" + Base64URLEncode(cbor::Encode(Value::Map({{T("p"), Value::Null()}}))),
       "tunneladdr: address has no server key"},
      {"short server key",
       "tc" + Base64URLEncode(
                  cbor::Encode(Value::Map({{T("p"), Value::Bytes(std::string(31, 'S'))}}))),
       "tunneladdr: \"p\" of the address must be a 32-byte byte string"},
      {"text server key", "tc" + Base64URLEncode(cbor::Encode(Value::Map({{T("p"), secret_text}}))),
       "tunneladdr: \"p\" of the address must be a 32-byte byte string"},
      {"short pre-shared key", AddressText({{T("q"), Value::Bytes("SECRETSECRET")}}),
       "tunneladdr: \"q\" of the address must be a 32-byte byte string"},
      {"duplicate unknown key", AddressText({{T("z"), Value::Uint(1)}, {T("z"), Value::Uint(2)}}),
       "tunneladdr: duplicate key in the address"},
      {"region number as text", AddressText({{T("i"), secret_text}}),
       "tunneladdr: \"i\" of the address must be an integer from -2147483648 to 2147483647"},
      {"region number too big", AddressText({{T("i"), Value::Uint(1ull << 31)}}),
       "tunneladdr: \"i\" of the address must be an integer from -2147483648 to 2147483647"},
      {"regions not an array", AddressText({{T("r"), Value::Map({})}}),
       "tunneladdr: \"r\" of the address must be an array"},
      {"null region", AddressText({regions({Value::Map({}), Value::Null()})}),
       "tunneladdr: relay region 1 is null"},
      {"undefined region", AddressText({regions({Value::Map({}), undefined})}),
       "tunneladdr: relay region 1 is null"},
      {"region not a map", AddressText({regions({secret_text})}),
       "tunneladdr: relay region must be a map"},
      {"region code not text", AddressText({regions({node("c", Value::Uint(1))})}),
       "tunneladdr: \"c\" of relay region must be a text string"},
      {"nodes not an array", AddressText({regions({node("N", secret_text)})}),
       "tunneladdr: \"N\" of relay region must be an array"},
      {"null node", AddressText({regions({region_with_nodes({node_with, Value::Null()})})}),
       "tunneladdr: relay node 1 is null"},
      {"node not a map", AddressText({regions({region_with_nodes({secret_text})})}),
       "tunneladdr: relay node must be a map"},
      {"host as bytes",
       AddressText({regions({region_with_nodes({node("h", Value::Bytes("SECRETSECRET"))})})}),
       "tunneladdr: \"h\" of relay node must be a text string"},
      {"flag as integer", AddressText({regions({region_with_nodes({node("x", Value::Uint(1))})})}),
       "tunneladdr: \"x\" of relay node must be a boolean"},
      {"relay port too big",
       AddressText({regions({region_with_nodes({node("d", Value::Uint(65536))})})}),
       "tunneladdr: \"d\" of relay node must be an integer from 0 to 65535"},
      {"negative relay port",
       AddressText({regions({region_with_nodes({node("d", Value::Int(-1))})})}),
       "tunneladdr: \"d\" of relay node must be an integer from 0 to 65535"},
      {"stun port below -1",
       AddressText({regions({region_with_nodes({node("s", Value::Int(-2))})})}),
       "tunneladdr: \"s\" of relay node must be an integer from -1 to 65535"},
      {"duplicate node key",
       AddressText({regions(
           {region_with_nodes({Value::Map({{T("h"), secret_text}, {T("h"), secret_text}})})})}),
       "tunneladdr: duplicate key in relay node"},
      {"endpoints not an array", AddressText({{T("e"), secret_text}}),
       "tunneladdr: \"e\" of the address must be an array"},
      {"endpoint not text", AddressText({{T("e"), Value::Array({Value::Bytes("SECRETSECRET")})}}),
       "tunneladdr: \"e\" of the address must be an array of texts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Address> got = Parse(c.text);
    ASSERT_FALSE(got.ok());
    const std::string msg = got.err().Text();
    EXPECT_EQ(msg, c.want);
    // Finds decoded content in the message; the window check below finds the encoded text, in
    // which base64url hides the marker.
    EXPECT_EQ(msg.find("SECRET"), std::string::npos);
    // No 8-character window of the text appears in the message.
    for (size_t i = 0; i + 8 <= c.text.size(); ++i) {
      // Texts under 8 characters, such as "tc", have no window and skip the loop.
      ASSERT_EQ(msg.find(c.text.substr(i, 8)), std::string::npos) << "window at " << i;
    }
  }
}

TEST(AddressTest, DirectEndpointsKeepOrderAndSkipUnusableEntries) {
  // Four entries survive. The others have a host name, no port, a port of 0 or 65536, a zone
  // suffix, an IPv6 address without brackets, a sign or letter in the port, or no text at all.
  // Leading zeros in a port are accepted, so 00080 is 80.
  const char* entries[] = {
      "192.0.2.1:51820",
      "host.example:51820",
      "[2001:db8::1]:443",
      "192.0.2.2",
      "192.0.2.3:0",
      "192.0.2.4:65536",
      "[::1]",
      "[fe80::1%eth0]:5",
      "::1:80",
      "192.0.2.5:+80",
      "[::1]:80x",
      "",
      "[::ffff:192.0.2.9]:7",
      "127.0.0.1:00080",
  };
  std::vector<Value> items;
  for (const char* e : entries) items.push_back(T(e));
  Result<Address> got = Parse(AddressText({{T("e"), Value::Array(std::move(items))}}));
  ASSERT_TRUE(got.ok()) << got.err().Text();
  std::vector<std::string> texts;
  // Comparing printed forms tests String() as well: the port 00080 comes out as 80, and the
  // IPv4-mapped address stays in brackets as IPv6.
  for (const UDPEndpoint& ep : got->endpoints) texts.push_back(ep.String());
  EXPECT_EQ(texts, (std::vector<std::string>{"192.0.2.1:51820", "[2001:db8::1]:443",
                                             "[::ffff:192.0.2.9]:7", "127.0.0.1:80"}));
}

TEST(UDPEndpointTest, ToSockaddrFillsFamilyAddressAndPort) {
  sockaddr_storage ss;
  UDPEndpoint v4 = Ep("192.0.2.1:51820");
  // The length has to be that of the family's own structure, not of sockaddr_storage, since it is
  // what sendto is given.
  ASSERT_EQ(v4.ToSockaddr(&ss), sizeof(sockaddr_in));
  const auto* sin = reinterpret_cast<const sockaddr_in*>(&ss);
  EXPECT_EQ(sin->sin_family, AF_INET);
  EXPECT_EQ(ntohs(sin->sin_port), 51820);
  EXPECT_EQ(ntohl(sin->sin_addr.s_addr), 0xc0000201u);

  UDPEndpoint v6 = Ep("[2001:db8::1]:443");
  // The same storage is used again, so this call has to replace the family, port and address left
  // by the IPv4 one.
  ASSERT_EQ(v6.ToSockaddr(&ss), sizeof(sockaddr_in6));
  const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&ss);
  EXPECT_EQ(sin6->sin6_family, AF_INET6);
  EXPECT_EQ(ntohs(sin6->sin6_port), 443);
  char buf[INET6_ADDRSTRLEN];
  ASSERT_NE(inet_ntop(AF_INET6, &sin6->sin6_addr, buf, sizeof buf), nullptr);
  EXPECT_STREQ(buf, "2001:db8::1");
}

TEST(Base64URLTest, EncodesUnpaddedAndDecodesBack) {
  struct Case {
    const char* name;
    std::string data;
    const char* text;
  };
  // One and two leftover bytes give two and three digits with no padding. In the last row fb ff bf
  // splits into the six-bit values 62, 63, 62, 63, which this alphabet writes as "-" and "_".
  const Case cases[] = {
      {"empty", "", ""},
      {"one byte", "f", "Zg"},
      {"two bytes", "fo", "Zm8"},
      {"three bytes", "foo", "Zm9v"},
      {"url alphabet", "\xfb\xff\xbf", "-_-_"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Base64URLEncode(c.data), c.text);
    EXPECT_EQ(Base64URLDecode(c.text), std::optional<std::string>(c.data));
  }
  // A single digit carries 6 bits, less than one byte. The other texts hold padding, a newline,
  // "+" or "/" of the standard alphabet, or a character outside both alphabets.
  for (const char* bad : {"Z", "Zg==", "Zm9v\n", "Zm+v", "Zm/v", "Zm9v!"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Base64URLDecode(bad).has_value());
  }
}

}  // namespace
}  // namespace cobble::tunneladdr
