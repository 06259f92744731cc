/*
 * Checks the ceilings, draws, sleeps and retry outcomes of the backoff code, with a manual clock
 * in place of real time wherever a sleep is involved. Where a sleep has to be ended from outside,
 * it runs on a second thread, and the test waits until its timer is armed before it advances the
 * clock or cancels the context. RetryRun packs this pattern for Retry and draws with Top, so each
 * wait equals its ceiling and can be checked to the nanosecond. Retry cases with a zero base run
 * on the test's own thread, since they never block.
 */
#include "cli-sdk/here/backoff/backoff.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <set>
#include <thread>
#include <vector>

#include "base/format.h"
#include "contracts/lib/clock/manual.h"

namespace cobble::backoff {
namespace {

// Generous: only a broken test waits this long for the code under test to arm a timer.
constexpr Duration kPatience = 30 * kSecond;

const Error kRetryable = Error::New("try again");
const Error kFatal = Error::New("give up");

// A Rand that draws the top of its range, so every delay equals its ceiling.
int64_t Top(int64_t n) { return n - 1; }

// With base 1 s and Max 5 s, 4 s would double to 8 s and is cut to 5 s. A base above Max is cut
// already at attempt 0, and a negative base stays negative here, because turning it into a zero
// delay is left to Delay.
TEST(CeilingTest, DoublesFromBaseUntilCapped) {
  struct Case {
    const char* name;
    Policy policy;
    std::vector<Duration> want;  // for attempts 0, 1, 2, ...
  };
  const Case cases[] = {
      {"capped at five seconds",
       {kSecond, 5 * kSecond, 3},
       {kSecond, 2 * kSecond, 4 * kSecond, 5 * kSecond, 5 * kSecond}},
      {"default policy", DefaultPolicy, {kSecond, 2 * kSecond, 4 * kSecond, 8 * kSecond}},
      {"base above max", {10 * kSecond, 5 * kSecond, 0}, {5 * kSecond, 5 * kSecond}},
      {"zero base", {Duration::zero(), 5 * kSecond, 0}, {Duration::zero(), Duration::zero()}},
      {"negative base", {-kSecond, 5 * kSecond, 0}, {-kSecond, -2 * kSecond}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t n = 0; n < c.want.size(); ++n) {
      EXPECT_EQ(Ceiling(c.policy, static_cast<int>(n)), c.want[n]) << "attempt " << n;
    }
  }
}

TEST(CeilingTest, HugeAttemptCountsStayAtMaxWithoutOverflow) {
  constexpr Duration kForever{std::numeric_limits<int64_t>::max()};
  EXPECT_EQ(Ceiling(DefaultPolicy, 1000000), 60 * kSecond);
  // From 1e9 ns, 33 doublings give about 8.59e18, still below the int64 maximum of about 9.22e18;
  // the next one would pass it, so the ceiling becomes Max and the loop ends long before 1000
  // rounds.
  EXPECT_EQ(Ceiling({kSecond, kForever, 0}, 1000), kForever);
  // Downwards the value reaches about -8.59e18 after 33 doublings, which is below half the
  // minimum, so the next step saturates at the minimum instead of overflowing.
  EXPECT_EQ(Ceiling({-kSecond, kForever, 0}, 1000), Duration(std::numeric_limits<int64_t>::min()));
}

TEST(DelayTest, DrawsFromCeilingPlusOneAndSkipsRandForNonPositiveCeilings) {
  std::vector<int64_t> asked;
  Rand recording = [&](int64_t n) {
    // Keeping the argument shows the range Delay asks for, which the returned delay alone would
    // not prove.
    asked.push_back(n);
    return n - 1;
  };
  Policy policy{kSecond, 5 * kSecond, 0};
  EXPECT_EQ(Delay(policy, 0, recording), kSecond);
  // Attempt 3 would be 8 s and is capped at 5 s, so the generator is asked for 5 s + 1 ns worth of
  // values and its top value is exactly 5 s.
  EXPECT_EQ(Delay(policy, 3, recording), 5 * kSecond);
  EXPECT_EQ(asked, (std::vector<int64_t>{kSecond.count() + 1, 5 * kSecond.count() + 1}));

  // Emptied so that the last check speaks only for the two calls that follow.
  asked.clear();
  EXPECT_EQ(Delay({Duration::zero(), kSecond, 0}, 4, recording), Duration::zero());
  EXPECT_EQ(Delay({-kSecond, kSecond, 0}, 0, recording), Duration::zero());
  EXPECT_TRUE(asked.empty());
}

TEST(DefaultRandTest, StaysInRangeAndVaries) {
  std::set<int64_t> seen;
  for (int i = 0; i < 1000; ++i) {
    int64_t v = DefaultRand(10);
    ASSERT_GE(v, 0);
    ASSERT_LT(v, 10);
    seen.insert(v);
  }
  // A working generator practically cannot give one and the same value out of ten in 1000 draws,
  // so two distinct values are enough to ask for.
  EXPECT_GT(seen.size(), 1u);
  EXPECT_EQ(DefaultRand(1), 0);
  // An empty Rand in a policy means DefaultRand: the delay stays within the ceiling.
  Duration d = Delay(DefaultPolicy, 2, nullptr);
  EXPECT_GE(d, Duration::zero());
  EXPECT_LE(d, 4 * kSecond);
}

TEST(DefaultRandTest, IsSafeFromManyThreads) {
  std::vector<std::thread> threads;
  // Atomic because eight threads may count at once; assertions stay on the main thread, after the
  // joins.
  std::atomic<int> out_of_range{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        int64_t v = DefaultRand(1000);
        if (v < 0 || v >= 1000) ++out_of_range;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(out_of_range.load(), 0);
}

TEST(BackoffTest, NextCountsEveryAttemptEvenZeroDelays) {
  clock::Manual clock;
  // Top would return a positive number for any range above one value, yet a zero ceiling never
  // reaches it; the attempt must be counted all the same.
  Backoff zero({Duration::zero(), kSecond, 0}, clock, Top);
  EXPECT_EQ(zero.Next(), Duration::zero());
  EXPECT_EQ(zero.Next(), Duration::zero());
  EXPECT_EQ(zero.Attempt(), 2);

  Backoff b({kSecond, 5 * kSecond, 0}, clock, Top);
  EXPECT_EQ(b.Attempt(), 0);
  for (Duration want : {kSecond, 2 * kSecond, 4 * kSecond, 5 * kSecond}) {
    EXPECT_EQ(b.Next(), want);
  }
  EXPECT_EQ(b.Attempt(), 4);
}

TEST(SleepTest, NonPositiveDurationReturnsContextStateAtOnce) {
  clock::Manual clock;
  EXPECT_TRUE(Sleep(Context::Background(), clock, Duration::zero()).ok());
  EXPECT_TRUE(Sleep(Context::Background(), clock, -kSecond).ok());
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_TRUE(Is(Sleep(ctx, clock, Duration::zero()), ErrCanceled));
  // No timer may be left behind: for these durations Sleep returns before it asks the clock for
  // one.
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(SleepTest, ReturnsWhenTheClockReachesTheDuration) {
  clock::Manual clock;
  Error result = Error::New("not finished");
  std::thread sleeper([&] { result = Sleep(Context::Background(), clock, 3 * kSecond); });
  // The timer must exist before the clock moves, or the step would not count towards it and the
  // join below could wait forever.
  ASSERT_TRUE(clock.BlockUntilTimers(1, kPatience));
  // One nanosecond short of the end must not wake the sleeper; the second step completes exactly 3
  // s.
  clock.Advance(3 * kSecond - kNanosecond);
  EXPECT_EQ(clock.PendingTimers(), 1u);  // still asleep
  clock.Advance(kNanosecond);
  sleeper.join();
  EXPECT_TRUE(result.ok()) << result.Text();
}

TEST(SleepTest, ContextEndingFirstReturnsItsError) {
  clock::Manual clock;
  auto [ctx, cancel] = WithCancel(Context::Background());
  Error result;
  // The init-capture copies the context, since before C++20 a lambda cannot capture a structured
  // binding by name.
  std::thread sleeper([&, ctx = ctx] { result = Sleep(ctx, clock, kHour); });
  ASSERT_TRUE(clock.BlockUntilTimers(1, kPatience));
  cancel();
  sleeper.join();
  EXPECT_TRUE(Is(result, ErrCanceled));

  // The manual clock is not advanced any more, so only the context's deadline can end this
  // one-hour sleep.
  auto [expired, cancel_expired] = WithDeadline(Context::Background(), MonoTime(Duration(1)));
  EXPECT_TRUE(Is(Sleep(expired, clock, kHour), ErrDeadlineExceeded));
  cancel_expired();
}

// Runs Retry on its own thread against a manual clock, so the test can play the passage of
// time: each Advance* call waits until Retry is asleep on the clock.
class RetryRun {
 public:
  // Starts Retry at once on its own thread. The arguments are captured by value because the thread
  // may still use them after the constructor has returned.
  RetryRun(Policy policy, Retryable retryable, Error fail_with)
      : ctx_cancel_(WithCancel(Context::Background())) {
    thread_ = std::thread([this, policy, retryable, fail_with] {
      result_ = Retry(ctx_cancel_.first, clock_, policy, Top, retryable,
                      [this, fail_with](const Context&) {
                        ++calls_;
                        // The call number shows which failure Retry reports as the last one, and
                        // %w keeps `fail_with` in the chain for Is.
                        return Errorf("call %d: %w", calls_.load(), fail_with);
                      });
    });
  }
  // Cancels before joining, so that a Retry asleep on the clock returns even when a test stops
  // early; otherwise the join would hang. Finish may have joined already, hence the joinable test.
  ~RetryRun() {
    ctx_cancel_.second();
    if (thread_.joinable()) thread_.join();
  }

  // Checks that Retry is waiting exactly `d` on the clock, then lets it pass.
  void AdvanceThroughWait(Duration d) {
    ASSERT_TRUE(clock_.BlockUntilTimers(1, kPatience));
    clock_.Advance(d - kNanosecond);
    EXPECT_EQ(clock_.PendingTimers(), 1u) << "woke before " << FormatDuration(d);
    clock_.Advance(kNanosecond);
  }
  void WaitUntilAsleep() { ASSERT_TRUE(clock_.BlockUntilTimers(1, kPatience)); }
  void Cancel() { ctx_cancel_.second(); }
  // Call it once, and only when Retry is able to end. The join comes before the read because
  // result_ has no lock and is written by the other thread.
  Error Finish() {
    thread_.join();
    return result_;
  }
  int calls() const { return calls_.load(); }

 private:
  clock::Manual clock_;
  std::pair<Context, CancelFunc> ctx_cancel_;
  std::atomic<int> calls_{0};
  Error result_;
  // Declared last, so the clock, context, counter and result are all constructed before the thread
  // that uses them starts.
  std::thread thread_;
};

TEST(RetryTest, RetryableFailuresExhaustAttemptsAfterGrowingWaits) {
  // Three retries mean three waits and four calls; the fourth failure returns at once, so no
  // further advance of the clock is needed.
  RetryRun run({kSecond, 5 * kSecond, 3}, nullptr, kRetryable);
  for (Duration wait : {kSecond, 2 * kSecond, 4 * kSecond}) run.AdvanceThroughWait(wait);
  Error err = run.Finish();
  EXPECT_EQ(run.calls(), 4);
  EXPECT_EQ(err.Text(), "backoff: retries exhausted\ncall 4: try again");
  EXPECT_TRUE(Is(err, ErrRetriesExhausted));
  EXPECT_TRUE(Is(err, kRetryable));
}

TEST(RetryTest, UnlimitedAttemptsRunUntilContextEndsDuringAWait) {
  RetryRun run({kSecond, 5 * kSecond, 0}, nullptr, kRetryable);
  for (Duration wait : {kSecond, 2 * kSecond, 4 * kSecond, 5 * kSecond, 5 * kSecond}) {
    run.AdvanceThroughWait(wait);
  }
  // Makes sure that call 6 has happened and its wait has begun. A cancel sent earlier could still
  // meet the fifth wait and leave the count at 5.
  run.WaitUntilAsleep();
  run.Cancel();
  Error err = run.Finish();
  EXPECT_EQ(run.calls(), 6);
  EXPECT_EQ(err.Text(), "context canceled\ncall 6: try again");
  EXPECT_TRUE(Is(err, ErrCanceled));
  EXPECT_TRUE(Is(err, kRetryable));
  EXPECT_FALSE(Is(err, ErrRetriesExhausted));
}

// The table holds runs that end without arming a timer, either because no retry is made or because
// a zero base makes each delay zero, so nobody needs to move the clock.
TEST(RetryTest, OutcomesWithoutWaiting) {
  struct Case {
    const char* name;
    Policy policy;
    std::vector<Error> results;  // what the calls return, in turn
    bool retry_fatal;            // whether the predicate accepts kFatal
    int want_calls;
    std::string want_text;
  };
  const Case cases[] = {
      {"first call succeeds", DefaultPolicy, {Error()}, false, 1, ""},
      {"non-retryable error returned unchanged", DefaultPolicy, {kFatal}, false, 1, "give up"},
      {"non-retryable after retryable",
       {Duration::zero(), kSecond, 3},
       {kRetryable, kFatal},
       false,
       2,
       "give up"},
      {"success after zero-delay retries",
       {Duration::zero(), kSecond, 3},
       {kRetryable, kRetryable, Error()},
       false,
       3,
       ""},
      {"zero base exhausts without the clock",
       {Duration::zero(), kSecond, 2},
       {kRetryable, kRetryable, kFatal},
       true,
       3,
       "backoff: retries exhausted\ngive up"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock::Manual clock;
    int calls = 0;
    bool rand_called = false;
    Error err = Retry(
        Context::Background(), clock, c.policy,
        [&](int64_t n) {
          rand_called = true;
          return n - 1;
        },
        [&](const Error& e) { return c.retry_fatal || !Is(e, kFatal); },
        [&](const Context&) { return c.results[calls++]; });
    EXPECT_EQ(calls, c.want_calls);
    EXPECT_EQ(err.Text(), c.want_text);
    // The same text could also come from a copy or a wrapper; SameAs checks that Retry hands back
    // the very error the call returned.
    if (c.want_text == "give up") {
      EXPECT_TRUE(err.SameAs(kFatal));
    }
    if (c.policy.Base == Duration::zero()) {
      EXPECT_FALSE(rand_called);
    }
  }
}

// With zero delays and no retry limit, only the context can stop the loop: Sleep returns ctx's
// error for a zero duration, so the cancel made inside call 5 is seen before a call 6.
TEST(RetryTest, ZeroBaseWithUnlimitedAttemptsStopsWhenCallEndsContext) {
  clock::Manual clock;
  auto [ctx, cancel] = WithCancel(Context::Background());
  int calls = 0;
  Error err = Retry(ctx, clock, {Duration::zero(), kSecond, 0}, nullptr, nullptr,
                    [&, cancel = cancel](const Context&) {
                      if (++calls == 5) cancel();
                      return kRetryable;
                    });
  EXPECT_EQ(calls, 5);
  EXPECT_EQ(err.Text(), "context canceled\ntry again");
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

}  // namespace
}  // namespace cobble::backoff
