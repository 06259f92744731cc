/*
 * Drives Chan<T> from real threads to pin down when Send and Recv block, what wakes them, and what
 * becomes of queued values. Blocking is shown by a short wait that must run out, completion by a
 * long wait or a join. Where a thread races cancel or Close, either order must give the same
 * result.
 */
#include "base/chan.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace cobble {
namespace {

// Reached only on failure, so its length costs a passing run nothing.
constexpr Duration kGenerous = 30 * kSecond;

TEST(ChanTest, OneSlotHandOffBlocksSecondSendUntilReceived) {
  Chan<int> ch(1);
  EXPECT_TRUE(ch.Send(1));
  EXPECT_FALSE(ch.TrySend(2));  // full
  EXPECT_EQ(ch.Size(), 1u);

  // The context serves as a one-shot event: cancelling it records that the blocked Send returned.
  auto [sent, mark_sent] = WithCancel(Context::Background());
  std::thread sender([&, mark_sent = mark_sent] {
    EXPECT_TRUE(ch.Send(2));
    mark_sent();
  });
  EXPECT_FALSE(sent.WaitFor(20 * kMillisecond));  // still blocked: the slot is taken
  EXPECT_EQ(ch.Recv(), 1);
  ASSERT_TRUE(sent.WaitFor(kGenerous));
  EXPECT_EQ(ch.Recv(), 2);
  sender.join();
  EXPECT_EQ(ch.TryRecv(), std::nullopt);
}

TEST(ChanTest, ZeroCapacityActsAsOneSlot) {
  Chan<int> ch(0);
  EXPECT_TRUE(ch.TrySend(7));
  EXPECT_FALSE(ch.TrySend(8));
  EXPECT_EQ(ch.TryRecv(), 7);
}

TEST(ChanTest, RecvAndSendWakeOnContextEnd) {
  Chan<int> ch(1);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // May run before or during Recv's wait: Recv tests ctx.Done() under the mutex that Wake also
  // takes, so the signal cannot fall between test and wait.
  std::thread t([cancel = cancel] { cancel(); });
  EXPECT_EQ(ch.Recv(ctx), std::nullopt);
  t.join();

  ASSERT_TRUE(ch.Send(1));
  auto [timed, cancel_timed] = WithTimeout(Context::Background(), 10 * kMillisecond);
  EXPECT_FALSE(ch.Send(timed, 2));  // full until the deadline
  EXPECT_EQ(ch.TryRecv(), 1);
  EXPECT_EQ(ch.TryRecv(), std::nullopt);  // the timed-out value was dropped

  // A value already queued wins over an ended context.
  ASSERT_TRUE(ch.Send(3));
  EXPECT_EQ(ch.Recv(ctx), 3);
}

TEST(ChanTest, CloseWakesWaitersAndQueuedValuesDrain) {
  Chan<std::unique_ptr<std::string>> ch(3);
  // Two values in three slots, so the sends after Close fail because of closed_, not for lack of
  // room.
  ASSERT_TRUE(ch.Send(std::make_unique<std::string>("a")));
  ASSERT_TRUE(ch.Send(std::make_unique<std::string>("b")));
  ch.Close();
  EXPECT_TRUE(ch.Closed());
  EXPECT_FALSE(ch.Send(std::make_unique<std::string>("c")));
  EXPECT_FALSE(ch.TrySend(std::make_unique<std::string>("c")));
  EXPECT_EQ(*ch.Recv().value(), "a");
  EXPECT_EQ(*ch.Recv().value(), "b");
  EXPECT_EQ(ch.Recv(), std::nullopt);

  Chan<int> empty(1);
  std::thread receiver([&] { EXPECT_EQ(empty.Recv(), std::nullopt); });
  Chan<int> full(1);
  ASSERT_TRUE(full.Send(1));
  // The slot stays taken until after the join, so Send fails whether it starts before or after
  // Close.
  std::thread sender([&] { EXPECT_FALSE(full.Send(2)); });
  empty.Close();
  full.Close();
  receiver.join();
  sender.join();
  EXPECT_EQ(full.Recv(), 1);
}

TEST(ChanTest, ManyProducersDeliverEveryValueOnce) {
  Chan<int> ch(4);
  constexpr int kProducers = 4, kEach = 500;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&ch, p] {
      // Producer p sends the range starting at p * 500, so 1003 can only be producer 2's fourth
      // value.
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(ch.Send(p * kEach + i));
    });
  }
  std::vector<int> seen(kProducers * kEach, 0);
  for (int i = 0; i < kProducers * kEach; ++i) {
    auto v = ch.Recv();
    ASSERT_TRUE(v.has_value());
    ++seen[*v];
  }
  for (auto& t : producers) t.join();
  for (int count : seen) EXPECT_EQ(count, 1);
}

}  // namespace
}  // namespace cobble
