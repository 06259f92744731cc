/*
 * Turns non-blocking lwIP sockets into blocking accepts, reads and writes. A call enters its
 * Socket, tries the lwIP function, waits a slice when that would block, tries again, and leaves.
 * Closing sets a flag, and the descriptor is released once no call is inside, so a running call
 * cannot end up on a reused number. Accept hands each new descriptor to a Stream, which owns it
 * independently of the listener.
 */
#include "devstack/there/peer_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "base/format.h"
#include "base/mutex.h"
extern "C" {
#include "lwip/sockets.h"
}

namespace cobble::devstack {
namespace {

// MarkClosed does not wake a running lwip_poll, so the slice bounds how long a waiting call takes
// to notice the flag or a changed deadline.
constexpr int64_t kSliceNs = 50'000'000;

int64_t NowNs() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

// Gives "[::1]:7", for example; the brackets keep the port apart from the colons of the address.
std::string HostPort(const peertunnel::IPv6& a, uint16_t port) {
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, a.data(), buf, sizeof buf);
  return Sprintf("[%s]:%d", buf, port);
}

}  // namespace

// One lwIP socket: calls run between Enter and Leave; the socket is closed once it is marked
// closed and no call is inside.
class PeerListener::Socket {
 public:
  explicit Socket(int s) : s_(s) {}
  ~Socket() { MarkClosed(); }
  int s() const { return s_; }
  bool closed() {
    MutexLock lock(mu_);
    return closed_;
  }
  // True must be paired with exactly one Leave, or the count never returns to zero and the socket
  // stays open. After false, neither use the descriptor nor call Leave.
  bool Enter() {
    MutexLock lock(mu_);
    if (closed_) return false;
    ++active_;
    return true;
  }
  void Leave() {
    bool close_now;
    {
      MutexLock lock(mu_);
      // Once closed_ is set no Enter succeeds, so the count reaches zero at most once more. With
      // two calls inside, MarkClosed closes nothing, the first Leave brings the count to 1, and
      // the second brings it to 0 and closes.
      close_now = --active_ == 0 && closed_;
    }
    if (close_now) lwip_close(s_);
  }
  void MarkClosed() {
    bool close_now;
    {
      MutexLock lock(mu_);
      // Keeps the destructor from closing the descriptor again after an explicit close.
      if (closed_) return;
      closed_ = true;
      close_now = active_ == 0;
    }
    if (close_now) lwip_close(s_);
  }
  // Waits up to one slice for `events`; ErrClosed when closed, ErrDeadline past `deadline`
  // (steady-clock nanoseconds, 0 for none).
  Error WaitFor(short events, int64_t deadline) {
    if (closed()) return ErrClosed;
    int64_t slice = kSliceNs;
    if (deadline != 0) {
      if (NowNs() >= deadline) return ErrDeadline;
      slice = std::min(slice, deadline - NowNs());
    }
    struct pollfd pfd = {s_, events, 0};
    // The added millisecond keeps a short remainder from becoming a zero timeout and a busy loop:
    // 2'500'000 ns gives 3, 400'000 gives 1. The clamp is for a deadline that passes between the
    // two clock reads. The result is ignored because the caller repeats its lwIP call whether the
    // socket is ready or the slice ran out.
    lwip_poll(&pfd, 1, static_cast<int>(std::max<int64_t>(slice, 0) / 1'000'000 + 1));
    return Error();
  }

 private:
  const int s_;
  Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  int active_ GUARDED_BY(mu_) = 0;
};

namespace {

using Socket = PeerListener::Socket;

class Stream : public Conn {
 public:
  Stream(int s, std::string name) : sock_(s), name_(std::move(name)) {}

  Result<size_t> Read(void* buf, size_t n) override {
    if (!sock_.Enter()) return Errorf("read %s: %w", name_, ErrClosed);
    Result<size_t> r = ReadEntered(buf, n);
    sock_.Leave();
    return r;
  }

  // Sends all n bytes or returns an error, which does not tell how many bytes went out before it.
  // The deadline is looked at only when lwip_send makes no progress.
  Error Write(const void* buf, size_t n) override {
    if (!sock_.Enter()) return Errorf("write %s: %w", name_, ErrClosed);
    const uint8_t* p = static_cast<const uint8_t*>(buf);
    Error out;
    while (n > 0 && out.ok()) {
      ssize_t put = lwip_send(sock_.s(), p, n, 0);
      if (put > 0) {
        p += put;
        n -= static_cast<size_t>(put);
        continue;
      }
      int e = errno;
      // ENOMEM is treated as a passing shortage of buffers: wait for room and retry. A return of 0
      // also goes on to the wait.
      if (put < 0 && e != EAGAIN && e != EWOULDBLOCK && e != EINTR && e != ENOMEM) {
        out = Errorf("write %s: %w", name_, Failure(e));
      } else if (Error err = sock_.WaitFor(POLLOUT, write_deadline_.load()); !err.ok()) {
        out = Errorf("write %s: %w", name_, err);
      }
    }
    sock_.Leave();
    return out;
  }

  Error Close() override {
    if (sock_.closed()) return ErrClosed;
    sock_.MarkClosed();
    return Error();
  }

  Error CloseWrite() override {
    if (!sock_.Enter()) return Errorf("close write %s: %w", name_, ErrClosed);
    int rc = lwip_shutdown(sock_.s(), SHUT_WR);
    // Saved before Leave, which may call lwip_close and overwrite errno.
    int e = errno;
    sock_.Leave();
    if (rc != 0) return Errorf("close write %s: %w", name_, SysError::From(e));
    return Error();
  }

  Error SetReadDeadline(MonoTime t) override {
    // A zero time clears the deadline. The retry loop loads the value on each pass, so a read that
    // is already blocked obeys a change after its current slice.
    read_deadline_.store(t.time_since_epoch().count());
    return Error();
  }
  Error SetWriteDeadline(MonoTime t) override {
    write_deadline_.store(t.time_since_epoch().count());
    return Error();
  }

 private:
  // An error that surfaces after Close is reported as ErrClosed, so callers can tell a local close
  // from a network failure.
  Error Failure(int e) { return sock_.closed() ? ErrClosed : SysError::From(e); }

  Result<size_t> ReadEntered(void* buf, size_t n) {
    for (;;) {
      ssize_t got = lwip_recv(sock_.s(), buf, n, 0);
      if (got >= 0) return static_cast<size_t>(got);
      int e = errno;
      if (e == ENOTCONN) return size_t{0};  // ended without error: the end of the stream
      if (e != EAGAIN && e != EWOULDBLOCK && e != EINTR) {
        return Errorf("read %s: %w", name_, Failure(e));
      }
      if (Error err = sock_.WaitFor(POLLIN, read_deadline_.load()); !err.ok()) {
        return Errorf("read %s: %w", name_, err);
      }
    }
  }

  Socket sock_;
  const std::string name_;
  std::atomic<int64_t> read_deadline_{0};
  std::atomic<int64_t> write_deadline_{0};
};

}  // namespace

PeerListener::~PeerListener() { Close(); }

// Does not wait for a running Accept, which notices the flag at its next wait and closes the
// socket in its Leave. Streams already accepted stay open.
void PeerListener::Close() { sock_->MarkClosed(); }

Result<std::unique_ptr<PeerListener>> PeerListener::Listen(const peertunnel::IPv6& local,
                                                           uint16_t port) {
  const std::string name = HostPort(local, port);
  int s = lwip_socket(AF_INET6, SOCK_STREAM, 0);
  if (s < 0) return Errorf("listen tcp %s: %w", name, SysError::From(errno));
  sockaddr_in6 sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(port);
  std::memcpy(&sa.sin6_addr, local.data(), 16);
  if (lwip_fcntl(s, F_SETFL, O_NONBLOCK) != 0 ||
      lwip_bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || lwip_listen(s, 64) != 0) {
    // Taken before lwip_close can change it. The chain stops at the first failing call, so this is
    // that call's error.
    int e = errno;
    lwip_close(s);
    return Errorf("listen tcp %s: %w", name, SysError::From(e));
  }
  return std::unique_ptr<PeerListener>(new PeerListener(std::make_shared<Socket>(s)));
}

Result<PeerConn> PeerListener::Accept() {
  if (!sock_->Enter()) return Errorf("accept: %w", ErrClosed);
  // Already the right answer when WaitFor fails below: without a deadline it can fail only with
  // ErrClosed.
  Result<PeerConn> out = Errorf("accept: %w", ErrClosed);
  for (;;) {
    sockaddr_in6 peer;
    socklen_t len = sizeof peer;
    int c = lwip_accept(sock_->s(), reinterpret_cast<sockaddr*>(&peer), &len);
    if (c >= 0) {
      // Stream relies on EAGAIN to get back to its wait; a blocking socket would hold a call
      // inside lwIP past its deadline and past Close.
      lwip_fcntl(c, F_SETFL, O_NONBLOCK);
      int one = 1;  // send at once: no Nagle stall on the last short segment
      lwip_setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      PeerConn pc;
      std::memcpy(pc.peer.data(), &peer.sin6_addr, 16);
      pc.peer_port = ntohs(peer.sin6_port);
      pc.conn = std::make_shared<Stream>(c, "tcp " + HostPort(pc.peer, pc.peer_port));
      out = std::move(pc);
      break;
    }
    int e = errno;
    if (e != EAGAIN && e != EWOULDBLOCK && e != EINTR) {
      out = Errorf("accept: %w", SysError::From(e));
      break;
    }
    if (Error err = sock_->WaitFor(POLLIN, 0); !err.ok()) break;
  }
  sock_->Leave();
  return out;
}

}  // namespace cobble::devstack
