// The peer tunnel client against a stock WireGuard there: wireguard-go in a network namespace
// made by this test, joined to the host by a veth pair, configured from the keys alone (its
// interface address is the there's in-tunnel address, the device's is its peer's allowed IP),
// with a TCP echo on the there's address (a listener this test opens inside the namespace).
// Needs root, `ip netns`, wireguard-go and wg; skips with the reason otherwise. Namespaces left
// behind by an earlier run that died are removed at start.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include "platform-components/peertunnel/client.h"
#include "platform-components/peertunnel/client_testing.h"
#include "platform-components/peertunnel/interop_netns.h"
#include "platform-components/peertunnel/test_there.h"

namespace cobble::peertunnel {
namespace {

using testing::AddressText;
using testing::ExpectEchoesIntact;
using testing::kEchoPort;
using testing::kStreamLimit;
using testing::MustDial;
using testing::MustMakeClient;
using testing::MustNewKey;
using testing::MustPublic;
using testing::Output;
using testing::PingWithin;
using testing::RemoveStaleNamespaces;
using testing::SkipReason;
using testing::StockThere;

class InteropTest : public testing::StockThereSuite<233> {
 protected:
  static std::shared_ptr<Client> MakeClient(const tunneladdr::Key& key) {
    Config cfg;
    cfg.address = Address();
    cfg.node_key = key;
    return MustMakeClient(std::move(cfg));
  }
};

TEST_F(InteropTest, SixtyFourMiBEachWayArriveIntact) {
  auto client = MakeClient(device_key_);
  ASSERT_TRUE(client);
  ConnPtr conn = MustDial(*client, kEchoPort);
  ASSERT_TRUE(conn);
  constexpr size_t kBytes = 64 << 20;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(testing::EchoRoundTrip(*conn, kBytes, 7, kStreamLimit), "");
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("64 MiB each way through wireguard-go in %.2f s: %.0f Mbit/s per direction\n", secs,
              kBytes * 8 / secs / 1e6);
  EXPECT_TRUE(client->Close().ok());
}

TEST_F(InteropTest, SixteenStreamsAtOnce) {
  auto client = MakeClient(device_key_);
  ASSERT_TRUE(client);
  constexpr int kStreams = 16;
  std::vector<ConnPtr> conns(kStreams);
  std::vector<std::future<std::string>> results;
  for (int i = 0; i < kStreams; ++i) {
    results.push_back(std::async(std::launch::async, [&client, &conns, i] {
      conns[i] = MustDial(*client, kEchoPort);
      if (!conns[i]) return std::string("dial failed");
      return testing::EchoRoundTrip(*conns[i], 4 << 20, static_cast<uint32_t>(100 + i),
                                     kStreamLimit);
    }));
  }
  ExpectEchoesIntact(results);
  EXPECT_TRUE(client->Close().ok());
}

TEST_F(InteropTest, PingTellsTheDirectEndpoint) {
  auto client = MakeClient(device_key_);
  ASSERT_TRUE(client);
  Result<PingResult> r = PingWithin(*client, 20 * kSecond);
  ASSERT_TRUE(r.ok()) << r.err().Text();
  EXPECT_EQ(r->endpoint, there_->endpoint());
  EXPECT_GT(r->latency_seconds, 0);
}

TEST_F(InteropTest, WrongNodeKeyNeverComesUp) {
  auto client = MakeClient(MustNewKey());
  ASSERT_TRUE(client);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 2 * kSecond);
  Result<ConnPtr> conn = client->Dial(ctx, kEchoPort);
  cancel();
  EXPECT_TRUE(Is(conn.err(), ErrDeadlineExceeded)) << conn.err().Text();
}

TEST_F(InteropTest, DialToolCopiesStdioThroughTheTunnel) {
  const std::string input = "through the tunnel and back\n";
  const testing::DialToolArgs args(Address(), tunneladdr::FormatPrivateKey(device_key_));
  const std::string cmd = "printf '" + input.substr(0, input.size() - 1) + "\\n' | " +
                          COBBLE_TUNNEL_DIAL + args.text() + " " + std::to_string(kEchoPort);
  EXPECT_EQ(Output(cmd), input);
}

}  // namespace
}  // namespace cobble::peertunnel
