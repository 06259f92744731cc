/*
 * Drives PeerTimers with made-up times and checks which deadlines it reports. The table test runs
 * a few events on fresh timers, then takes the expired deadlines at one chosen instant; the later
 * tests follow the handshake rate limit through several calls and check the default configuration.
 * Taking a deadline disarms it, so NextDeadline is read before TakeExpired wherever both matter.
 */
#include "platform-components/wireguard/timers.h"

#include <gtest/gtest.h>

#include <functional>

namespace cobble::wg {
namespace {

TEST(PeerTimersTest, DeadlinesFollowTheProtocolRules) {
  const MonoTime t0 = MonoTime() + 1000 * kSecond;
  struct Case {
    const char* name;
    TimerConfig cfg;
    std::function<void(PeerTimers&)> events;  // all at t0 unless they say otherwise
    Duration check_at;
    PeerTimers::Expired want;
  };
  // Check times sit on or just beside a boundary where they can. Data sent at t0 makes the peer
  // dead at 10 + 5 = 15 s, so 15 s reports it and 14 s does not; the shortened intervals give 1 +
  // 1 = 2 s. Keys are wiped at 3 x 180 = 540 s. A jitter of 10 s is cut to 333 ms, so the
  // retransmit is due at 5.333 s.
  const Case cases[] = {
      {"dead peer after data sent and nothing received",
       {},
       [&](PeerTimers& t) { t.DataSent(t0); },
       15 * kSecond,
       {.dead_peer = true}},
      {"not yet dead", {}, [&](PeerTimers& t) { t.DataSent(t0); }, 14 * kSecond, {}},
      {"anything received disarms dead peer",
       {},
       [&](PeerTimers& t) {
         // Sending arms the deadline for 15 s and receiving at 1 s clears it, so nothing is left
         // to report at 20 s.
         t.DataSent(t0);
         t.AnyReceived(t0 + kSecond);
       },
       20 * kSecond,
       {}},
      {"passive keepalive after received data",
       {},
       [&](PeerTimers& t) { t.DataReceived(t0); },
       10 * kSecond,
       {.keepalive = true}},
      {"sending anything cancels the passive keepalive",
       {},
       [&](PeerTimers& t) {
         // The keepalive would be due at 10 s; the send at 3 s pays it off, and the check at 11 s
         // finds nothing.
         t.DataReceived(t0);
         t.AnySent(t0 + 3 * kSecond);
       },
       11 * kSecond,
       {}},
      {"persistent keepalive when idle",
       {.persistent_keepalive = 25 * kSecond},
       [&](PeerTimers& t) { t.AnySent(t0); },
       25 * kSecond,
       {.keepalive = true}},
      {"retransmit after rekey timeout plus jitter",
       {},
       [&](PeerTimers& t) { t.InitiationSent(t0, 300 * kMillisecond); },
       5300 * kMillisecond,
       {.retransmit = true}},
      {"jitter is bounded",
       {},
       [&](PeerTimers& t) { t.InitiationSent(t0, 10 * kSecond); },
       5333 * kMillisecond,
       {.retransmit = true}},
      {"no retransmit once established",
       {},
       [&](PeerTimers& t) {
         // The retransmit would be due at 5 s. Establishing the session at 1 s cancels it and arms
         // the key wipe, which is far beyond the check at 6 s.
         t.InitiationSent(t0, Duration::zero());
         t.SessionEstablished(t0 + kSecond);
       },
       6 * kSecond,
       {}},
      {"keys wiped after three reject intervals",
       {},
       [&](PeerTimers& t) { t.SessionEstablished(t0); },
       540 * kSecond,
       {.wipe_keys = true}},
      {"unanswered connection attempt",
       {},
       [&](PeerTimers& t) { t.ReplyExpected(t0); },
       kSecond,
       {.unanswered = true}},
      {"connection attempt not yet unanswered",
       {},
       [&](PeerTimers& t) { t.ReplyExpected(t0); },
       999 * kMillisecond,
       {}},
      {"the first unanswered attempt counts",
       {},
       [&](PeerTimers& t) {
         // If the second attempt restarted the wait, the deadline would move to 1.9 s and the
         // check at 1 s would find nothing.
         t.ReplyExpected(t0);
         t.ReplyExpected(t0 + 900 * kMillisecond);
       },
       kSecond,
       {.unanswered = true}},
      {"anything received answers the attempt",
       {},
       [&](PeerTimers& t) {
         // The answer comes 1 ms before the deadline, which must be enough to clear it.
         t.ReplyExpected(t0);
         t.AnyReceived(t0 + 999 * kMillisecond);
       },
       20 * kSecond,
       {}},
      {"a session in doubt asks at once",
       {},
       [&](PeerTimers& t) {
         // The doubt pulls the deadline from 1 s forward to 0.1 s. No initiation has been sent, so
         // the rate limit does not hold it back.
         t.ReplyExpected(t0);
         t.SessionDoubted(t0 + 100 * kMillisecond);
       },
       100 * kMillisecond,
       {.unanswered = true}},
      {"shortened reply timeout",
       {.reply_timeout = 200 * kMillisecond},
       [&](PeerTimers& t) { t.ReplyExpected(t0); },
       200 * kMillisecond,
       {.unanswered = true}},
      {"shortened intervals",
       {.rekey_timeout = kSecond, .keepalive_timeout = kSecond},
       [&](PeerTimers& t) { t.DataSent(t0); },
       2 * kSecond,
       {.dead_peer = true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // PeerTimers needs a filled configuration: with a zero timeout left in, a deadline would fall
    // due at the moment it was armed.
    PeerTimers timers(c.cfg.WithDefaults());
    c.events(timers);
    // A deadline that fires was announced by NextDeadline and fires only once.
    auto next = timers.NextDeadline();
    PeerTimers::Expired e = timers.TakeExpired(t0 + c.check_at);
    // All five flags are compared, so a case also fails when a deadline it does not expect fires.
    EXPECT_EQ(e.dead_peer, c.want.dead_peer);
    EXPECT_EQ(e.keepalive, c.want.keepalive);
    EXPECT_EQ(e.retransmit, c.want.retransmit);
    EXPECT_EQ(e.wipe_keys, c.want.wipe_keys);
    EXPECT_EQ(e.unanswered, c.want.unanswered);
    bool any = e.dead_peer || e.keepalive || e.retransmit || e.wipe_keys || e.unanswered;
    if (any) {
      ASSERT_TRUE(next.has_value());
      // A caller sleeping until `next` must not wake after the deadline it has to act on.
      EXPECT_LE(*next, t0 + c.check_at);
      // Reported once: taking again at the same time finds nothing new.
      PeerTimers::Expired again = timers.TakeExpired(t0 + c.check_at);
      EXPECT_FALSE(again.dead_peer || again.keepalive || again.retransmit || again.wipe_keys ||
                   again.unanswered);
    }
  }
}

TEST(PeerTimersTest, AtMostOneInitiationPerRekeyTimeout) {
  const MonoTime t0 = MonoTime() + 1000 * kSecond;
  // The defaults give a rekey timeout of 5 s. The limit is inclusive: 4.999 s after an initiation
  // is too early and exactly 5 s is allowed. Before the first initiation there is nothing to wait
  // for.
  PeerTimers timers(TimerConfig{}.WithDefaults());
  EXPECT_TRUE(timers.CanSendInitiation(t0));
  timers.InitiationSent(t0, Duration::zero());
  EXPECT_FALSE(timers.CanSendInitiation(t0 + 4999 * kMillisecond));
  EXPECT_TRUE(timers.CanSendInitiation(t0 + 5 * kSecond));
}

// A peer that restarts just after a handshake: the connection attempt goes unanswered within
// the rate limit, and the handshake it asks for is reported as soon as one may go.
TEST(PeerTimersTest, UnansweredAttemptWaitsForTheRateLimit) {
  const MonoTime t0 = MonoTime() + 1000 * kSecond;
  PeerTimers timers(TimerConfig{}.WithDefaults());
  timers.InitiationSent(t0, Duration::zero());
  timers.SessionEstablished(t0);
  // This has to come before ReplyExpected, since anything received clears a pending reply
  // deadline.
  timers.AnyReceived(t0);
  timers.ReplyExpected(t0 + kSecond);
  // 1 s after the attempt at t0 + 1 s. The retransmit was cleared when the session was
  // established, and the key wipe at 540 s is later.
  EXPECT_EQ(timers.NextDeadline(), t0 + 2 * kSecond);
  // This call also changes state: the deadline has passed but no initiation may go yet, so it is
  // moved to t0 + 5 s, which the next line checks.
  EXPECT_FALSE(timers.TakeExpired(t0 + 2 * kSecond).unanswered) << "rate limited";
  EXPECT_EQ(timers.NextDeadline(), t0 + 5 * kSecond) << "postponed to the rate limit";
  EXPECT_FALSE(timers.TakeExpired(t0 + 4999 * kMillisecond).unanswered);
  EXPECT_TRUE(timers.TakeExpired(t0 + 5 * kSecond).unanswered);
  // The report at 5 s disarmed the deadline, and no new attempt has armed it since.
  EXPECT_FALSE(timers.TakeExpired(t0 + 10 * kSecond).unanswered) << "reported once";
}

TEST(TimerConfigTest, ZeroFieldsTakeProtocolValues) {
  // An empty configuration has every field zero, so the values below come from WithDefaults alone.
  // persistent_keepalive stays zero because zero is its meaning for off.
  TimerConfig d = TimerConfig{}.WithDefaults();
  EXPECT_EQ(d.rekey_after_time, 120 * kSecond);
  EXPECT_EQ(d.reject_after_time, 180 * kSecond);
  EXPECT_EQ(d.rekey_attempt_time, 90 * kSecond);
  EXPECT_EQ(d.rekey_timeout, 5 * kSecond);
  EXPECT_EQ(d.keepalive_timeout, 10 * kSecond);
  EXPECT_EQ(d.reply_timeout, kSecond);
  EXPECT_EQ(d.persistent_keepalive, Duration::zero());
  EXPECT_EQ(d.rekey_after_messages, uint64_t{1} << 60);
  // A field that was set keeps its value while its neighbours are still filled in, so one interval
  // can be shortened without spelling out the others.
  TimerConfig s = TimerConfig{.rekey_after_time = 2 * kSecond}.WithDefaults();
  EXPECT_EQ(s.rekey_after_time, 2 * kSecond);
  EXPECT_EQ(s.reject_after_time, 180 * kSecond);
}

}  // namespace
}  // namespace cobble::wg
