#include "base/context.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

namespace cobble {
namespace {

// Long enough that only a broken implementation ever waits this long.
constexpr Duration kGenerous = 30 * kSecond;

MonoTime Now() { return std::chrono::steady_clock::now(); }

// A timeout (0) and a failed poll (-1) both count as not readable. The descriptor is polled but
// never read, so the check leaves its state unchanged and can be repeated; a `timeout_ms` of 0
// returns at once.
bool FdReadable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, timeout_ms) == 1 && (p.revents & POLLIN);
}

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_TRUE(bg.Err().ok());
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_EQ(bg.DoneFd(), -1);
  // With no state to wait on, this sleeps out the whole duration before returning false, so the
  // limit is kept tiny.
  EXPECT_FALSE(bg.WaitFor(kMillisecond));
}

TEST(ContextTest, CancelEndsContextAndDescendantsButNotParent) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithTimeout(child, kHour);
  auto [sibling, cancel_sibling] = WithCancel(parent);

  // Ends `grandchild` through `child`, well before its own hour is up. `sibling` hangs off
  // `parent` directly and is not reached.
  cancel_child();
  EXPECT_TRUE(parent.Err().ok());
  EXPECT_TRUE(sibling.Err().ok());
  EXPECT_TRUE(Is(child.Err(), ErrCanceled));
  EXPECT_TRUE(Is(grandchild.Err(), ErrCanceled));

  // `child` has already left the parent's list, so this newly ends only `sibling`.
  cancel_parent();
  EXPECT_TRUE(child.Err().SameAs(ErrCanceled));
  EXPECT_TRUE(sibling.Err().SameAs(ErrCanceled));
  cancel_parent();  // later calls do nothing
  cancel_sibling();
  cancel_grandchild();
  EXPECT_TRUE(sibling.Err().SameAs(ErrCanceled));
}

TEST(ContextTest, ChildOfEndedParentEndsAtOnceWithParentsError) {
  auto [parent, cancel] = WithCancel(Context::Background());
  cancel();
  auto [child, cancel_child] = WithCancel(parent);
  EXPECT_TRUE(child.Err().SameAs(ErrCanceled));
  // Goes into the timer first and is then ended by the parent's stored error, which takes it out
  // again. The error is therefore the parent's, not a deadline's.
  auto [timed, cancel_timed] = WithTimeout(parent, kHour);
  EXPECT_TRUE(timed.Err().SameAs(ErrCanceled));

  // A deadline already past skips the timer: the context is ended during creation, so its error
  // can be checked without a wait.
  auto [expired, cancel_expired] = WithDeadline(Context::Background(), Now() - kSecond);
  EXPECT_TRUE(expired.Err().SameAs(ErrDeadlineExceeded));
  auto [grandchild, cancel_grandchild] = WithCancel(expired);
  EXPECT_TRUE(grandchild.Err().SameAs(ErrDeadlineExceeded));
}

TEST(ContextTest, DeadlineFiresDeadlineExceededAndCancelKeepsFirstErr) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [ctx, cancel] = WithTimeout(parent, 20 * kMillisecond);
  auto [child, cancel_child] = WithCancel(ctx);
  // Waiters wake only after the children have ended, so this one wait also covers `child`.
  ASSERT_TRUE(ctx.WaitFor(kGenerous));
  EXPECT_TRUE(ctx.Err().SameAs(ErrDeadlineExceeded));
  EXPECT_TRUE(child.Err().SameAs(ErrDeadlineExceeded));
  cancel();
  cancel_parent();
  EXPECT_TRUE(ctx.Err().SameAs(ErrDeadlineExceeded));
  EXPECT_TRUE(child.Err().SameAs(ErrDeadlineExceeded));
}

TEST(ContextTest, DeadlineIsEarliestOfAncestors) {
  MonoTime soon = Now() + kHour;
  MonoTime later = soon + kHour;
  auto [outer, cancel_outer] = WithDeadline(Context::Background(), soon);
  // Asking for two hours under a parent with one hour yields the parent's deadline, and `inner`
  // gets no timer entry of its own. `tighter` asks for a minute less than the inherited hour, so
  // it keeps its own.
  auto [inner, cancel_inner] = WithDeadline(outer, later);
  auto [plain, cancel_plain] = WithCancel(inner);
  auto [tighter, cancel_tighter] = WithDeadline(plain, soon - kMinute);
  EXPECT_EQ(inner.Deadline(), soon);
  EXPECT_EQ(plain.Deadline(), soon);
  EXPECT_EQ(tighter.Deadline(), soon - kMinute);
  // The inner deadline is later than the outer one, so the outer's deadline ends both; a
  // cancel reports ErrCanceled, not a deadline.
  cancel_outer();
  EXPECT_TRUE(inner.Err().SameAs(ErrCanceled));
  EXPECT_TRUE(tighter.Err().SameAs(ErrCanceled));
}

TEST(ContextTest, ManyTimersFireInDeadlineOrderIndependently) {
  // One shared timer thread serves every deadline; a cancelled or dropped context must not
  // hold up the others.
  std::vector<std::pair<Context, CancelFunc>> ctxs;
  for (int i = 0; i < 50; ++i) ctxs.push_back(WithTimeout(Context::Background(), kHour));
  auto [dropped, cancel_dropped] = WithTimeout(Context::Background(), 5 * kMillisecond);
  (void)dropped;
  auto [fast, cancel_fast] = WithTimeout(Context::Background(), 10 * kMillisecond);
  // Each cancel erases its own timer entry, keyed by deadline and id, so contexts with equal
  // deadlines stay distinct.
  for (auto& [ctx, cancel] : ctxs) cancel();
  ASSERT_TRUE(fast.WaitFor(kGenerous));
  EXPECT_TRUE(fast.Err().SameAs(ErrDeadlineExceeded));
  for (auto& [ctx, cancel] : ctxs) EXPECT_TRUE(ctx.Err().SameAs(ErrCanceled));
}

TEST(ContextTest, WaitWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The init-capture copies the function object; before C++20 a lambda cannot capture a structured
  // binding by name. The copy acts on the same shared state.
  std::thread t([cancel = cancel] { cancel(); });
  ctx.Wait();
  EXPECT_TRUE(ctx.Done());
  t.join();
  EXPECT_TRUE(ctx.WaitUntil(Now()));  // already ended: true even with a past limit
}

TEST(ContextTest, WaitUntilReturnsFalseWhenLimitPassesFirst) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  EXPECT_FALSE(ctx.WaitFor(10 * kMillisecond));
  EXPECT_FALSE(ctx.Done());
}

TEST(ContextTest, DoneFdBecomesReadableWhenContextEnds) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int fd = ctx.DoneFd();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ctx.DoneFd(), fd);  // one descriptor per context
  EXPECT_FALSE(FdReadable(fd, 0));
  std::thread t([cancel = cancel] { cancel(); });
  // The descriptor was made while the context was live, with a zero count, so it is the write on
  // ending that wakes this poll.
  EXPECT_TRUE(FdReadable(fd, 30000));
  t.join();
  EXPECT_TRUE(FdReadable(fd, 0));  // stays readable

  // Made after the end: readable at once. Made before a deadline: readable when it passes.
  auto [ended, cancel_ended] = WithCancel(ctx);
  // `ended` was over before its descriptor existed, so the eventfd is created with a count of 1
  // instead of being written to later.
  EXPECT_TRUE(FdReadable(ended.DoneFd(), 0));
  auto [timed, cancel_timed] = WithTimeout(Context::Background(), 10 * kMillisecond);
  // Holds whichever comes first: if the deadline passes before the descriptor is made it starts
  // readable, otherwise the timer thread writes to it.
  EXPECT_TRUE(FdReadable(timed.DoneFd(), 30000));
  EXPECT_TRUE(timed.Err().SameAs(ErrDeadlineExceeded));
}

// What the test below runs in a process of its own (the descriptor limit is lowered there);
// its exit status is 0 or the number of the step that failed.
void RunOutOfDescriptors() {
  struct rlimit lim = {64, 64};
  if (setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(10);
  {
    // The same calls once while descriptors are free: a sanitizer's type checks, which need
    // a descriptor on their first sight of a type, have seen them all before the limit.
    auto [warm, warm_cancel] = WithCancel(Context::Background());
    std::thread([c = warm_cancel] { c(); }).join();
    if (!warm.Done() || warm.PollTimeout(warm.DoneFd(), -1) != -1) _exit(9);
  }
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The canceller is a plain thread, started while descriptors are still free; it cancels
  // once every descriptor is taken. (A sanitizer's type check on a C++ thread's state, on
  // its first sight of the type, needs a descriptor itself.)
  struct Canceller {
    CancelFunc cancel;
    std::atomic<bool> go{false};
    static void* Run(void* arg) {
      auto* c = static_cast<Canceller*>(arg);
      while (!c->go.load()) usleep(1000);
      usleep(50000);
      c->cancel();
      return nullptr;
    }
  } canceller{cancel};
  pthread_t thread;
  if (pthread_create(&thread, nullptr, &Canceller::Run, &canceller) != 0) _exit(8);
  int last = -1;
  for (;;) {
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    last = fd;
  }
  if (last < 0) _exit(11);
  const int done_fd = ctx.DoneFd();
  if (done_fd != -1) _exit(12);
  if (ctx.PollTimeout(done_fd, -1) != Context::kNoFdPollMs) _exit(13);
  if (ctx.PollTimeout(done_fd, 5) != 5) _exit(14);
  if (Context::Background().PollTimeout(-1, -1) != -1) _exit(15);
  canceller.go.store(true);
  // The loop a waiter runs: poll with the given timeout, then check Err.
  int polls = 0;
  while (!ctx.Done()) {
    pollfd p{done_fd, POLLIN, 0};
    poll(&p, 1, ctx.PollTimeout(done_fd, -1));
    ++polls;
  }
  pthread_join(thread, nullptr);
  if (polls == 0) _exit(16);
  close(last);
  const int later = ctx.DoneFd();
  if (later < 0) _exit(17);
  if (!FdReadable(later, 0)) _exit(18);  // made after the end: readable at once
  _exit(0);
}

// With every descriptor in use, DoneFd has none to give: the process goes on (it once aborted
// here, taking a broker's tunnels with it), a poll loop that follows PollTimeout still sees the
// cancellation, and once a descriptor is free again DoneFd makes its eventfd after all.
TEST(ContextTest, DoneFdWithoutDescriptorsLeftFallsBackToPolling) {
  // A fresh process (not a fork of this one, whose threads a sanitizer would refuse to follow).
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(RunOutOfDescriptors(), ::testing::ExitedWithCode(0), "");
}

TEST(ContextTest, OnDoneRunsOnceWhenContextEnds) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> runs{0};
  DoneRegistration reg = ctx.OnDone([&] { ++runs; });
  EXPECT_EQ(runs, 0);
  cancel();
  cancel();
  // Callbacks run inside the first cancel, on this thread, so the count is final here; the second
  // returns early because the error is already set.
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(reg.Stop());  // it ran
  EXPECT_EQ(runs, 1);

  // Already ended: runs at once, on this thread.
  std::thread::id ran_on;
  DoneRegistration late = ctx.OnDone([&] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  // A callback run at once is never registered: OnDone hands back an empty registration, for which
  // Stop returns false.
  EXPECT_FALSE(late.Stop());
}

TEST(ContextTest, OnDoneRunsForDeadlineAndThroughParent) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [ctx, cancel] = WithTimeout(parent, 10 * kMillisecond);
  auto [flag, set_flag] = WithCancel(Context::Background());
  // A CancelFunc is itself a `void()` callable, so it serves as the callback; waiting on `flag`
  // then shows that the timer thread ran it.
  DoneRegistration reg = ctx.OnDone(set_flag);
  ASSERT_TRUE(flag.WaitFor(kGenerous));

  auto [child, cancel_child] = WithCancel(parent);
  std::atomic<int> runs{0};
  DoneRegistration reg2 = child.OnDone([&] { ++runs; });
  cancel_parent();
  EXPECT_EQ(runs, 1);
}

TEST(ContextTest, StoppedCallbackNeverRuns) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> runs{0};
  {
    DoneRegistration dropped = ctx.OnDone([&] { ++runs; });
  }  // destroyed: stopped
  DoneRegistration reg = ctx.OnDone([&] { ++runs; });
  EXPECT_TRUE(reg.Stop());
  EXPECT_FALSE(reg.Stop());
  DoneRegistration moved_from = ctx.OnDone([&] { ++runs; });
  DoneRegistration moved = std::move(moved_from);
  // Moving clears the source's id, so stopping it does nothing and the callback stays registered
  // for `moved` to remove.
  EXPECT_FALSE(moved_from.Stop());
  EXPECT_TRUE(moved.Stop());
  cancel();
  EXPECT_EQ(runs, 0);

  // A context that never ends never runs the callback; Stop says it was removed in time.
  DoneRegistration never = Context::Background().OnDone([&] { ++runs; });
  // The background context returns a registration with no state but a nonzero id, which is how
  // Stop tells this case from an empty registration.
  EXPECT_TRUE(never.Stop());
  EXPECT_EQ(runs, 0);
}

TEST(ContextTest, StopWaitsForCallbackRunningOnAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto [entered, signal_entered] = WithCancel(Context::Background());
  auto [release, do_release] = WithCancel(Context::Background());
  std::atomic<bool> finished{false};
  DoneRegistration reg = ctx.OnDone([&, signal_entered = signal_entered, release = release] {
    signal_entered();
    release.Wait();
    finished = true;
  });
  std::thread canceller([cancel = cancel] { cancel(); });
  // Once `entered` has ended, the callback is out of the pending map and running, so Stop cannot
  // remove it and has to wait.
  ASSERT_TRUE(entered.WaitFor(kGenerous));
  // The release must come from another thread, because this one blocks in Stop until the callback
  // returns.
  std::thread releaser([&, do_release = do_release] {
    // Let Stop start waiting; whether or not it has, Stop may only return after `finished`.
    std::this_thread::yield();
    do_release();
  });
  EXPECT_FALSE(reg.Stop());
  EXPECT_TRUE(finished);
  canceller.join();
  releaser.join();
}

TEST(ContextTest, StopFromInsideOwnCallbackDoesNotDeadlock) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  DoneRegistration reg;
  bool stop_result = true;
  // `reg` is declared beforehand so the callback can refer to it. Cancel runs the callback on this
  // thread, where Stop recognises its own thread and returns instead of waiting for itself.
  // `stop_result` starts true, so a callback that never ran would fail the check.
  reg = ctx.OnDone([&] { stop_result = reg.Stop(); });
  cancel();
  EXPECT_FALSE(stop_result);
}

TEST(ContextTest, WithoutCancelIgnoresParent) {
  auto [parent, cancel] = WithTimeout(Context::Background(), kHour);
  Context detached = WithoutCancel(parent);
  // The detached context has no state to link to, so `child` gets no parent and only its own
  // cancel ends it.
  auto [child, cancel_child] = WithCancel(detached);
  cancel();
  EXPECT_TRUE(detached.Err().ok());
  EXPECT_FALSE(detached.Deadline().has_value());
  EXPECT_EQ(detached.DoneFd(), -1);
  EXPECT_TRUE(child.Err().ok());
  cancel_child();
  EXPECT_TRUE(child.Err().SameAs(ErrCanceled));
}

TEST(ContextTest, ConcurrentCancelsAndChildrenAreSafe) {
  for (int round = 0; round < 20; ++round) {
    auto [root, cancel_root] = WithCancel(Context::Background());
    std::atomic<int> runs{0}, stopped{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, root = root] {
        for (int j = 0; j < 50; ++j) {
          // Timeouts cycle through 0, 1 and 2 ms. With j = 0 the context is over on creation and
          // OnDone runs the callback at once; j = 1 is cancelled here, racing the timer and the
          // root; j = 2 is left to the timer or the root.
          auto [c, cancel] = WithTimeout(root, (j % 3) * kMillisecond);
          DoneRegistration reg = c.OnDone([&] { ++runs; });
          if (j % 2) cancel();
          c.Wait();
          // Ended, but the callback may not have started yet, so Stop may still catch it.
          if (reg.Stop()) ++stopped;
        }
      });
    }
    threads.emplace_back([cancel_root = cancel_root] { cancel_root(); });
    // Stop has waited out any running callback in each iteration, so after the joins both counters
    // are final and must add up to 200.
    for (auto& t : threads) t.join();
    EXPECT_TRUE(root.Done());
    // Every callback either ran exactly once or was stopped before it ran, never both.
    EXPECT_EQ(runs + stopped, 4 * 50);
  }
}

}  // namespace
}  // namespace cobble
