#include "platform-components/wireguard/device.h"

#include <gtest/gtest.h>

#include <deque>

#include "platform-components/wireguard/wire.h"

namespace cobble::wg {
namespace {

std::array<uint8_t, 16> TunnelAddr(uint8_t last) {
  std::array<uint8_t, 16> a{0xfd};
  a[15] = last;
  return a;
}

IPPrefix Host(const std::array<uint8_t, 16>& a) { return IPPrefix{a, 128, false}; }

// An IPv6 packet from `src` whose payload starts with `tag`.
std::vector<uint8_t> Packet(const std::array<uint8_t, 16>& src, uint8_t tag, size_t payload = 9) {
  std::vector<uint8_t> p(40 + payload, tag);
  p[0] = 0x60;
  p[1] = p[2] = p[3] = 0;
  p[4] = static_cast<uint8_t>(payload >> 8);
  p[5] = static_cast<uint8_t>(payload);
  p[6] = 59;  // no next header
  p[7] = 64;
  std::copy(src.begin(), src.end(), p.begin() + 8);
  auto dst = TunnelAddr(0xee);
  std::copy(dst.begin(), dst.end(), p.begin() + 24);
  return p;
}

MessageType Type(const Datagram& d) { return TypeOf(d.data); }

template <class T>
T Must(Result<T> r) {
  EXPECT_TRUE(r.ok()) << r.err().Text();
  return std::move(r).value();
}

// Two devices joined by a loss-free in-memory network: "A" and "B" are their endpoints.
class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override { Build(TimerConfig{}); }

  void Build(TimerConfig timers) {
    Key ka = GeneratePrivateKey();
    kb_ = GeneratePrivateKey();
    a_ = Must(Device::Make({.private_key = ka, .timers = timers}));
    a_peer_ = Must(a_->AddPeer(
        {.public_key = Must(PublicKey(kb_)), .endpoint = "B", .allowed_ips = {Host(addr_b_)}}));
    RestartB(timers);
  }

  // B starts afresh with the same key: it holds no session, as after a restart.
  void RestartB(TimerConfig timers = {}) {
    b_ = Must(Device::Make({.private_key = kb_, .timers = timers}));
    b_peer_ = Must(b_->AddPeer({.public_key = a_->public_key(), .allowed_ips = {Host(addr_a_)}}));
  }

  // The initiations in what Tick gives at `t`; the rest is routed.
  int InitiationsAt(MonoTime t) {
    now_ = t;
    Output o = a_->Tick(t);
    int n = 0;
    for (const Datagram& d : o.send) n += Type(d) == MessageType::kInitiation;
    Route(std::move(o), a_.get());
    return n;
  }

  // Delivers every datagram in `out` (sent by `from`) and whatever the replies produce, until
  // the network is quiet. Decrypted packets collect in at_a_ and at_b_.
  void Route(Output out, Device* from) {
    struct Hop {
      Device* from;
      Datagram d;
    };
    std::deque<Hop> q;
    auto take = [&](Output& o, Device* src) {
      for (auto& d : o.send) q.push_back({src, std::move(d)});
      for (auto& p : o.deliver) (src == a_.get() ? at_a_ : at_b_).push_back(std::move(p.packet));
    };
    take(out, from);
    while (!q.empty()) {
      Hop h = std::move(q.front());
      q.pop_front();
      Device* to = h.d.endpoint == "A" ? a_.get() : b_.get();
      Output r = to->Receive(h.d.data, h.from == a_.get() ? "A" : "B", now_);
      take(r, to);
    }
  }

  void Establish() {
    Route(a_->Connect(a_peer_, now_), a_.get());
    ASSERT_TRUE(a_->Status(a_peer_, now_).session);
    ASSERT_TRUE(b_->Status(b_peer_, now_).session);
  }

  Key kb_{};
  std::unique_ptr<Device> a_, b_;
  PeerId a_peer_ = 0, b_peer_ = 0;
  std::array<uint8_t, 16> addr_a_ = TunnelAddr(0xa), addr_b_ = TunnelAddr(0xb);
  std::vector<std::vector<uint8_t>> at_a_, at_b_;
  MonoTime now_ = MonoTime() + 10000 * kSecond;
};

TEST_F(DeviceTest, HandshakeThenDataFlowsBothWays) {
  // The first packet waits for the handshake and goes out when it completes.
  Output first = a_->Send(a_peer_, Packet(addr_a_, 1), now_);
  ASSERT_EQ(first.send.size(), 1u);
  EXPECT_EQ(Type(first.send[0]), MessageType::kInitiation);
  EXPECT_EQ(first.send[0].endpoint, "B");
  Route(std::move(first), a_.get());
  ASSERT_EQ(at_b_.size(), 1u);
  EXPECT_EQ(at_b_[0], Packet(addr_a_, 1));

  Route(b_->Send(b_peer_, Packet(addr_b_, 2, 100), now_), b_.get());
  ASSERT_EQ(at_a_.size(), 1u);
  EXPECT_EQ(at_a_[0], Packet(addr_b_, 2, 100));
  EXPECT_EQ(b_->Status(b_peer_, now_).endpoint, "A") << "learnt from the initiation";
  EXPECT_EQ(a_->Status(a_peer_, now_).handshakes, 1u);
  EXPECT_EQ(b_->Status(b_peer_, now_).handshakes, 1u);
}

TEST_F(DeviceTest, ReplayedAndReorderedTransportMessages) {
  Establish();
  std::vector<std::vector<uint8_t>> wire;
  for (int i = 0; i < int(ReplayWindow::kWindow) + 10; ++i) {
    Output o = a_->Send(a_peer_, Packet(addr_a_, static_cast<uint8_t>(i)), now_);
    ASSERT_EQ(o.send.size(), 1u);
    wire.push_back(std::move(o.send[0].data));
  }
  auto feed = [&](size_t i) {
    Output o = b_->Receive(wire[i], "A", now_);
    return o.deliver.size();
  };
  struct Step {
    size_t index;
    size_t delivered;
  };
  const Step steps[] = {{3, 1},
                        {0, 1},
                        {4, 1},
                        {3, 0},
                        {1, 1},
                        {0, 0},
                        {2, 1},
                        {2, 0},
                        // The newest, then one just inside the window and one just outside.
                        {wire.size() - 1, 1},
                        {wire.size() - ReplayWindow::kWindow, 1},
                        {wire.size() - ReplayWindow::kWindow - 1, 0}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.index);
    EXPECT_EQ(feed(s.index), s.delivered);
  }
}

TEST_F(DeviceTest, ResponderUnderLoadDemandsACookieFirst) {
  b_->SetUnderLoad(true);
  Output init = a_->Connect(a_peer_, now_);
  ASSERT_EQ(init.send.size(), 1u);
  Output reply = b_->Receive(init.send[0].data, "A", now_);
  ASSERT_EQ(reply.send.size(), 1u);
  EXPECT_EQ(Type(reply.send[0]), MessageType::kCookieReply);
  EXPECT_EQ(reply.send[0].endpoint, "A");
  Output after_cookie = a_->Receive(reply.send[0].data, "B", now_);
  EXPECT_TRUE(after_cookie.send.empty()) << "no immediate resend";

  // The retransmission carries mac2 and is answered.
  now_ += 6 * kSecond;
  Output retry = a_->Tick(now_);
  ASSERT_EQ(retry.send.size(), 1u);
  EXPECT_EQ(Type(retry.send[0]), MessageType::kInitiation);
  Route(std::move(retry), a_.get());
  EXPECT_TRUE(a_->Status(a_peer_, now_).session);
  EXPECT_TRUE(b_->Status(b_peer_, now_).session);

  // The cookie is bound to the source address: the same initiation from elsewhere is refused.
  Output elsewhere = b_->Receive(a_->Connect(a_peer_, now_ + 6 * kSecond).send.at(0).data, "C",
                                 now_ + 6 * kSecond);
  ASSERT_EQ(elsewhere.send.size(), 1u);
  EXPECT_EQ(Type(elsewhere.send[0]), MessageType::kCookieReply);
}

TEST_F(DeviceTest, WrongResponderKeyRetriesThenGivesUp) {
  auto c = Must(Device::Make({.private_key = GeneratePrivateKey()}));
  auto a = Must(Device::Make({.private_key = GeneratePrivateKey()}));
  PeerId to_c = Must(a->AddPeer({.public_key = c->public_key(), .endpoint = "B"}));
  ASSERT_TRUE(b_->AddPeer({.public_key = a->public_key()}).ok());
  a->Send(to_c, Packet(addr_a_, 1), now_);  // queued
  int initiations = 0;
  std::vector<uint32_t> senders;
  MonoTime t = now_;
  Output o = a->Connect(to_c, t);
  EXPECT_TRUE(o.send.empty()) << "rate limited: one initiation per rekey timeout";
  for (int i = 0; i < 40; ++i) {
    t += kSecond;
    Output tick = a->Tick(t);
    for (auto& d : tick.send) {
      ++initiations;
      senders.push_back(LoadLE32(d.data.data() + kInitiationSender));
      EXPECT_TRUE(b_->Receive(d.data, "A", t).send.empty());
    }
  }
  EXPECT_GE(initiations, 6);
  EXPECT_NE(senders.front(), senders.back()) << "each retry is a new initiation";
  EXPECT_FALSE(a->Status(to_c, t).session);
  // Past the attempt time the device stops and drops what was queued.
  for (int i = 0; i < 100; ++i) a->Tick(t += kSecond);
  EXPECT_TRUE(a->Tick(t += 10 * kSecond).send.empty());
  EXPECT_FALSE(a->NextDeadline().has_value());
}

TEST_F(DeviceTest, InitiationFromARestartedPeerWithAnEarlierClockIsDropped) {
  using namespace std::chrono;
  const Key ka = GeneratePrivateKey();
  const auto wall = system_clock::time_point(seconds(1700000000));
  auto b = Must(Device::Make({.private_key = GeneratePrivateKey()}));
  ASSERT_TRUE(b->AddPeer({.public_key = Must(PublicKey(ka))}).ok());
  // Each case is the same key in a freshly started device whose clock reads wall + offset.
  struct Case {
    const char* name;
    seconds offset;
    bool answered;
  };
  const Case cases[] = {
      {"first start", seconds(0), true},
      {"restart with the clock set back", seconds(-30), false},
      {"restart with the same clock reading", seconds(0), false},
      {"restart later", seconds(1), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto at = wall + c.offset;
    auto a = Must(Device::Make({.private_key = ka, .wall_clock = [at] { return at; }}));
    PeerId id = Must(a->AddPeer({.public_key = b->public_key(), .endpoint = "B"}));
    Output o = b->Receive(a->Connect(id, now_).send.at(0).data, "A", now_);
    if (c.answered) {
      ASSERT_EQ(o.send.size(), 1u);
      EXPECT_EQ(Type(o.send[0]), MessageType::kResponse);
    } else {
      EXPECT_TRUE(o.send.empty());
    }
  }
}

TEST_F(DeviceTest, RekeyKeepsPacketsInFlightUnderThePreviousKeypair) {
  Build(TimerConfig{.rekey_after_time = 2 * kSecond});
  Establish();
  uint32_t old_index = a_->Status(a_peer_, now_).current_index;
  Output b_old = b_->Send(b_peer_, Packet(addr_b_, 7), now_);  // in flight B -> A

  now_ += 6 * kSecond;  // past the rekey interval and the one-initiation-per-5 s limit
  Output send = a_->Send(a_peer_, Packet(addr_a_, 8), now_);
  ASSERT_EQ(send.send.size(), 2u);
  EXPECT_EQ(Type(send.send[0]), MessageType::kTransport);
  EXPECT_EQ(Type(send.send[1]), MessageType::kInitiation);
  Datagram in_flight = std::move(send.send[0]);
  send.send.erase(send.send.begin());
  Route(std::move(send), a_.get());  // the new handshake completes and is confirmed
  EXPECT_NE(a_->Status(a_peer_, now_).current_index, old_index);
  EXPECT_EQ(a_->Status(a_peer_, now_).handshakes, 2u);
  EXPECT_EQ(b_->Status(b_peer_, now_).handshakes, 2u);

  // Late packets under the old keys are still accepted in both directions.
  Route(Output{.send = {std::move(in_flight)}}, a_.get());
  Route(std::move(b_old), b_.get());
  ASSERT_EQ(at_b_.size(), 1u);
  EXPECT_EQ(at_b_[0], Packet(addr_a_, 8));
  ASSERT_EQ(at_a_.size(), 1u);
  EXPECT_EQ(at_a_[0], Packet(addr_b_, 7));

  // New traffic uses the new keys and still flows.
  Route(a_->Send(a_peer_, Packet(addr_a_, 9), now_), a_.get());
  Route(b_->Send(b_peer_, Packet(addr_b_, 10), now_), b_.get());
  EXPECT_EQ(at_b_.back(), Packet(addr_a_, 9));
  EXPECT_EQ(at_a_.back(), Packet(addr_b_, 10));
}

TEST_F(DeviceTest, PassiveKeepaliveAfterReceivedDataOnly) {
  Establish();
  Route(a_->Send(a_peer_, Packet(addr_a_, 1), now_), a_.get());
  ASSERT_EQ(at_b_.size(), 1u);
  EXPECT_TRUE(b_->Tick(now_ + 9 * kSecond).send.empty());
  Output ka = b_->Tick(now_ + 10 * kSecond);
  ASSERT_EQ(ka.send.size(), 1u);
  EXPECT_EQ(ka.send[0].data.size(), kTransportMinSize);
  Output got = a_->Receive(ka.send[0].data, "B", now_ + 10 * kSecond);
  EXPECT_TRUE(got.deliver.empty() && got.send.empty());
  // A keepalive is not answered with one.
  EXPECT_TRUE(a_->Tick(now_ + 25 * kSecond).send.empty());
}

TEST_F(DeviceTest, ExpiredSessionQueuesAndRehandshakes) {
  Establish();
  now_ += 181 * kSecond;
  EXPECT_FALSE(a_->Status(a_peer_, now_).session);
  Output o = a_->Send(a_peer_, Packet(addr_a_, 5), now_);
  ASSERT_EQ(o.send.size(), 1u);
  EXPECT_EQ(Type(o.send[0]), MessageType::kInitiation);
  Route(std::move(o), a_.get());
  ASSERT_EQ(at_b_.size(), 1u);
  EXPECT_EQ(at_b_[0], Packet(addr_a_, 5));
}

// B restarts with the same key after the handshake, and A opens a connection on the session B
// no longer holds. Marked as expecting a reply, the attempt brings a handshake after the reply
// timeout, or once the rate limit lets one go (5 s after the last) if that is later; a session
// in doubt already brings it at once. Unmarked, or answered, nothing comes before the protocol's
// dead-peer timer (15 s after the data went out).
TEST_F(DeviceTest, UnansweredConnectionAttemptHandshakesEarly) {
  enum class Mark { kNone, kExpectReply, kDoubt };
  struct Case {
    const char* name;
    bool restart;
    Duration attempt_after;  // the handshake
    Mark mark;
    Duration first_initiation;  // after the attempt, to the next 100 ms; zero: none within 20 s
  };
  const Case cases[] = {
      {"restarted peer, reply expected within the rate limit", true, kSecond, Mark::kExpectReply,
       4 * kSecond},
      {"restarted peer, reply expected", true, 6 * kSecond, Mark::kExpectReply, kSecond},
      {"restarted peer, session in doubt", true, 6 * kSecond, Mark::kDoubt, 100 * kMillisecond},
      {"restarted peer, no reply expected", true, kSecond, Mark::kNone, 15 * kSecond},
      {"healthy peer answers, reply expected", false, kSecond, Mark::kExpectReply,
       Duration::zero()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    at_a_.clear();
    at_b_.clear();
    Build(TimerConfig{});
    const MonoTime start = now_ += 1000 * kSecond;
    Establish();
    if (c.restart) RestartB();
    const MonoTime attempt = start + c.attempt_after;
    now_ = attempt;
    Route(a_->Send(a_peer_, Packet(addr_a_, 1), attempt), a_.get());
    if (c.mark == Mark::kExpectReply) a_->ExpectReply(a_peer_, attempt);
    if (c.mark == Mark::kDoubt) a_->DoubtSession(a_peer_, attempt);
    EXPECT_EQ(at_b_.size(), c.restart ? 0u : 1u);
    if (!c.restart) Route(b_->Send(b_peer_, Packet(addr_b_, 2), attempt), b_.get());  // the answer
    std::optional<Duration> first;
    for (Duration d = 100 * kMillisecond; d <= 20 * kSecond && !first; d += 100 * kMillisecond) {
      if (InitiationsAt(attempt + d) > 0) first = d;
    }
    if (c.first_initiation == Duration::zero()) {
      EXPECT_FALSE(first.has_value());
      continue;
    }
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, c.first_initiation);
    // The restarted B answered it: the next packet arrives.
    Route(a_->Send(a_peer_, Packet(addr_a_, 3), now_), a_.get());
    ASSERT_FALSE(at_b_.empty());
    EXPECT_EQ(at_b_.back(), Packet(addr_a_, 3));
  }
}

TEST_F(DeviceTest, PacketsFromAddressesOutsideAllowedIpsAreDropped) {
  Establish();
  Route(b_->Send(b_peer_, Packet(TunnelAddr(0xc), 1), now_), b_.get());
  Route(b_->Send(b_peer_, Packet(addr_b_, 2), now_), b_.get());
  ASSERT_EQ(at_a_.size(), 1u);
  EXPECT_EQ(at_a_[0], Packet(addr_b_, 2));
}

TEST(DeviceConfigTest, RejectsBadKeysAndDuplicatePeers) {
  EXPECT_TRUE(Is(Device::Make({}).err(), ErrBadKey));
  auto d = Must(Device::Make({.private_key = GeneratePrivateKey()}));
  EXPECT_TRUE(Is(d->AddPeer({.public_key = d->public_key()}).err(), ErrDuplicatePeer));
  Key peer = Must(PublicKey(GeneratePrivateKey()));
  ASSERT_TRUE(d->AddPeer({.public_key = peer}).ok());
  EXPECT_TRUE(Is(d->AddPeer({.public_key = peer}).err(), ErrDuplicatePeer));
  EXPECT_TRUE(Is(d->AddPeer({.public_key = Key{}}).err(), ErrBadKey));
}

}  // namespace
}  // namespace cobble::wg
