/*
 * Checks the tunnel factory and the ping conversion with tables of cases, then runs a real tunnel
 * against a there in a separate process. The tables need no peer, since they never dial or ping.
 * The last test depends on matching keys at both ends and on its order: start the process, build
 * the address from its endpoint, then dial, echo, probe and close.
 */
#include "cli-sdk/here/session/peer_tunnel.h"

#include <gtest/gtest.h>

#include "platform-components/peertunnel/test_there.h"
#include "platform-components/tunneladdr/nodekey.h"

namespace cobble::session {
namespace {

using peertunnel::testing::AddressText;
using peertunnel::testing::MustNewKey;
using peertunnel::testing::MustPublic;

TEST(PeerTunnelTest, FactoryChecksEndpointAndKeyBeforeMakingAnything) {
  const tunneladdr::Key there = MustPublic(MustNewKey());
  const std::string there_text = tunneladdr::FormatPublicKey(there);
  const std::string good = AddressText(there, {"127.0.0.1:9"});
  // Well formed, but built from a different key than the one put in ep.ThereNodeKey, so only the
  // comparison of the two can reject it.
  const std::string other = AddressText(MustPublic(MustNewKey()), {"127.0.0.1:9"});
  struct Case {
    const char* name;
    std::string address;
    std::string key;
    Error want;               // a sentinel in the chain, or empty
    const char* want_prefix;  // else the text's beginning; "" for success
  };
  const Case cases[] = {
      {"malformed address", "tcnot-cbor", "", ErrMalformedAddress, ""},
      {"address of another there", other, "", ErrAddressMismatch, ""},
      {"key without the private prefix", good, there_text, Error(), "session: parse node key: "},
      {"no key: a fresh one", good, "", Error(), ""},
      {"a key", good, tunneladdr::FormatPrivateKey(MustNewKey()), Error(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Endpoint ep;
    ep.Address = secret::Value(c.address);
    ep.ThereNodeKey = there_text;
    Result<TunnelPtr> t = PeerTunnel(ep, secret::Value(c.key));
    // A sentinel is checked first, then a text prefix; a row with neither must succeed.
    if (!c.want.ok()) {
      EXPECT_TRUE(Is(t.err(), c.want)) << t.err().Text();
    } else if (*c.want_prefix != '\0') {
      // With start position 0, rfind can match only at the beginning, so a prefix found later in
      // the text fails too.
      EXPECT_EQ(t.err().Text().rfind(c.want_prefix, 0), 0u) << t.err().Text();
    } else {
      ASSERT_TRUE(t.ok()) << t.err().Text();
      // Session::ProbePath relies on this lookup and returns a default probe when it yields null.
      EXPECT_NE(AsPathProber(t->get()), nullptr);
      EXPECT_TRUE((*t)->Close().ok());
    }
  }
}

TEST(PeerTunnelTest, PathProbeFromPingResult) {
  struct Case {
    const char* name;
    bool has_result;
    peertunnel::PingResult r;
    const char* path;
    int64_t latency_ns;
  };
  // The braces hold latency in seconds, endpoint, peer relay and relay region, in that order.
  const Case cases[] = {
      {"no result", false, {}, kPathUnknown, 0},
      {"relayed wins over direct", true, {0.002, "127.0.0.1:1", "", 5}, kPathRelayed, 2000000},
      {"peer relay text", true, {0, "", "relay-a", 0}, kPathRelayed, 0},
      {"direct", true, {0.0123, "127.0.0.1:1", "", 0}, kPathDirect, 12300000},
      {"negative latency", true, {-1, "127.0.0.1:1", "", 0}, kPathDirect, 0},
      {"nothing known", true, {0, "", "", 0}, kPathUnknown, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PathProbe p = pathProbeOf(c.has_result ? &c.r : nullptr);
    EXPECT_EQ(p.Path, c.path);
    EXPECT_EQ(p.Latency.count(), c.latency_ns);
  }
}

TEST(PeerTunnelTest, DialsAndProbesAThereInAnotherProcess) {
  const tunneladdr::Key there_key = MustNewKey(), device_key = MustNewKey(), psk = MustNewKey();
  peertunnel::testing::ThereProcess there;
  ASSERT_EQ(there.Start(PEERTUNNEL_TEST_THERE, there_key, MustPublic(device_key), psk), "");
  Endpoint ep;
  // The address carries the same psk and the endpoint the started process reports, so it can be
  // built only after Start.
  ep.Address = secret::Value(AddressText(MustPublic(there_key), {there.endpoint()}, psk));
  ep.ThereNodeKey = tunneladdr::FormatPublicKey(MustPublic(there_key));
  Result<TunnelPtr> t = PeerTunnel(ep, secret::Value(tunneladdr::FormatPrivateKey(device_key)));
  ASSERT_TRUE(t.ok()) << t.err().Text();

  // One 20 s limit covers both the dial and the probe, so cancel must wait until ProbePath has
  // returned.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20 * kSecond);
  Result<ConnPtr> conn = (*t)->DialTCPPort(ctx, 7);
  ASSERT_TRUE(conn.ok()) << conn.err().Text();
  EXPECT_EQ(peertunnel::testing::EchoRoundTrip(**conn, 256 * 1024, 1), "");
  Result<PathProbe> probe = AsPathProber(t->get())->ProbePath(ctx);
  cancel();
  ASSERT_TRUE(probe.ok()) << probe.err().Text();
  // The address was given just the process's own endpoint and no relay, hence a direct path.
  EXPECT_EQ(probe->Path, kPathDirect);
  EXPECT_GT(probe->Latency.count(), 0);
  EXPECT_TRUE((*t)->Close().ok());
}

}  // namespace
}  // namespace cobble::session
