/*
 * Arms real timers on the shared timer thread and reads their queues back, with Recv under a
 * context of kPatience where a wait is needed and TryRecv where the answer must already be
 * settled. Elapsed time is checked only against a lower bound: a busy machine may deliver late,
 * but no timer may fire early.
 */
#include "contracts/lib/clock/clock.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

#include "base/context.h"

namespace cobble::clock {
namespace {

// Generous: only a broken clock takes this long.
constexpr Duration kPatience = 30 * kSecond;

TEST(RealTest, AfterDeliversOnceTheDurationHasElapsed) {
  Clock& clock = RealClock();
  auto [ctx, cancel] = WithTimeout(Context::Background(), kPatience);
  Time start = clock.Now();
  auto ch = clock.After(20 * kMillisecond);
  std::optional<Time> fired = ch->Recv(ctx);
  cancel();
  ASSERT_TRUE(fired.has_value());
  EXPECT_GE(fired->Sub(start), 20 * kMillisecond);
  EXPECT_TRUE(fired->HasMono());
  EXPECT_FALSE(ch->TryRecv().has_value());
}

TEST(RealTest, NonPositiveAfterIsReadyAtOnce) {
  Real clock;
  EXPECT_TRUE(clock.After(Duration::zero())->TryRecv().has_value());
  // No timer is armed here: After fills the queue before it returns, so TryRecv needs no wait.
  EXPECT_TRUE(clock.After(-kHour)->TryRecv().has_value());
}

TEST(RealTest, TimersArmedFromManyThreadsEachWaitTheirOwnDuration) {
  Clock& clock = RealClock();
  auto [timeout_ctx, cancel] = WithTimeout(Context::Background(), kPatience);
  const Context ctx = timeout_ctx;  // lambdas cannot capture structured bindings in clang 14
  constexpr int kThreads = 8;
  // Each thread writes only its own element and is joined before the reads, so no lock is needed.
  std::vector<Duration> waited(kThreads, Duration::zero());
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // Later threads wait less, so arming order and deadline order differ.
      Time start = clock.Now();
      std::optional<Time> fired = clock.After((kThreads - i) * 5 * kMillisecond)->Recv(ctx);
      // A timeout leaves zero, which fails the check below, as the shortest expected wait is (8 -
      // 7) * 5 = 5 ms.
      if (fired) waited[i] = fired->Sub(start);
    });
  }
  for (auto& t : threads) t.join();
  cancel();
  for (int i = 0; i < kThreads; ++i) EXPECT_GE(waited[i], (kThreads - i) * 5 * kMillisecond) << i;
}

TEST(RealTest, TickerTicksRepeatedlyUntilStopped) {
  Real clock;
  auto [ctx, cancel] = WithTimeout(Context::Background(), kPatience);
  std::unique_ptr<Ticker> ticker = clock.NewTicker(2 * kMillisecond);
  std::optional<Time> previous;
  for (int i = 0; i < 3; ++i) {
    std::optional<Time> tick = ticker->C()->Recv(ctx);
    ASSERT_TRUE(tick.has_value()) << i;
    if (previous) {
      EXPECT_TRUE(previous->Before(*tick));
    }
    previous = tick;
  }
  ticker->Stop();
  cancel();
}

TEST(RealTest, AbandonedTimerDoesNotKeepItsQueue) {
  // The returned pointer is the only owner and dies with this statement, although the heap entry
  // stays until its deadline.
  std::weak_ptr<Chan<Time>> weak = RealClock().After(kHour);
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace cobble::clock
