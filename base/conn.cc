// The fd-backed Conn and Copy. Sockets are dialled and listened on in socket.cc.
#include "base/conn.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/conn_internal.h"
#include "base/mutex.h"

namespace cobble {
namespace conn_internal {

int NewWakeFd() { return eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

void Signal(int wake_fd) {
  if (wake_fd < 0) return;
  uint64_t one = 1;
  ssize_t n = write(wake_fd, &one, sizeof one);
  (void)n;  // EAGAIN means the counter is already non-zero, which is all a waiter needs
}

void Drain(int wake_fd) {
  if (wake_fd < 0) return;
  uint64_t value;
  ssize_t n = read(wake_fd, &value, sizeof value);
  (void)n;  // EAGAIN: nothing to drain
}

int PollTimeoutMs(MonoTime deadline, bool have_wake_fd) {
  // Without a wake descriptor, Close and deadline changes are noticed by waking every 50 ms.
  int64_t cap = have_wake_fd ? INT_MAX : 50;
  if (deadline == MonoTime{}) return have_wake_fd ? -1 : static_cast<int>(cap);
  auto left = deadline - std::chrono::steady_clock::now();
  if (left <= Duration::zero()) return 0;
  // Rounded up, so a wait never ends just before the deadline and spins.
  int64_t ms = (left.count() + kMillisecond.count() - 1) / kMillisecond.count();
  return static_cast<int>(ms < cap ? ms : cap);
}

WaitResult WaitFd(int fd, short events, int wake_fd, MonoTime deadline, bool drain) {
  pollfd fds[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
  int count = wake_fd >= 0 ? 2 : 1;
  int timeout = PollTimeoutMs(deadline, wake_fd >= 0);
  int r = poll(fds, count, timeout);
  if (r < 0) return errno == EINTR ? WaitResult::kWoken : WaitResult::kError;
  if (count == 2 && (fds[1].revents & POLLIN)) {
    if (drain) Drain(wake_fd);
    return WaitResult::kWoken;
  }
  if (fds[0].revents != 0) return WaitResult::kReady;
  return WaitResult::kWoken;  // timed out: the caller checks its deadline again
}

bool DeadlinePassed(MonoTime deadline) {
  return deadline != MonoTime{} && std::chrono::steady_clock::now() >= deadline;
}

}  // namespace conn_internal

namespace {

using conn_internal::WaitResult;

// Writing to a pipe whose reader has gone raises SIGPIPE, which kills the process by default.
// The signal is blocked for this thread during the write, and one it raised is taken back, so
// the write just fails with EPIPE; the process-wide disposition (which children inherit) is
// left alone.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeBlock() {
    if (raised_ && !was_pending_) {
      timespec zero{};
      sigtimedwait(&pipe_, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  void Raised() { raised_ = true; }

 private:
  sigset_t pipe_, old_;
  bool was_pending_ = false;
  bool raised_ = false;
};

// How an FdConn may call read(2)/write(2) without blocking in the kernel:
//  - descriptors it owns are switched to O_NONBLOCK;
//  - sockets it does not own use recv/send with MSG_DONTWAIT, leaving the flags alone;
//  - other descriptors it does not own (standard input and output as pipes or terminals)
//    keep their flags, because O_NONBLOCK belongs to the open file description, which is
//    shared with the parent process and siblings: setting it would make their reads fail
//    with EAGAIN. For those the conn polls first and then reads, and writes at most PIPE_BUF
//    bytes per poll, which a pipe reporting POLLOUT accepts without blocking. Only another
//    process draining the same pipe between the poll and the read can then make the read
//    block, and Close cannot end a read that is blocked in the kernel.
class FdConn final : public Conn {
 public:
  FdConn(int fd, bool own);
  ~FdConn() override;

  Result<size_t> Read(void* buf, size_t n) override { return ReadUpTo(buf, n, -1); }
  // On a socket: peeks at what has arrived and takes it up to the delimiter, so a line costs a
  // couple of calls, not one per byte. Other descriptors are read a byte at a time.
  Result<size_t> ReadThrough(void* buf, size_t n, char delim) override {
    return ReadUpTo(buf, n, static_cast<unsigned char>(delim));
  }
  Error Write(const void* buf, size_t n) override;
  Error Close() override;
  Error CloseWrite() override;
  Error SetReadDeadline(MonoTime t) override { return SetDeadlineFor(kRead, t); }
  Error SetWriteDeadline(MonoTime t) override { return SetDeadlineFor(kWrite, t); }
  int Fd() const override;

 private:
  enum Dir { kRead = 0, kWrite = 1 };

  // Marks an operation in `dir` as running; ErrClosed once closed.
  Error Begin(Dir dir);
  void Finish(Dir dir);
  // ErrClosed or ErrDeadline when the operation must stop, else empty.
  Error Check(Dir dir, MonoTime* deadline);
  // Wakes the operation running in `dir`, or notes that it has taken its wake-up.
  void Kick(Dir dir) REQUIRES(mu_);
  void Consume(Dir dir) REQUIRES(mu_);
  // Waits for the descriptor to be ready in `dir`, for a wake-up or for the deadline.
  Error Await(Dir dir, MonoTime deadline);
  // Read, or ReadThrough when `delim` is a byte (not -1).
  Result<size_t> ReadUpTo(void* buf, size_t n, int delim);
  Result<size_t> ReadOnce(void* buf, size_t n, int delim);
  Result<size_t> WriteOnce(const char* buf, size_t n);
  Error SetDeadlineFor(Dir dir, MonoTime t);
  Error OpError(const char* op, const Error& cause) const;

  // Constant after construction.
  const int fd_;
  const bool own_;
  bool is_socket_ = false;
  bool try_first_ = false;  // a read or write never blocks in the kernel (see above)
  std::string label_;       // "unix @->/run/x.sock", "tcp 127.0.0.1:1->127.0.0.1:2", "fd 0"
  // One wake descriptor for both directions, so a connection costs two descriptors, not
  // three; -1 when the kernel had none to spare. It stays readable while a kick for either
  // direction is pending, and only the direction it was meant for takes it back.
  int wake_ = -1;

  mutable Mutex mu_;
  CondVar idle_;  // signalled when an operation finishes
  bool closed_ GUARDED_BY(mu_) = false;
  bool busy_[2] GUARDED_BY(mu_) = {false, false};
  bool kicked_[2] GUARDED_BY(mu_) = {false, false};  // a wake-up not yet taken
  MonoTime deadline_[2] GUARDED_BY(mu_) = {};
};

FdConn::FdConn(int fd, bool own) : fd_(fd), own_(own) {
  struct stat st;
  is_socket_ = fstat(fd_, &st) == 0 && S_ISSOCK(st.st_mode);
  int flags = fcntl(fd_, F_GETFL);
  if (own_ && flags >= 0 && !(flags & O_NONBLOCK)) {
    if (fcntl(fd_, F_SETFL, flags | O_NONBLOCK) == 0) flags |= O_NONBLOCK;
  }
  try_first_ = is_socket_ || (flags >= 0 && (flags & O_NONBLOCK));
  label_ = is_socket_ ? conn_internal::SocketLabel(fd_) : "fd " + std::to_string(fd_);
  wake_ = conn_internal::NewWakeFd();
}

FdConn::~FdConn() {
  bool closed;
  {
    MutexLock lock(mu_);
    closed = closed_;
  }
  if (!closed && own_) close(fd_);
  if (wake_ >= 0) close(wake_);
}

Error FdConn::OpError(const char* op, const Error& cause) const {
  return Wrap(std::string(op) + " " + label_ + ": " + cause.Text(), cause);
}

Error FdConn::Begin(Dir dir) {
  MutexLock lock(mu_);
  if (closed_) return ErrClosed;
  busy_[dir] = true;
  return Error();
}

void FdConn::Finish(Dir dir) {
  MutexLock lock(mu_);
  busy_[dir] = false;
  Consume(dir);
  idle_.SignalAll();
}

void FdConn::Kick(Dir dir) {
  kicked_[dir] = true;
  conn_internal::Signal(wake_);
}

// The other direction's pending kick keeps the descriptor readable: its waiter may spin once
// or twice through a poll that returns at once, until it takes that kick itself.
void FdConn::Consume(Dir dir) {
  kicked_[dir] = false;
  if (!kicked_[kRead] && !kicked_[kWrite]) conn_internal::Drain(wake_);
}

// Runs before every wait, so a kick that came before it is taken here, with the state it
// announced read under the same lock.
Error FdConn::Check(Dir dir, MonoTime* deadline) {
  MutexLock lock(mu_);
  Consume(dir);
  if (closed_) return ErrClosed;
  *deadline = deadline_[dir];
  if (conn_internal::DeadlinePassed(*deadline)) return ErrDeadline;
  return Error();
}

Error FdConn::Await(Dir dir, MonoTime deadline) {
  short events = dir == kRead ? POLLIN : POLLOUT;
  // Not drained here: the wake-up may be the other direction's (see Consume).
  if (conn_internal::WaitFd(fd_, events, wake_, deadline, false) == WaitResult::kError) {
    return SysError::From(errno);
  }
  return Error();
}

Result<size_t> FdConn::ReadOnce(void* buf, size_t n, int delim) {
  if (delim >= 0 && !is_socket_) n = 1;
  if (delim >= 0 && is_socket_) {
    // Only this operation reads (busy_), so what the peek saw is still there to take.
    ssize_t seen = recv(fd_, buf, n, MSG_PEEK | MSG_DONTWAIT);
    if (seen < 0) return SysError::From(errno);
    const char* start = static_cast<const char*>(buf);
    const void* end = std::memchr(start, delim, static_cast<size_t>(seen));
    if (end != nullptr) {
      n = static_cast<size_t>(static_cast<const char*>(end) - start) + 1;
    } else if (seen > 0) {
      n = static_cast<size_t>(seen);
    }
  }
  ssize_t got = is_socket_ ? recv(fd_, buf, n, MSG_DONTWAIT) : read(fd_, buf, n);
  if (got >= 0) return static_cast<size_t>(got);
  return SysError::From(errno);
}

Result<size_t> FdConn::WriteOnce(const char* buf, size_t n) {
  if (is_socket_) {
    ssize_t put = send(fd_, buf, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (put >= 0) return static_cast<size_t>(put);
    return SysError::From(errno);
  }
  if (!try_first_ && n > PIPE_BUF) n = PIPE_BUF;
  SigpipeBlock block;
  ssize_t put = write(fd_, buf, n);
  if (put >= 0) return static_cast<size_t>(put);
  int err = errno;
  if (err == EPIPE) block.Raised();
  return SysError::From(err);
}

Result<size_t> FdConn::ReadUpTo(void* buf, size_t n, int delim) {
  if (n == 0) return size_t{0};
  if (Error err = Begin(kRead)) return OpError("read", err);
  Result<size_t> result = Error();
  bool ready = try_first_;
  for (;;) {
    MonoTime deadline;
    if (Error err = Check(kRead, &deadline)) {
      result = err;
      break;
    }
    if (ready) {
      result = ReadOnce(buf, n, delim);
      if (result.ok() || !(IsErrno(result.err(), EAGAIN) || IsErrno(result.err(), EINTR))) break;
    }
    if (Error err = Await(kRead, deadline)) {
      result = err;
      break;
    }
    ready = true;  // a wake-up without data costs one EAGAIN on a non-blocking descriptor
    if (!try_first_) {
      pollfd p{fd_, POLLIN, 0};
      ready = poll(&p, 1, 0) == 1;
    }
  }
  Finish(kRead);
  if (!result.ok()) return OpError("read", result.err());
  return result;
}

Error FdConn::Write(const void* buf, size_t n) {
  if (Error err = Begin(kWrite)) return OpError("write", err);
  const char* p = static_cast<const char*>(buf);
  Error result;
  bool ready = try_first_;
  while (n > 0) {
    MonoTime deadline;
    if ((result = Check(kWrite, &deadline))) break;
    if (ready) {
      Result<size_t> put = WriteOnce(p, n);
      if (put.ok()) {
        p += *put;
        n -= *put;
        continue;
      }
      if (!IsErrno(put.err(), EAGAIN) && !IsErrno(put.err(), EINTR)) {
        result = put.err();
        break;
      }
    }
    if ((result = Await(kWrite, deadline))) break;
    ready = true;
    if (!try_first_) {
      pollfd q{fd_, POLLOUT, 0};
      ready = poll(&q, 1, 0) == 1;
    }
  }
  Finish(kWrite);
  if (result) return OpError("write", result);
  return Error();
}

// Waits for running operations (they wake at once), so that the descriptor is not closed, and
// its number reused by another open, while a poll or read still uses it.
Error FdConn::Close() {
  {
    MutexLock lock(mu_);
    if (closed_) return OpError("close", ErrClosed);
    closed_ = true;
    Kick(kRead);
    Kick(kWrite);
    // A read blocked in the kernel (see above) might never return, so Close cannot wait for
    // it; every other operation ends promptly once woken.
    if (!own_ && !try_first_) return Error();
    while (busy_[kRead] || busy_[kWrite]) idle_.Wait(mu_);
    if (!own_) return Error();
  }
  // Linux releases the descriptor even when close fails with EINTR; retrying could close a
  // descriptor another thread has just been given.
  if (close(fd_) != 0 && errno != EINTR) return OpError("close", SysError::From(errno));
  return Error();
}

Error FdConn::CloseWrite() {
  MutexLock lock(mu_);
  if (closed_) return OpError("close-write", ErrClosed);
  if (!is_socket_) return OpError("close-write", ErrUnsupported);
  if (shutdown(fd_, SHUT_WR) != 0) return OpError("close-write", SysError::From(errno));
  return Error();
}

Error FdConn::SetDeadlineFor(Dir dir, MonoTime t) {
  MutexLock lock(mu_);
  if (closed_) return OpError(dir == kRead ? "set read deadline" : "set write deadline", ErrClosed);
  deadline_[dir] = t;
  if (busy_[dir]) Kick(dir);
  return Error();
}

int FdConn::Fd() const {
  MutexLock lock(mu_);
  return closed_ ? -1 : fd_;
}

}  // namespace

ConnPtr NewFdConn(int fd, bool own) { return std::make_shared<FdConn>(fd, own); }

Error CopyCounted(Conn& dst, Conn& src, int64_t* copied) {
  *copied = 0;
  constexpr size_t kBufSize = 64 * 1024;
  auto buf = std::make_unique<char[]>(kBufSize);
  for (;;) {
    Result<size_t> n = src.Read(buf.get(), kBufSize);
    if (!n.ok()) return n.err();
    if (*n == 0) return Error();
    RETURN_IF_ERROR(dst.Write(buf.get(), *n));
    *copied += static_cast<int64_t>(*n);
  }
}

Result<int64_t> Copy(Conn& dst, Conn& src) {
  int64_t copied = 0;
  RETURN_IF_ERROR(CopyCounted(dst, src, &copied));
  return copied;
}

}  // namespace cobble
