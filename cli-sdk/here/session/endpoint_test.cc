#include "cli-sdk/here/session/endpoint.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli-sdk/here/session/tunnel.h"
#include "platform-components/tunneladdr/address.h"
#include "platform-components/tunneladdr/nodekey.h"
#include "tests/support/rfc7748_keys.h"

namespace cobble::session {
namespace {

// RFC 7748 section 6.1 (Alice).
constexpr auto& kPrivateHex = testsupport::kAlicePrivateHex;
constexpr auto& kPublicHex = testsupport::kAlicePublicHex;

std::string Upper(std::string s) {
  // The cast to unsigned char matters because toupper is undefined for negative values other than
  // EOF.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Dereferences the parse result unchecked, which relies on the constant being a valid public key.
tunneladdr::Key ThereKey() {
  return *tunneladdr::ParsePublicKey(std::string("nodekey:") + kPublicHex);
}

tunneladdr::RelayNode Node(std::string host, int port, bool insecure) {
  tunneladdr::RelayNode n;
  n.host = std::move(host);
  n.relay_port = port;
  n.insecure_for_tests = insecure;
  return n;
}

tunneladdr::RelayRegion Region(int id, std::vector<tunneladdr::RelayNode> nodes) {
  tunneladdr::RelayRegion r;
  // RelaysOf does not read the id; it only lets a test give regions an order that differs from
  // their numbers.
  r.id = id;
  r.nodes = std::move(nodes);
  return r;
}

// Encodes an address that names ThereKey as its server. With the defaults it has neither relays
// nor a region number, which is enough for the key comparison tests.
std::string AddressText(std::vector<tunneladdr::RelayRegion> regions = {},
                        std::optional<int> region_id = std::nullopt) {
  tunneladdr::Address addr;
  addr.server_key = ThereKey();
  addr.regions = std::move(regions);
  addr.region_id = region_id;
  return tunneladdr::Encode(addr);
}

// Fills only the two fields that CheckEndpoint and RelaysOf read; the rest keep their defaults.
Endpoint EndpointFor(std::string address, std::string there_node_key) {
  Endpoint e;
  e.Address = secret::Value(std::move(address));
  e.ThereNodeKey = std::move(there_node_key);
  return e;
}

// Lower case, like the text FormatPublicKey produces, so it matches an AddressText address
// exactly.
const std::string kThereKeyText = std::string("nodekey:") + kPublicHex;

TEST(CoversTest, ServiceStrings) {
  struct Case {
    const char* name;
    std::vector<std::string> services;
    uint16_t port;
    bool want;
  };
  // The overflow rows use the port that a 16-bit wrap would produce: 70000 - 65536 is 4464, and
  // 65536 wraps to 0. An unchecked cast in ParsePort would make them match. Similarly, "tcp:" is
  // tried on port 0, so that empty text read as zero would be noticed.
  const Case cases[] = {
      {"ssh on 22", {"ssh"}, 22, true},
      {"ssh on 2222", {"ssh"}, 2222, false},
      {"sftp on 22", {"sftp"}, 22, true},
      {"tcp:22 on 22", {"tcp:22"}, 22, true},
      {"tcp:7444 never covers 7444", {"tcp:7444"}, 7444, false},
      {"tcp range never covers 7444", {"tcp:7000-8000"}, 7444, false},
      {"tcp range covers its neighbour", {"tcp:7000-8000"}, 7445, true},
      {"openurl on 7444", {"openurl"}, 7444, true},
      {"openurl among others on 7444", {"ssh", "tcp:1-65535", "openurl"}, 7444, true},
      {"openurl on 22", {"openurl"}, 22, false},
      {"range low end", {"tcp:8000-8010"}, 8000, true},
      {"range middle", {"tcp:8000-8010"}, 8005, true},
      {"range high end", {"tcp:8000-8010"}, 8010, true},
      {"range past the end", {"tcp:8000-8010"}, 8011, false},
      {"reversed range", {"tcp:8010-8000"}, 8005, false},
      {"reversed range low end", {"tcp:8010-8000"}, 8010, false},
      {"tcp: alone", {"tcp:"}, 0, false},
      {"tcp:abc", {"tcp:abc"}, 80, false},
      {"tcp:80-", {"tcp:80-"}, 80, false},
      {"tcp:-80", {"tcp:-80"}, 80, false},
      {"tcp:70000", {"tcp:70000"}, 70000 - 65536, false},
      {"tcp:65536 does not wrap", {"tcp:65536"}, 0, false},
      {"tcp:1-2-3", {"tcp:1-2-3"}, 2, false},
      {"upper-case TCP", {"TCP:80"}, 80, false},
      {"upper-case SSH", {"SSH"}, 22, false},
      {"sign", {"tcp:+80"}, 80, false},
      {"space", {"tcp: 80"}, 80, false},
      {"hex", {"tcp:0x50"}, 80, false},
      {"empty list", {}, 22, false},
      {"leading zeros", {"tcp:0080"}, 80, true},
      {"many leading zeros", {"tcp:0000000000000080"}, 80, true},
      {"port 0", {"tcp:0"}, 0, true},
      {"full range", {"tcp:0-65535"}, 65535, true},
      {"bad entry skipped", {"tcp:abc", "tcp:443"}, 443, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Covers(c.services, c.port), c.want);
    Endpoint e;
    e.Services = c.services;
    // The member passes its own Services to the free function, so both must give the same answer
    // for each row.
    EXPECT_EQ(e.Covers(c.port), c.want);
  }
}

TEST(ServiceForTest, NamesThePort) {
  struct Case {
    uint16_t port;
    const char* want;
  };
  // Includes both special ports and both ends of the 16-bit range.
  const Case cases[] = {
      {22, "ssh"}, {7444, "openurl"}, {8080, "tcp:8080"}, {0, "tcp:0"}, {65535, "tcp:65535"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    EXPECT_EQ(ServiceFor(c.port), c.want);
    // What the session asks for is what the endpoint must then cover.
    EXPECT_TRUE(Covers({ServiceFor(c.port)}, c.port));
  }
}

TEST(ParseNodeKeyTest, DerivesPublicAndKeepsPrivateText) {
  // The same key in lower and upper case: the private text must come back as given, while the
  // public half is derived and formatted anew, so it is lower case both times.
  for (const std::string& text :
       {std::string("privkey:") + kPrivateHex, "privkey:" + Upper(kPrivateHex)}) {
    SCOPED_TRACE(text);
    Result<NodeKey> key = ParseNodeKey(secret::Value(text));
    ASSERT_TRUE(key.ok()) << key.err().Text();
    EXPECT_EQ(key->Private.Reveal(), text);
    EXPECT_EQ(key->Public, kThereKeyText);
  }
}

TEST(ParseNodeKeyTest, RejectsBadTextWithoutEcho) {
  struct Case {
    const char* name;
    std::string text;
  };
  // Each row breaks one rule. "short" drops two hex digits, which is one byte, and "public prefix"
  // puts the private digits behind the wrong label.
  const Case cases[] = {
      {"empty", ""},
      {"no prefix", kPrivateHex},
      {"public prefix", std::string("nodekey:") + kPrivateHex},
      {"short", std::string("privkey:") + std::string(kPrivateHex).substr(2)},
      {"all zero", "privkey:" + std::string(64, '0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<NodeKey> key = ParseNodeKey(secret::Value(c.text));
    ASSERT_FALSE(key.ok());
    const std::string msg = key.err().Text();
    // rfind with position 0 can match only at the start, so this is a prefix test. It requires the
    // parser's reason to follow the session's own prefix.
    EXPECT_EQ(msg.rfind("session: parse node key: tunneladdr: ", 0), 0u) << msg;
    // Sixteen digits from the middle of the key are enough to reveal a message that quotes the
    // input, even in part.
    EXPECT_EQ(msg.find(std::string(kPrivateHex).substr(10, 16)), std::string::npos) << msg;
  }
}

TEST(ParseNodeKeyTest, UseNodeKeyTakesAWellFormedPublicTextAsGiven) {
  const secret::Value priv(std::string("privkey:") + kPrivateHex);
  struct Case {
    const char* name;
    std::string public_text;
    std::string want;
  };
  const Case cases[] = {
      {"given", "nodekey:" + std::string(64, 'c'), "nodekey:" + std::string(64, 'c')},
      {"malformed: derived instead", "nodekey:" + Upper(kPublicHex), kThereKeyText},
      {"empty: derived instead", "", kThereKeyText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<NodeKey> key = UseNodeKey(priv, c.public_text);
    ASSERT_TRUE(key.ok()) << key.err().Text();
    EXPECT_EQ(key->Public, c.want);
    EXPECT_EQ(ParseNodeKey(priv)->Public, c.want);  // remembered for later parses
  }
  Result<NodeKey> zero = UseNodeKey(secret::Value("privkey:" + std::string(64, '0')),
                                    "nodekey:" + std::string(64, 'c'));
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.err().Text().rfind("session: parse node key: tunneladdr: ", 0), 0u);
  // A parse of another text computes its own pair, and the first one is computed again after.
  const secret::Value upper("privkey:" + Upper(kPrivateHex));
  EXPECT_EQ(ParseNodeKey(upper)->Public, kThereKeyText);
  EXPECT_EQ(ParseNodeKey(priv)->Public, kThereKeyText);
}

TEST(CheckEndpointTest, BindsAddressToThereNodeKey) {
  const std::string addr = AddressText();
  // Well formed but different. AddressFor compares it as text and does not parse it.
  const std::string other_key = "nodekey:" + std::string(64, 'b');
  struct Case {
    const char* name;
    Endpoint endpoint;
    Error want;
  };
  // The malformed rows all carry the right node key, so only the address can cause the failure.
  // The mismatch rows do the reverse and keep the valid address.
  const Case cases[] = {
      {"matching key", EndpointFor(addr, kThereKeyText), Error()},
      {"other key", EndpointFor(addr, other_key), ErrAddressMismatch},
      {"same key in upper case", EndpointFor(addr, "nodekey:" + Upper(kPublicHex)),
       ErrAddressMismatch},
      {"empty there key", EndpointFor(addr, ""), ErrAddressMismatch},
      {"empty address", EndpointFor("", kThereKeyText), ErrMalformedAddress},
      {"truncated address", EndpointFor(addr.substr(0, addr.size() - 3), kThereKeyText),
       ErrMalformedAddress},
      {"bad prefix", EndpointFor("xx" + addr.substr(2), kThereKeyText), ErrMalformedAddress},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = CheckEndpoint(c.endpoint);
    // The default Error stands for success in the first row, so one comparison serves accepted and
    // rejected endpoints alike.
    EXPECT_TRUE(err.SameAs(c.want)) << err.Text();
    // Starts after the first two characters, which the "bad prefix" row replaces, so the fragment
    // searched for is present in that row's input too.
    EXPECT_EQ(err.Text().find(addr.substr(2, 12)), std::string::npos);
  }
  // Pins the exact wording, since the comparisons above would still pass if a message changed.
  EXPECT_EQ(ErrMalformedAddress.Text(), "session: malformed tunnel address");
  EXPECT_EQ(ErrAddressMismatch.Text(),
            "session: tunnel address does not match the there's node key");
}

TEST(RelaysOfTest, ListsNamedRelaysInOrder) {
  using relaycert::Relay;
  struct Case {
    const char* name;
    Endpoint endpoint;
    std::vector<Relay> want;
    Error want_err;
  };
  // Region 3 is listed before region 1, so sorting by id would fail the first row. That row also
  // shows port 0 passed on unchanged and the empty host dropped from between two kept nodes. The
  // last two rows separate the failures: an unparsable address gives an empty list without an
  // error, whereas a foreign key is reported even though the address names a relay.
  const Case cases[] = {
      {"regions then nodes in order, empty hosts skipped",
       EndpointFor(AddressText({Region(3, {Node("a.example", 0, false), Node("", 443, true),
                                           Node("b.example", 8443, true)}),
                                Region(1, {Node("2001:db8::1", 443, false)})}),
                   kThereKeyText),
       {Relay{.Host = "a.example", .Port = 0, .InsecureForTests = false},
        Relay{.Host = "b.example", .Port = 8443, .InsecureForTests = true},
        Relay{.Host = "2001:db8::1", .Port = 443, .InsecureForTests = false}},
       Error()},
      {"nodes without host names",
       EndpointFor(AddressText({Region(1, {Node("", 1, true)})}), kThereKeyText),
       {},
       Error()},
      {"region number only", EndpointFor(AddressText({}, 3), kThereKeyText), {}, Error()},
      {"unparsable address", EndpointFor("tc!!", kThereKeyText), {}, Error()},
      {"other there key",
       EndpointFor(AddressText({Region(1, {Node("a.example", 0, false)})}),
                   "nodekey:" + std::string(64, 'c')),
       {},
       ErrAddressMismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::vector<Relay>> got = RelaysOf(c.endpoint);
    EXPECT_TRUE(got.err().SameAs(c.want_err)) << got.err().Text();
    // A failed result holds no list to dereference, so the mismatch row is judged by its error
    // alone.
    if (got.ok()) {
      EXPECT_EQ(*got, c.want);
    }
  }
}

// The smallest tunnel that can be instantiated, without PathProber among its bases, for the
// negative half of the lookup test.
class PlainTunnel : public Tunnel {
 public:
  Error Close() override { return Error(); }
  // The test never dials, so a fixed error is enough to satisfy the interface.
  Result<ConnPtr> DialTCPPort(const Context&, uint16_t) override { return ErrClosed; }
};

// Differs from PlainTunnel only by the extra base, so a different lookup result can come only from
// that.
class ProbingTunnel : public PlainTunnel, public PathProber {
 public:
  Result<PathProbe> ProbePath(const Context&) override {
    return PathProbe{.Path = kPathDirect, .Latency = 3 * kMillisecond};
  }
};

TEST(TunnelTest, PathProberIsFoundOnlyWhereOffered) {
  // Both are held as TunnelPtr, so the static type is the same and the lookup has to depend on the
  // object behind it.
  TunnelPtr plain = std::make_shared<PlainTunnel>();
  TunnelPtr probing = std::make_shared<ProbingTunnel>();
  EXPECT_EQ(AsPathProber(plain.get()), nullptr);
  PathProber* prober = AsPathProber(probing.get());
  // Fatal on failure, because the next statement calls through the pointer.
  ASSERT_NE(prober, nullptr);
  Result<PathProbe> probe = prober->ProbePath(Context::Background());
  ASSERT_TRUE(probe.ok());
  // Compares with the literal rather than kPathDirect, so changing the constant's text would fail
  // here.
  EXPECT_EQ(probe->Path, "direct");
  // A default probe is the "unknown" answer with no latency.
  EXPECT_EQ(PathProbe{}.Path, "unknown");
  // Zero alone does not mean a very fast path; Path has to be read along with it.
  EXPECT_EQ(PathProbe{}.Latency, Duration(0));
}

}  // namespace
}  // namespace cobble::session
