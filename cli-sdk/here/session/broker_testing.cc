/*
 * Supports the broker tests with helpers for a forked child under a second uid and with a fake
 * tunnel served by threads of the test itself. A dial on the fake is counted, fails or blocks as
 * the test asked, and otherwise gives one end of a socket pair to the caller and the other to a
 * Serve thread. Callers must end their streams before the fake goes away, since its destructor
 * joins those threads.
 */
#include "cli-sdk/here/session/broker_testing.h"

#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <cstdlib>
#include <filesystem>

namespace cobble::session::testing {

namespace {
// Generous: only a broken test waits this long.
constexpr auto kPatience = std::chrono::seconds(30);

bool WriteAllFd(int fd, const char* p, size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error; SIGPIPE would end the whole test
    // program.
    ssize_t put = ::send(fd, p, n, MSG_NOSIGNAL);
    if (put <= 0) return false;
    p += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}
}  // namespace

bool BecomeOtherUser() {
  // The order matters: once setuid has given up root, the groups can no longer be changed.
  return ::setgroups(0, nullptr) == 0 && ::setgid(kOtherUID) == 0 && ::setuid(kOtherUID) == 0;
}

void ChildSay(int fd, const char* text, size_t n) {
  ssize_t put = ::write(fd, text, n);
  (void)put;
}

std::string CollectChild(int pid, int fd) {
  const auto limit = std::chrono::steady_clock::now() + kPatience;
  std::string out;
  char buf[4096];
  for (;;) {
    // Counted anew from one fixed limit, so a child that writes slowly cannot stretch the wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        limit - std::chrono::steady_clock::now());
    struct pollfd pfd = {fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) == 0) {
      ::kill(pid, SIGKILL);
      out += "[the child did not finish]";
      break;
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return out;
}

FakeTunnel::~FakeTunnel() {
  Unblock();
  std::vector<std::thread> threads;
  {
    // The threads are joined without the lock, because Serve takes it before it ends.
    std::lock_guard<std::mutex> lock(mu_);
    threads.swap(threads_);
  }
  for (std::thread& t : threads) t.join();
}

Error FakeTunnel::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  ++closes_;
  cv_.notify_all();
  return Error();
}

void FakeTunnel::FailNextDial(Error err) {
  std::lock_guard<std::mutex> lock(mu_);
  next_errs_.push_back(std::move(err));
}

bool FakeTunnel::WaitForCloses(int n) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, kPatience, [&] { return closes_ >= n; });
}

void FakeTunnel::FailDials(Error err) {
  std::lock_guard<std::mutex> lock(mu_);
  dial_err_ = std::move(err);
}

void FakeTunnel::BlockDials() {
  std::lock_guard<std::mutex> lock(mu_);
  blocked_ = true;
}

void FakeTunnel::Unblock() {
  std::lock_guard<std::mutex> lock(mu_);
  blocked_ = false;
  cv_.notify_all();
}

bool FakeTunnel::WaitForDials(int n) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, kPatience, [&] { return dials_ >= n; });
}

std::vector<uint16_t> FakeTunnel::ports() const {
  std::lock_guard<std::mutex> lock(mu_);
  return ports_;
}

std::string FakeTunnel::Received() {
  std::unique_lock<std::mutex> lock(mu_);
  // One ended stream is enough. On a time-out the text gathered so far is returned.
  cv_.wait_for(lock, kPatience, [&] { return ended_ > 0; });
  return received_;
}

Result<ConnPtr> FakeTunnel::DialTCPPort(const Context& ctx, uint16_t port) {
  std::unique_lock<std::mutex> lock(mu_);
  // Counted before it can fail or block, so WaitForDials also sees a dial that is still held.
  ++dials_;
  ports_.push_back(port);
  cv_.notify_all();
  // Queued errors come before the block and are used in order. The blocked wait wakes every 5 ms,
  // as the end of `ctx` does not notify cv_.
  if (!next_errs_.empty()) {
    Error err = next_errs_.front();
    next_errs_.erase(next_errs_.begin());
    return err;
  }
  while (blocked_ && !ctx.Done()) cv_.wait_for(lock, std::chrono::milliseconds(5));
  if (ctx.Done()) return ctx.Err();
  if (dial_err_) return dial_err_;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return SysError::From(errno);
  }
  // From here Serve owns the far end and closes it.
  threads_.emplace_back([this, fd = fds[1]] { Serve(fd); });
  return NewFdConn(fds[0]);
}

void FakeTunnel::Serve(int fd) {
  char buf[16384];
  if (mode_ == ThereMode::kGreet) {
    WriteAllFd(fd, kGreeting, sizeof kGreeting - 1);
    ::shutdown(fd, SHUT_WR);
  }
  std::string got;
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    if (mode_ == ThereMode::kEcho) {
      if (!WriteAllFd(fd, buf, static_cast<size_t>(n))) break;
    } else {
      got.append(buf, static_cast<size_t>(n));
    }
  }
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
  std::lock_guard<std::mutex> lock(mu_);
  // Added in one piece when the stream ends, so Received never sees part of one.
  if (mode_ == ThereMode::kGreet) received_ += got;
  ++ended_;
  cv_.notify_all();
}

Result<PathProbe> FakeTunnel::ProbePath(const Context&) {
  if (probe_err) return probe_err;
  return probe;
}

std::string ReadAll(Conn& conn) {
  std::string out;
  char buf[16384];
  for (;;) {
    Result<size_t> n = conn.Read(buf, sizeof buf);
    // Keeps the bytes read before the error, so a failed comparison shows both.
    if (!n.ok()) return out + "ERROR: " + n.err().Text();
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

}  // namespace cobble::session::testing
