/*
 * Exercises the replay window, the padding rule, the sealing and opening of transport messages,
 * and the reading of an inner packet's length. The transport tests take two mirrored keypairs from
 * Pair(), seal on one side, which advances its send counter, and open on the other, which records
 * the counter in its replay window. That state carries over between the calls of a test, so the
 * order of the steps is part of what is checked.
 */
#include "platform-components/wireguard/session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <utility>
#include <vector>

#include "platform-components/wireguard/wire.h"

namespace cobble::wg {
namespace {

// 8192 - 64 = 8128. With W + 100 as the highest counter, the cases below expect 101 (8127 behind)
// to pass and 100 (8128 behind) to be refused.
constexpr uint64_t W = ReplayWindow::kWindow;

TEST(ReplayWindowTest, AcceptsEachCounterOnceWithinTheWindow) {
  struct Step {
    uint64_t counter;
    bool accepted;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // The steps of a case share one window, so an expectation depends on the counters before it. In
  // the jump case 1000000 is bit 0 of word 15625 while 999999 is bit 63 of word 15624, and that
  // neighbour must still count as unseen after a jump longer than the ring.
  const Case cases[] = {
      {"in order then duplicate", {{0, true}, {1, true}, {2, true}, {1, false}, {2, false}}},
      {"first counter need not be zero", {{5, true}, {0, true}, {5, false}, {0, false}}},
      {"gap then fill", {{10, true}, {3, true}, {7, true}, {3, false}, {11, true}, {10, false}}},
      {"just inside", {{W + 100, true}, {101, true}, {101, false}}},
      {"just outside", {{W + 100, true}, {100, false}, {99, false}}},
      // 70 and 8262 share a ring slot (word 1 and word 129, bit 6).
      {"reused ring word forgets old bits",
       {{70, true}, {8266, true}, {8262, true}, {8262, false}}},
      {"jump past the ring", {{1, true}, {1000000, true}, {1, false}, {999999, true}}},
      {"word boundary", {{63, true}, {64, true}, {127, true}, {128, true}, {64, false}}},
      {"above maximum",
       {{kRejectAfterMessages - 1, true}, {kRejectAfterMessages, false}, {~uint64_t{0}, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReplayWindow w;
    for (const Step& s : c.steps) {
      SCOPED_TRACE(s.counter);
      // Check has to run before Accept: it must predict the same answer, and if it recorded the
      // counter itself, the Accept that follows would see a duplicate and fail.
      EXPECT_EQ(w.Check(s.counter), s.accepted);
      EXPECT_EQ(w.Accept(s.counter), s.accepted);
    }
  }
}

TEST(ReplayWindowTest, ShuffledCountersAreEachAcceptedExactlyOnce) {
  // Every counter of a range no wider than the window, delivered in random order and then all
  // again: each is accepted the first time and rejected the second.
  std::vector<uint64_t> counters(W);
  // The range is 1000 to 9127, so its ends are 8127 apart. Even if the highest counter comes
  // first, the lowest is still inside the window.
  std::iota(counters.begin(), counters.end(), uint64_t{1000});
  // A fixed seed repeats the same order on every run with a given standard library, so a failure
  // can be reproduced.
  std::mt19937 rng(7);
  std::shuffle(counters.begin(), counters.end(), rng);
  ReplayWindow w;
  for (uint64_t c : counters) ASSERT_TRUE(w.Accept(c)) << c;
  for (uint64_t c : counters) ASSERT_FALSE(w.Accept(c)) << c;
}

TEST(PaddingTest, PadsToSixteenWithoutPassingTheMtu) {
  struct Case {
    size_t len, mtu, want;
  };
  // 1420 is not a multiple of 16: 1410 and 1419 would round up to 1424, so they are capped at
  // 1420. 1500 is already past the MTU and keeps its length.
  const Case cases[] = {{0, 1420, 0},       {1, 1420, 16},      {15, 1420, 16},
                        {16, 1420, 16},     {17, 1420, 32},     {1410, 1420, 1420},
                        {1419, 1420, 1420}, {1420, 1420, 1420}, {1500, 1420, 1500}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.len);
    EXPECT_EQ(PaddedLength(c.len, c.mtu), c.want);
  }
}

// Two keypairs facing each other, as two peers hold them after a handshake.
std::pair<std::unique_ptr<Keypair>, std::unique_ptr<Keypair>> Pair() {
  // Keypair can be neither copied nor moved, so both live on the heap and the pointers are handed
  // over instead.
  auto a = std::make_unique<Keypair>(), b = std::make_unique<Keypair>();
  RandomBytes(a->send_key);
  RandomBytes(a->recv_key);
  // What one side sends with, the other receives with. The indices cross in the same way, and
  // their two values differ so that a mix-up shows in the receiver field.
  b->send_key = a->recv_key;
  b->recv_key = a->send_key;
  a->local_index = b->remote_index = 0x11223344;
  a->remote_index = b->local_index = 0x55667788;
  return {std::move(a), std::move(b)};
}

// A 40-byte IPv6 header followed by `payload` filler bytes. The version nibble and the big-endian
// payload length in bytes 4 and 5 are set; the other header bytes stay 0xab. The length field
// holds 16 bits, so a payload above 65535 would be cut short there.
std::vector<uint8_t> IPv6Packet(size_t payload) {
  std::vector<uint8_t> p(40 + payload, 0xab);
  p[0] = 0x60;
  p[4] = static_cast<uint8_t>(payload >> 8);
  p[5] = static_cast<uint8_t>(payload);
  return p;
}

TEST(TransportTest, SealedPacketsOpenOnTheOtherSideInAnyOrder) {
  auto [a, b] = Pair();
  std::vector<std::vector<uint8_t>> wire(5);
  // Sealing in sequence gives wire[i] the counter i, which the checks below rely on.
  for (auto& m : wire) ASSERT_TRUE(SealTransport(*a, IPv6Packet(21), kDefaultMTU, &m).ok());
  const auto& m0 = wire[0];
  ASSERT_EQ(m0.size(), 16u + 64u + 16u);  // 61 bytes padded to 64
  EXPECT_EQ(m0[0], 4);
  EXPECT_EQ(LoadLE32(m0.data() + kTransportReceiver), 0x55667788u);
  EXPECT_EQ(LoadLE64(wire[3].data() + kTransportCounter), 3u);

  std::vector<uint8_t> pt;
  // 3 opens the window ahead of the rest, 0 arrives late, 4 moves the top again, and 1 and 2 fill
  // the gaps.
  for (int i : {3, 0, 4, 1, 2}) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(OpenTransport(*b, wire[i], &pt).ok());
    auto len = IPPacketLength(pt);
    ASSERT_TRUE(len.ok());
    // The plaintext comes back padded to 64 bytes, so it is cut to the 40 + 21 = 61 bytes its
    // header states before comparing.
    EXPECT_EQ(std::vector<uint8_t>(pt.begin(), pt.begin() + *len), IPv6Packet(21));
  }
  EXPECT_TRUE(Is(OpenTransport(*b, wire[2], &pt), ErrReplay));
}

TEST(TransportTest, KeepaliveIsAnEmptyThirtyTwoByteMessage) {
  auto [a, b] = Pair();
  // `pt` starts with stale bytes so that the final check proves opening a keepalive clears it.
  std::vector<uint8_t> m, pt{1, 2, 3};
  ASSERT_TRUE(SealTransport(*a, {}, kDefaultMTU, &m).ok());
  EXPECT_EQ(m.size(), kTransportMinSize);
  ASSERT_TRUE(OpenTransport(*b, m, &pt).ok());
  EXPECT_TRUE(pt.empty());
}

// All the attempts here carry counter 0. The last open can succeed only if none of the failures
// before it recorded that counter.
TEST(TransportTest, ForgedMessagesDoNotMoveTheWindow) {
  auto [a, b] = Pair();
  std::vector<uint8_t> good, pt;
  ASSERT_TRUE(SealTransport(*a, IPv6Packet(8), kDefaultMTU, &good).ok());
  auto forged = good;
  // Byte 20 lies past the 16-byte header, in the sealed part, so the type and counter stay valid
  // and it is authentication that fails.
  forged[20] ^= 1;
  EXPECT_TRUE(Is(OpenTransport(*b, forged, &pt), ErrDecrypt));
  auto wrong_type = good;
  wrong_type[0] = 2;
  EXPECT_TRUE(Is(OpenTransport(*b, wrong_type, &pt), ErrMalformed));
  // 31 bytes is one short of header plus tag, the smallest transport message.
  EXPECT_TRUE(Is(OpenTransport(*b, Bytes(good).first(31), &pt), ErrMalformed));
  // The genuine message with the same counter is still accepted.
  EXPECT_TRUE(OpenTransport(*b, good, &pt).ok());
}

TEST(TransportTest, SendCounterStopsBeforeTheRejectLimit) {
  auto [a, b] = Pair();
  // Starts at the last counter that may be sent, so one seal succeeds and brings the counter to
  // the limit.
  a->send_counter = kRejectAfterMessages - 1;
  std::vector<uint8_t> m, pt;
  ASSERT_TRUE(SealTransport(*a, {}, kDefaultMTU, &m).ok());
  ASSERT_TRUE(OpenTransport(*b, m, &pt).ok());
  EXPECT_TRUE(Is(SealTransport(*a, {}, kDefaultMTU, &m), ErrKeypairExhausted));
  // The refused seal must leave the counter at the limit; moving on would bring it closer to
  // wrapping and reusing a nonce.
  EXPECT_EQ(a->send_counter, kRejectAfterMessages);
}

TEST(IPPacketLengthTest, ReadsTheLengthFromTheHeader) {
  std::vector<uint8_t> v4(40, 0);
  // Version 4 with a header of 5 words, 20 bytes. The total length is big-endian in bytes 2 and 3,
  // so 28 of the 40 bytes are packet, 41 claims one too many, and 12 is less than the header
  // itself.
  v4[0] = 0x45;
  v4[3] = 28;
  std::vector<uint8_t> v4_long = v4;
  v4_long[3] = 41;
  std::vector<uint8_t> v4_short = v4;
  v4_short[3] = 12;
  auto v6 = IPv6Packet(8);
  // The packet is 48 bytes; the 16 zeros added here stand for padding and must not be counted.
  v6.resize(64, 0);
  auto v6_long = IPv6Packet(8);
  // 40 + 9 = 49, one byte more than the buffer holds.
  v6_long[5] = 9;
  std::vector<uint8_t> v5(40, 0x50);
  struct Case {
    const char* name;
    std::vector<uint8_t> p;
    int want;  // -1: malformed
  };
  const Case cases[] = {
      {"ipv4", v4, 28},
      {"ipv4 claims more", v4_long, -1},
      {"ipv4 below header", v4_short, -1},
      {"ipv6 padded", v6, 48},
      {"ipv6 claims more", v6_long, -1},
      {"version 5", v5, -1},
      {"empty", {}, -1},
      {"short ipv6", {0x60, 0, 0}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto len = IPPacketLength(c.p);
    if (c.want < 0) {
      EXPECT_TRUE(Is(len.err(), ErrMalformed));
    } else {
      ASSERT_TRUE(len.ok());
      EXPECT_EQ(*len, static_cast<size_t>(c.want));
    }
  }
}

}  // namespace
}  // namespace cobble::wg
