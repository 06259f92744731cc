/*
 * Raises real signals in the test process to check that SignalCancel cancels on the first, absorbs
 * later ones and restores the earlier handlers when destroyed. A counting handler installed
 * beforehand shows both a signal that slips through and a restore that did not happen.
 */
#include "clients/cmd/cobble-ssh/signals.h"

#include <signal.h>

#include <atomic>

#include "gtest/gtest.h"

namespace cobble::cobblessh {
namespace {

// Atomic because a signal handler changes it.
std::atomic<int> g_before_count{0};
void CountingHandler(int) { g_before_count.fetch_add(1); }

TEST(SignalCancelTest, FirstSignalCancelsLaterOnesAreAbsorbedAndOldHandlingReturns) {
  struct Case {
    const char* name;
    int first;
    int second;
  };
  const Case cases[] = {{"SIGTERM then SIGINT", SIGTERM, SIGINT},
                        {"SIGINT then SIGTERM", SIGINT, SIGTERM}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct sigaction counting = {}, old_int = {}, old_term = {};
    counting.sa_handler = CountingHandler;
    sigemptyset(&counting.sa_mask);
    ASSERT_EQ(::sigaction(SIGINT, &counting, &old_int), 0);
    ASSERT_EQ(::sigaction(SIGTERM, &counting, &old_term), 0);
    g_before_count = 0;
    {
      SignalCancel signals(Context::Background());
      EXPECT_FALSE(signals.ctx().Done());
      ASSERT_EQ(::raise(c.first), 0);
      // The handler has run by the time raise returns, but the cancelling is done by the watcher
      // thread, hence the wait.
      ASSERT_TRUE(signals.ctx().WaitFor(20 * kSecond)) << "a signal must cancel the context";
      EXPECT_TRUE(Is(signals.ctx().Err(), ErrCanceled));
      ASSERT_EQ(::raise(c.second), 0);  // would end the process were it not absorbed
      ASSERT_EQ(::raise(c.first), 0);
      EXPECT_EQ(g_before_count, 0) << "the earlier handler must not run meanwhile";
    }
    ASSERT_EQ(::raise(c.first), 0);  // delivered at once: the earlier handler is back
    EXPECT_EQ(g_before_count, 1);
    ::sigaction(SIGINT, &old_int, nullptr);
    ::sigaction(SIGTERM, &old_term, nullptr);
  }
}

TEST(SignalCancelTest, ContextFollowsItsParent) {
  auto [parent, cancel] = WithCancel(Context::Background());
  SignalCancel signals(parent);
  cancel();
  // Checked without waiting: cancelling the parent must have reached the child by the time it
  // returns.
  EXPECT_TRUE(signals.ctx().Done());
}

}  // namespace
}  // namespace cobble::cobblessh
