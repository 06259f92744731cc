/*
 * Runs proxyStreams over real socket pairs: a test plays the far end, the feeder of standard input
 * and the reader of standard output while the proxy works on a thread of its own. SetUp gives one
 * end of each pair to a connection and keeps the other as a raw descriptor; tests write, close and
 * read the raw ends, then collect the proxy's result through Wait. ReadFd and Wait share one time
 * limit, so a proxy that hangs becomes a failure or an abort. The sockets buffer data, so a test
 * may write before the proxy starts and read after it has returned.
 */
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "clients/cmd/cobble-ssh/cmd.h"
#include "gtest/gtest.h"

namespace cobble::cobblessh {
namespace {

constexpr auto kDeadline = std::chrono::seconds(20);  // only a broken test waits this long

// Reads from `fd` until `want` bytes arrived or the end of the stream; nullopt when nothing
// happens before the deadline.
std::optional<std::string> ReadFd(int fd, size_t want = SIZE_MAX) {
  std::string got;
  auto until = std::chrono::steady_clock::now() + kDeadline;
  while (got.size() < want) {
    // Recomputed on each round, so the deadline bounds the whole read and not each chunk.
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    until - std::chrono::steady_clock::now())
                                    .count());
    struct pollfd pfd = {fd, POLLIN, 0};
    if (left <= 0 || ::poll(&pfd, 1, left) <= 0) return std::nullopt;
    char buf[4096];
    // Asks only for what is still missing, so later bytes stay in the socket: with `want` 4 and 1
    // byte read, at most 3 are requested.
    ssize_t n = ::read(fd, buf, std::min(sizeof(buf), want - got.size()));
    if (n < 0 && errno == EINTR) continue;
    // End of stream and a read error both return what has arrived so far, which may be shorter
    // than `want`.
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// A failed assertion leaves only this helper; the calling test goes on.
void WriteFd(int fd, const std::string& data) {
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
}

// The proxy between three socket pairs: `there` is the far end of the connection, `stdin_w`
// feeds standard input and `stdout_r` reads standard output.
class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    conn_ = NewFdConn(fds[0]), there_ = fds[1];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    in_ = NewFdConn(fds[0]), stdin_w_ = fds[1];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    out_ = NewFdConn(fds[0]), stdout_r_ = fds[1];
  }
  void TearDown() override {
    // What run does on its way out, so the detached copies end too.
    conn_->Close().Ignore();
    for (int* fd : {&there_, &stdin_w_, &stdout_r_}) CloseFd(fd);
  }
  // Storing -1 makes a second close harmless: TearDown would otherwise close a number that may by
  // then belong to another descriptor.
  static void CloseFd(int* fd) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  // The task copies the context and the hook but uses the fixture's connections through `this`, so
  // it has to finish before the fixture is destroyed. The future's destructor blocks until it
  // does.
  std::future<Error> StartProxy(const Context& ctx, std::function<void()> first_out = nullptr) {
    return std::async(std::launch::async, [this, ctx, first_out] {
      return proxyStreams(ctx, conn_, in_, out_, first_out);
    });
  }
  static Error Wait(std::future<Error>& proxy) {
    if (proxy.wait_for(kDeadline) != std::future_status::ready) {
      ADD_FAILURE() << "proxy did not return";
      std::abort();  // the future's destructor would block forever
    }
    return proxy.get();
  }

  ConnPtr conn_, in_, out_;
  int there_ = -1, stdin_w_ = -1, stdout_r_ = -1;
};

TEST_F(ProxyTest, EndOfInputHalfClosesAndCopyingGoesOnUntilTheThereCloses) {
  std::atomic<bool> there_closed{false};
  std::optional<std::string> there_got;
  std::thread there([&] {
    there_got = ReadFd(there_);  // to the end: only a half-close gets it there
    WriteFd(there_, "pong");
    // Set before the close, because the proxy may return as soon as the descriptor closes and the
    // test then reads the flag at once.
    there_closed = true;
    CloseFd(&there_);
  });
  auto proxy = StartProxy(Context::Background());
  WriteFd(stdin_w_, "ping");
  CloseFd(&stdin_w_);
  Error err = Wait(proxy);
  EXPECT_TRUE(there_closed) << "the proxy ended before the there did";
  // Joined before there_got is read, as that variable has no synchronization of its own.
  there.join();
  EXPECT_TRUE(err.ok()) << err.Text();
  EXPECT_EQ(there_got, "ping");
  EXPECT_EQ(ReadFd(stdout_r_, 4), "pong");
}

TEST_F(ProxyTest, ThereClosingWithoutABytesMeansNothingIsListening) {
  auto proxy = StartProxy(Context::Background());
  CloseFd(&there_);
  Error err = Wait(proxy);
  EXPECT_EQ(err.Text(), kNothingListening);
}

TEST_F(ProxyTest, CleanEndAfterOneByteIsSuccess) {
  WriteFd(there_, "x");
  // The byte and the close are both queued before the proxy starts; the socket delivers the byte
  // ahead of the end of stream.
  CloseFd(&there_);
  auto proxy = StartProxy(Context::Background());
  Error err = Wait(proxy);
  EXPECT_TRUE(err.ok()) << err.Text();
  EXPECT_EQ(ReadFd(stdout_r_, 1), "x");
}

TEST_F(ProxyTest, CancellationDuringTheCopyIsSuccess) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto proxy = StartProxy(ctx);
  WriteFd(there_, "x");
  ASSERT_EQ(ReadFd(stdout_r_, 1), "x");  // copying is under way
  cancel();
  Error err = Wait(proxy);
  EXPECT_TRUE(err.ok()) << err.Text();
}

TEST_F(ProxyTest, ConnectionClosedUnderTheCopyIsSuccess) {
  auto proxy = StartProxy(Context::Background());
  WriteFd(there_, "x");
  ASSERT_EQ(ReadFd(stdout_r_, 1), "x");
  // Closes the proxy's own end from another thread, unlike the tests where the far end hangs up.
  ASSERT_TRUE(conn_->Close().ok());
  Error err = Wait(proxy);
  EXPECT_TRUE(err.ok()) << err.Text();
}

TEST_F(ProxyTest, FirstOutputHookRunsOnceAfterTheFirstBytesAreOut) {
  std::atomic<int> runs{0};
  std::promise<bool> out_had_bytes;
  auto proxy = StartProxy(Context::Background(), [&] {
    // A second run must not reach set_value, which throws on a satisfied promise; it is only
    // counted and fails the last check.
    if (runs++ != 0) return;
    struct pollfd pfd = {stdout_r_, POLLIN, 0};
    // A zero timeout asks whether output is readable right now, and does not consume it, so "ab"
    // is still there for the final read.
    out_had_bytes.set_value(::poll(&pfd, 1, 0) == 1);
  });
  WriteFd(there_, "ab");
  std::future<bool> had = out_had_bytes.get_future();
  ASSERT_EQ(had.wait_for(kDeadline), std::future_status::ready);
  EXPECT_TRUE(had.get()) << "the hook ran before the bytes reached standard output";
  WriteFd(there_, "cd");
  CloseFd(&there_);
  Error err = Wait(proxy);
  EXPECT_TRUE(err.ok()) << err.Text();
  EXPECT_EQ(ReadFd(stdout_r_, 4), "abcd") << "the copy goes on after the hook";
  EXPECT_EQ(runs, 1);
}

TEST_F(ProxyTest, FirstOutputHookRunsWhenTheThereSendsNothing) {
  std::atomic<int> runs{0};
  auto proxy = StartProxy(Context::Background(), [&] { ++runs; });
  CloseFd(&there_);
  Error err = Wait(proxy);
  EXPECT_EQ(err.Text(), kNothingListening);
  EXPECT_EQ(runs, 1);
}

TEST_F(ProxyTest, OutputFailureIsReported) {
  // With the reader gone before the start, the first write to standard output is the one that
  // fails.
  CloseFd(&stdout_r_);
  auto proxy = StartProxy(Context::Background());
  WriteFd(there_, "data");
  Error err = Wait(proxy);
  ASSERT_TRUE(err);
  EXPECT_TRUE(IsErrno(err, EPIPE)) << err.Text();
}

}  // namespace
}  // namespace cobble::cobblessh
