// The peer tunnel client against a there in a child process (its own lwIP stack and WireGuard
// responder on loopback), so that every byte crosses a real handshake and real encryption.
#include "platform-components/peertunnel/client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "platform-components/peertunnel/client_testing.h"
#include "platform-components/peertunnel/stack.h"
#include "platform-components/peertunnel/test_there.h"
extern "C" {
#include "lwip/sockets.h"
}

namespace cobble::peertunnel {
namespace {

using testing::AddressText;
using testing::ExpectEchoesIntact;
using testing::MustDial;
using testing::MustMakeClient;
using testing::MustNewKey;
using testing::MustPublic;
using testing::PingWithin;

constexpr uint16_t kEchoPort = 7;
constexpr uint16_t kBannerPort = 22;  // writes "banner\n" and ends its side first

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    there_key_ = MustNewKey();
    device_key_ = MustNewKey();
    psk_ = MustNewKey();
    std::string err = there_.Start(PEERTUNNEL_TEST_THERE, there_key_, MustPublic(device_key_), psk_,
                                   {"--banner", std::to_string(kBannerPort)});
    ASSERT_EQ(err, "");
  }

  std::shared_ptr<Client> MakeClient(std::optional<tunneladdr::Key> key) {
    Config cfg;
    cfg.address = AddressText(MustPublic(there_key_), {there_.endpoint()}, psk_);
    cfg.node_key = key;
    return MustMakeClient(std::move(cfg));
  }

  tunneladdr::Key there_key_, device_key_, psk_;
  testing::ThereProcess there_;
};

TEST_F(ClientTest, StreamsCarryMiBsBothWaysAndHalfClose) {
  auto client = MakeClient(device_key_);
  ASSERT_TRUE(client);
  constexpr int kStreams = 4;
  std::vector<ConnPtr> conns;
  for (int i = 0; i < kStreams; ++i) {
    conns.push_back(MustDial(*client, kEchoPort));
    ASSERT_TRUE(conns.back());
  }
  std::vector<std::future<std::string>> results;
  for (int i = 0; i < kStreams; ++i) {
    size_t bytes = (i == 0 ? 8 : 2) << 20;
    results.push_back(std::async(std::launch::async, [&conns, i, bytes] {
      return testing::EchoRoundTrip(*conns[i], bytes, static_cast<uint32_t>(i));
    }));
  }
  ExpectEchoesIntact(results);
  EXPECT_TRUE(client->Close().ok());
}

TEST_F(ClientTest, PingReportsLatencyAndDirectEndpoint) {
  auto client = MakeClient(device_key_);
  ASSERT_TRUE(client);
  Result<PingResult> r = PingWithin(*client, 20 * kSecond);
  ASSERT_TRUE(r.ok()) << r.err().Text();
  EXPECT_GT(r->latency_seconds, 0);
  EXPECT_EQ(r->endpoint, there_.endpoint());
  EXPECT_EQ(r->relay_region, 0);
  EXPECT_EQ(r->peer_relay, "");
}

TEST_F(ClientTest, CloseUnblocksABlockedRead) {
  struct Case {
    const char* name;
    bool close_client;  // else close the stream itself
  };
  for (const Case& c : {Case{"stream close", false}, Case{"client close", true}}) {
    SCOPED_TRACE(c.name);
    auto client = MakeClient(device_key_);
    ASSERT_TRUE(client);
    ConnPtr conn = MustDial(*client, kEchoPort);
    ASSERT_TRUE(conn);
    auto read = std::async(std::launch::async, [conn] {
      char b;
      return conn->Read(&b, 1);
    });
    // Nothing was written, so the echo has nothing to send: the read stays blocked.
    ASSERT_EQ(read.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    if (c.close_client) {
      EXPECT_TRUE(client->Close().ok());
    } else {
      EXPECT_TRUE(conn->Close().ok());
    }
    ASSERT_EQ(read.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    Result<size_t> r = read.get();
    EXPECT_TRUE(Is(r.err(), ErrClosed)) << r.err().Text();
    EXPECT_TRUE(client->Close().ok());
  }
}

TEST_F(ClientTest, ReadDeadlineFailsAReadUntilMoved) {
  auto client = MakeClient(device_key_);
  ASSERT_TRUE(client);
  ConnPtr conn = MustDial(*client, kEchoPort);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->SetReadDeadline(std::chrono::steady_clock::now() + 50 * kMillisecond).ok());
  char b;
  Result<size_t> r = conn->Read(&b, 1);
  EXPECT_TRUE(Is(r.err(), ErrDeadline)) << r.err().Text();
  ASSERT_TRUE(conn->SetReadDeadline(MonoTime{}).ok());
  ASSERT_TRUE(conn->Write("x", 1).ok());
  r = conn->Read(&b, 1);
  ASSERT_TRUE(r.ok()) << r.err().Text();
  EXPECT_EQ(*r, 1u);
  EXPECT_EQ(b, 'x');
}

TEST_F(ClientTest, DialToAPortWithoutListenerIsRefused) {
  auto client = MakeClient(device_key_);
  ASSERT_TRUE(client);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20 * kSecond);
  Result<ConnPtr> conn = client->Dial(ctx, 9);
  cancel();
  EXPECT_TRUE(IsErrno(conn.err(), ECONNREFUSED)) << conn.err().Text();
}

// lwIP hands a closed socket's number to the next socket at once, while the netconn it held is
// still being deleted; that deletion must not signal the new socket, or a connect still waiting
// for the there's answer looks finished and its first write fails ("operation now in
// progress"). Streams dialled while others close, as many short runs through one broker do.
TEST_F(ClientTest, StreamsDialledWhileOthersCloseAreConnectedAtTheirFirstWrite) {
  auto client = MakeClient(device_key_);
  ASSERT_TRUE(client);
  constexpr int kThreads = 8;
  constexpr int kDialsEach = 100;
  std::vector<std::future<std::string>> results;
  for (int t = 0; t < kThreads; ++t) {
    results.push_back(std::async(std::launch::async, [&client]() -> std::string {
      for (int i = 0; i < kDialsEach; ++i) {
        auto [ctx, cancel] = WithTimeout(Context::Background(), 20 * kSecond);
        Result<ConnPtr> conn = client->Dial(ctx, kEchoPort);
        cancel();
        if (!conn.ok()) return "dial: " + conn.err().Text();
        (*conn)->SetDeadline(std::chrono::steady_clock::now() + 20 * kSecond).Ignore();
        char b = 'x';
        if (Error err = (*conn)->Write(&b, 1)) return "write: " + err.Text();
        Result<size_t> n = (*conn)->Read(&b, 1);
        if (!n.ok()) return "read: " + n.err().Text();
        if (*n != 1 || b != 'x') return "the echo did not come back";
        (*conn)->Close().Ignore();
      }
      return "";
    }));
  }
  ExpectEchoesIntact(results);
  EXPECT_TRUE(client->Close().ok());
}

// Binds an lwIP TCP socket to [addr]:port (0: the stack picks one) and closes it again; the
// port bound, or 0 when the bind failed (for a given port: a control block of this process's
// stack still holds it).
uint16_t BindOnce(const IPv6& addr, uint16_t port) {
  int s = lwip_socket(AF_INET6, SOCK_STREAM, 0);
  if (s < 0) return 0;
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(port);
  std::memcpy(&sa.sin6_addr, addr.data(), 16);
  socklen_t len = sizeof sa;
  uint16_t bound = 0;
  if (lwip_bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      lwip_getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
    bound = ntohs(sa.sin6_port);
  }
  lwip_close(s);
  return bound;
}

std::string ReadAll(Conn& c) {
  std::string out;
  char buf[256];
  for (;;) {
    Result<size_t> n = c.Read(buf, sizeof buf);
    if (!n.ok()) return out + "<" + n.err().Text() + ">";
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

// A stack started in a new process picks its first local port at random, and so may pick the
// port of an earlier process's connection that the there still holds in TIME_WAIT; its initial
// sequence numbers restart low, below what that connection carried. The there answers the new
// SYN with a bare acknowledgement and ignores the reset sent back, so lwIP runs through its SYN
// retries at once and aborts the connect. Here the stack's port counter is wound round to such
// a port, after a connection that carried more bytes than the sequence counter can have moved
// on since; the dial must still connect.
TEST_F(ClientTest, DialConnectsWhenItsFirstPortIsInTimeWaitAtTheThere) {
  auto client = MakeClient(device_key_);
  ASSERT_TRUE(client);
  ASSERT_TRUE(MustDial(*client, kEchoPort));  // the tunnel and the device address are up
  const IPv6 local = tunneladdr::TunnelIPv6(client->public_key());
  const uint16_t before = BindOnce(local, 0);
  ASSERT_NE(before, 0);
  const uint16_t reused = before == 0xffff ? 0xc000 : before + 1;

  ConnPtr first = MustDial(*client, kBannerPort);
  ASSERT_TRUE(first);
  ASSERT_EQ(BindOnce(local, reused), 0) << "the first banner stream is not on port " << reused;
  const std::string carried(64 * 1024, 'x');
  ASSERT_TRUE(first->Write(carried.data(), carried.size()).ok());
  EXPECT_EQ(ReadAll(*first), "banner\n");
  ASSERT_TRUE(first->Close().ok());
  // Once this side's control block is gone the port is free here, and TIME_WAIT is the there's.
  const MonoTime deadline = std::chrono::steady_clock::now() + 10 * kSecond;
  while (BindOnce(local, reused) == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "port " << reused << " stays bound";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Round the counter to the port before `reused`: the next dial's first port is `reused`.
  uint16_t last = 0;
  for (int i = 0; i <= 0x4000 && last != before; ++i) last = BindOnce(local, 0);
  ASSERT_EQ(last, before);

  ConnPtr second = MustDial(*client, kBannerPort);
  ASSERT_TRUE(second);
  EXPECT_EQ(ReadAll(*second), "banner\n");
  EXPECT_TRUE(client->Close().ok());
}

// A UDP socket that receives and never answers.
class SilentPeer {
 public:
  SilentPeer() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  ~SilentPeer() { close(fd_); }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  int port_;
};

TEST_F(ClientTest, DialFailsWhenItsContextEndsOnATunnelThatNeverComesUp) {
  SilentPeer silent;
  struct Case {
    const char* name;
    bool wrong_key;  // else the endpoint never answers
    bool cancel;     // else a deadline passes
  };
  for (const Case& c : {Case{"silent endpoint, deadline", false, false},
                        Case{"silent endpoint, cancel", false, true},
                        Case{"node key the there does not know", true, false}}) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.address = AddressText(MustPublic(there_key_),
                              {c.wrong_key ? there_.endpoint() : silent.endpoint()}, psk_);
    cfg.node_key = c.wrong_key ? MustNewKey() : device_key_;
    Result<std::shared_ptr<Client>> client = Client::Make(std::move(cfg));
    ASSERT_TRUE(client.ok()) << client.err().Text();
    auto [ctx, cancel] = WithTimeout(Context::Background(), 500 * kMillisecond);
    std::thread canceller;
    if (c.cancel) canceller = std::thread([cancel = cancel] { cancel(); });
    Result<ConnPtr> conn = (*client)->Dial(ctx, kEchoPort);
    if (canceller.joinable()) canceller.join();
    cancel();
    EXPECT_TRUE(Is(conn.err(), c.cancel ? ErrCanceled : ErrDeadlineExceeded)) << conn.err().Text();
    EXPECT_TRUE((*client)->Close().ok());
  }
}

TEST_F(ClientTest, MovesOnToTheNextEndpointWhenOneDoesNotAnswer) {
  SilentPeer silent;
  Config cfg;
  cfg.address = AddressText(MustPublic(there_key_), {silent.endpoint(), there_.endpoint()}, psk_);
  cfg.node_key = device_key_;
  cfg.timers.rekey_timeout = 100 * kMillisecond;  // one retry interval per endpoint
  Result<std::shared_ptr<Client>> client = Client::Make(std::move(cfg));
  ASSERT_TRUE(client.ok()) << client.err().Text();
  Result<PingResult> r = PingWithin(**client, 20 * kSecond);
  ASSERT_TRUE(r.ok()) << r.err().Text();
  EXPECT_EQ(r->endpoint, there_.endpoint());
}

TEST(ClientLifecycleTest, MakeAndCloseWithoutStarting) {
  tunneladdr::Key there = MustPublic(MustNewKey());
  struct Case {
    const char* name;
    std::string address;
    bool make_ok;
    Error dial_error;  // the error of the first Dial, after Close when close_first
    bool close_first;
  };
  const Case cases[] = {
      {"malformed address", "tc!!", false, Error(), false},
      {"closed before first use", AddressText(there, {"127.0.0.1:9"}), true, ErrClosed, true},
      {"no direct endpoint", AddressText(there, {}), true, ErrNoDirectPath, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.address = c.address;
    Result<std::shared_ptr<Client>> client = Client::Make(std::move(cfg));
    ASSERT_EQ(client.ok(), c.make_ok) << client.err().Text();
    if (!client.ok()) continue;
    if (c.close_first) {
      EXPECT_TRUE((*client)->Close().ok());
    }
    Result<ConnPtr> conn = (*client)->Dial(Context::Background(), 22);
    EXPECT_TRUE(Is(conn.err(), c.dial_error)) << conn.err().Text();
    EXPECT_TRUE((*client)->Close().ok());
    EXPECT_TRUE((*client)->Close().ok());
  }
}

TEST(StackTest, AddressSlotsAndRoutesAreCounted) {
  Stack& stack = Stack::Get();
  std::vector<IPv6> addrs;
  for (int i = 0; i < 6; ++i) {
    IPv6 a{0xfd, 0x77, static_cast<uint8_t>(i)};
    addrs.push_back(a);
    ASSERT_TRUE(stack.AddAddress(a).ok()) << i;
  }
  EXPECT_TRUE(stack.AddAddress(addrs[2]).ok());  // the same address shares its slot
  EXPECT_TRUE(Is(stack.AddAddress(IPv6{0xfd, 0x77, 0xff}), ErrTooManyAddresses));
  stack.RemoveAddress(addrs[2]);
  EXPECT_TRUE(Is(stack.AddAddress(IPv6{0xfd, 0x77, 0xff}), ErrTooManyAddresses));
  stack.RemoveAddress(addrs[2]);
  EXPECT_TRUE(stack.AddAddress(IPv6{0xfd, 0x77, 0xff}).ok());
  stack.RemoveAddress(IPv6{0xfd, 0x77, 0xff});
  for (const IPv6& a : addrs) {
    if (a != addrs[2]) stack.RemoveAddress(a);
  }

  ASSERT_TRUE(stack.AddRoute(addrs[0], addrs[1], [](std::vector<uint8_t>) {}).ok());
  EXPECT_TRUE(Is(stack.AddRoute(addrs[0], addrs[1], [](std::vector<uint8_t>) {}), ErrRouteInUse));
  EXPECT_TRUE(stack.AddRoute(addrs[1], addrs[0], [](std::vector<uint8_t>) {}).ok());
  stack.RemoveRoute(addrs[0], addrs[1]);
  stack.RemoveRoute(addrs[1], addrs[0]);
  EXPECT_TRUE(stack.AddRoute(addrs[0], addrs[1], [](std::vector<uint8_t>) {}).ok());
  stack.RemoveRoute(addrs[0], addrs[1]);
}

}  // namespace
}  // namespace cobble::peertunnel
