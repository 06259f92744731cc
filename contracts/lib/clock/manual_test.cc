/*
 * Moves a Manual clock by hand and checks what each move leaves in the queues. Advance and Set
 * deliver before they return, so a TryRecv straight after a move gives a settled answer and exact
 * deadlines can be compared. Where a second thread takes part, BlockUntilTimers makes sure it has
 * armed its timers before the time moves.
 */
#include "contracts/lib/clock/manual.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

namespace cobble::clock {
namespace {

// Must stay equal to the start used by Manual's default constructor, as the expected deadlines are
// computed from it.
const Time kStart = Time::Unix(1767225600, 0);  // the default start

TEST(ManualTest, StartsAtFixedTimeAndMovesOnlyWhenTold) {
  Manual clock;
  EXPECT_EQ(clock.Now(), kStart);
  clock.Advance(90 * kSecond);
  EXPECT_EQ(clock.Now().Sub(kStart), 90 * kSecond);
  clock.Set(kStart.Add(-kHour));
  EXPECT_EQ(clock.Now(), kStart.Add(-kHour));
  Manual other(Time::Unix(5, 0));
  EXPECT_EQ(other.Now(), Time::Unix(5, 0));
}

TEST(ManualTest, AfterFiresOnceItsWholeDurationHasElapsed) {
  Manual clock;
  auto ch = clock.After(10 * kSecond);
  EXPECT_EQ(clock.PendingTimers(), 1u);
  // One nanosecond short of the deadline, which is then still after the new time, so the timer
  // stays armed.
  clock.Advance(10 * kSecond - kNanosecond);
  EXPECT_FALSE(ch->TryRecv().has_value());
  clock.Advance(kNanosecond);
  std::optional<Time> fired = ch->TryRecv();
  ASSERT_TRUE(fired.has_value());
  EXPECT_EQ(*fired, kStart.Add(10 * kSecond));
  EXPECT_EQ(clock.PendingTimers(), 0u);
  clock.Advance(kHour);
  EXPECT_FALSE(ch->TryRecv().has_value());  // one value only
}

TEST(ManualTest, OneMoveFiresEveryDueTimerAtItsOwnDeadline) {
  Manual clock;
  // Armed out of deadline order on purpose; the move to 5 s fires the timers of 1 s and 3 s and
  // leaves that of 6 s.
  auto late = clock.After(3 * kSecond);
  auto early = clock.After(1 * kSecond);
  auto after_move = clock.After(6 * kSecond);
  clock.Advance(5 * kSecond);
  EXPECT_EQ(early->TryRecv(), std::optional<Time>(kStart.Add(1 * kSecond)));
  EXPECT_EQ(late->TryRecv(), std::optional<Time>(kStart.Add(3 * kSecond)));
  EXPECT_FALSE(after_move->TryRecv().has_value());
  EXPECT_EQ(clock.Now(), kStart.Add(5 * kSecond));
  clock.Set(kStart.Add(6 * kSecond));
  EXPECT_EQ(after_move->TryRecv(), std::optional<Time>(kStart.Add(6 * kSecond)));
}

TEST(ManualTest, NonPositiveAfterFiresAtOnceWithoutArming) {
  Manual clock;
  for (Duration d : {Duration::zero(), -kSecond}) {
    auto ch = clock.After(d);
    EXPECT_EQ(ch->TryRecv(), std::optional<Time>(kStart));
    EXPECT_EQ(clock.PendingTimers(), 0u);
  }
}

TEST(ManualTest, SettingTimeBackFiresNothingAndKeepsDeadlines) {
  Manual clock;
  auto ch = clock.After(10 * kSecond);
  // The deadline is absolute, so stepping back a minute leaves it 70 s away.
  clock.Set(kStart.Add(-kMinute));
  EXPECT_FALSE(ch->TryRecv().has_value());
  clock.Advance(kMinute + 9 * kSecond);  // back at start + 9 s
  EXPECT_FALSE(ch->TryRecv().has_value());
  clock.Advance(kSecond);
  EXPECT_EQ(ch->TryRecv(), std::optional<Time>(kStart.Add(10 * kSecond)));
}

TEST(ManualTest, AbandonedTimersAreNotPending) {
  Manual clock;
  auto kept = clock.After(kSecond);
  // The entry stays in the clock's map, but the count skips entries whose queue has expired.
  clock.After(kSecond);  // nobody holds this queue
  EXPECT_EQ(clock.PendingTimers(), 1u);
  kept.reset();
  EXPECT_EQ(clock.PendingTimers(), 0u);
  clock.Advance(kMinute);  // firing an abandoned timer is harmless
}

TEST(ManualTest, BlockUntilTimersWaitsForAnotherThreadToArm) {
  Manual clock;
  std::optional<Time> woke;
  std::thread waiter([&] {
    // Never read, but it has to stay in scope: a dropped queue would not count towards the two
    // timers awaited below.
    auto a = clock.After(kSecond);
    auto b = clock.After(2 * kSecond);
    woke = b->Recv();
  });
  // Without this wait the time could move before the thread arms its timers; their deadlines would
  // then lie beyond the move and the Recv would never return.
  ASSERT_TRUE(clock.BlockUntilTimers(2, 10 * kSecond));
  clock.Advance(2 * kSecond);
  waiter.join();
  EXPECT_EQ(woke, std::optional<Time>(kStart.Add(2 * kSecond)));
}

TEST(ManualTest, BlockUntilTimersGivesUpAfterTimeout) {
  Manual clock;
  auto ch = clock.After(kSecond);
  // The count is checked before any waiting, so a zero timeout succeeds when enough timers are
  // pending.
  EXPECT_TRUE(clock.BlockUntilTimers(1, Duration::zero()));
  EXPECT_FALSE(clock.BlockUntilTimers(2, kMillisecond));
}

TEST(ManualTest, TickerTicksEachPeriodDropsWhenFullAndStops) {
  Manual clock;
  std::unique_ptr<Ticker> ticker = clock.NewTicker(kSecond);
  auto ch = ticker->C();
  EXPECT_EQ(clock.PendingTimers(), 1u);
  clock.Advance(kSecond);
  EXPECT_EQ(ch->TryRecv(), std::optional<Time>(kStart.Add(kSecond)));
  // Many periods at once: the first tick is queued, the rest find the queue full.
  clock.Advance(kHour);
  EXPECT_EQ(ch->TryRecv(), std::optional<Time>(kStart.Add(2 * kSecond)));
  EXPECT_FALSE(ch->TryRecv().has_value());
  // The schedule is kept: the next tick is on the next whole period.
  clock.Advance(kSecond);
  // The long move went from 1 s to 3601 s. After the tick of 2 s the ticker skipped 1 + (3601 - 2)
  // / 1 = 3600 periods, to 3602 s, which is this tick.
  EXPECT_EQ(ch->TryRecv(), std::optional<Time>(kStart.Add(kHour + 2 * kSecond)));
  ticker->Stop();
  EXPECT_EQ(clock.PendingTimers(), 0u);
  clock.Advance(kMinute);
  EXPECT_FALSE(ch->TryRecv().has_value());
}

TEST(ManualTest, DestroyingTickerStopsIt) {
  Manual clock;
  // The ticker is a temporary and stops at the end of this statement. Holding its queue shows that
  // the timer was removed, not merely abandoned.
  auto ch = clock.NewTicker(kSecond)->C();
  EXPECT_EQ(clock.PendingTimers(), 0u);
  clock.Advance(kMinute);
  EXPECT_FALSE(ch->TryRecv().has_value());
}

}  // namespace
}  // namespace cobble::clock
