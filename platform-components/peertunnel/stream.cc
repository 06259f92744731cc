#include "platform-components/peertunnel/stream.h"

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

namespace cobble::peertunnel {
namespace {

// The longest a waiting call stays inside lwip_poll before it looks at Close and deadlines.
constexpr auto kSlice = std::chrono::milliseconds(50);

std::string HostPort(const IPv6& a, uint16_t port) {
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, a.data(), buf, sizeof buf);
  return Sprintf("[%s]:%d", buf, port);
}

sockaddr_in6 SockAddr(const IPv6& a, uint16_t port) {
  sockaddr_in6 sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(port);
  std::memcpy(&sa.sin6_addr, a.data(), 16);
  return sa;
}

int64_t ToNanos(MonoTime t) { return t.time_since_epoch().count(); }

// Milliseconds for one lwip_poll slice: at most kSlice, less when `deadline` (0: none) is nearer.
int SliceMs(int64_t deadline) {
  auto slice = std::chrono::duration_cast<Duration>(kSlice);
  if (deadline != 0) {
    Duration left(deadline - ToNanos(std::chrono::steady_clock::now()));
    slice = std::clamp(left, Duration(0), slice);
  }
  return static_cast<int>((slice.count() + 999999) / 1000000);
}

}  // namespace

// One lwIP socket with its close bookkeeping: calls run between Enter and Leave, and the socket
// is closed once it is marked closed and no call is inside.
class Socket {
 public:
  explicit Socket(int s) : s_(s) {}
  ~Socket() { MarkClosed(); }

  int s() const { return s_; }
  bool closed() {
    MutexLock lock(mu_);
    return closed_;
  }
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
      close_now = --active_ == 0 && closed_ && !released_;
      if (close_now) released_ = true;
    }
    if (close_now) lwip_close(s_);
  }
  // False when it was already closed.
  bool MarkClosed() {
    bool close_now;
    {
      MutexLock lock(mu_);
      if (closed_) return false;
      closed_ = true;
      close_now = active_ == 0 && !released_;
      if (close_now) released_ = true;
    }
    if (close_now) lwip_close(s_);
    return true;
  }
  // Waits up to one slice for `events`; ErrClosed once closed, ErrDeadline past `deadline` (0:
  // none).
  Error WaitFor(short events, int64_t deadline) {
    if (closed()) return ErrClosed;
    if (deadline != 0 && ToNanos(std::chrono::steady_clock::now()) >= deadline) {
      return ErrDeadline;
    }
    struct pollfd pfd = {s_, events, 0};
    lwip_poll(&pfd, 1, SliceMs(deadline));
    return Error();
  }

 private:
  const int s_;
  Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  bool released_ GUARDED_BY(mu_) = false;
  int active_ GUARDED_BY(mu_) = 0;
};

namespace {

class Stream : public Conn {
 public:
  Stream(int s, std::string name) : sock_(s), name_(std::move(name)) {}

  Result<size_t> Read(void* buf, size_t n) override {
    if (!sock_.Enter()) return Errorf("read %s: %w", name_, ErrClosed);
    Result<size_t> r = ReadEntered(buf, n);
    sock_.Leave();
    return r;
  }

  Error Write(const void* buf, size_t n) override {
    if (!sock_.Enter()) return Errorf("write %s: %w", name_, ErrClosed);
    Error err = WriteEntered(static_cast<const uint8_t*>(buf), n);
    sock_.Leave();
    return err;
  }

  Error Close() override { return sock_.MarkClosed() ? Error() : ErrClosed; }

  Error CloseWrite() override {
    if (!sock_.Enter()) return Errorf("close write %s: %w", name_, ErrClosed);
    int rc = lwip_shutdown(sock_.s(), SHUT_WR);
    int e = errno;
    sock_.Leave();
    if (rc != 0) return Errorf("close write %s: %w", name_, SysError::From(e));
    return Error();
  }

  Error SetReadDeadline(MonoTime t) override {
    read_deadline_.store(ToNanos(t));
    return Error();
  }
  Error SetWriteDeadline(MonoTime t) override {
    write_deadline_.store(ToNanos(t));
    return Error();
  }

 private:
  // A call that fails because Close (of the stream or of its tunnel) ran meanwhile reports
  // ErrClosed, whatever lwIP made of the abort.
  Error Failure(int e) { return sock_.closed() ? ErrClosed : SysError::From(e); }

  Result<size_t> ReadEntered(void* buf, size_t n) {
    for (;;) {
      ssize_t got = lwip_recv(sock_.s(), buf, n, 0);
      if (got >= 0) return static_cast<size_t>(got);
      int e = errno;
      if (e != EAGAIN && e != EWOULDBLOCK && e != EINTR) {
        // A connection that ended without error reads as the end of the stream.
        if (e == ENOTCONN) return size_t{0};
        return Errorf("read %s: %w", name_, Failure(e));
      }
      if (Error err = sock_.WaitFor(POLLIN, read_deadline_.load()); !err.ok()) {
        return Errorf("read %s: %w", name_, err);
      }
    }
  }

  Error WriteEntered(const uint8_t* p, size_t n) {
    while (n > 0) {
      ssize_t put = lwip_send(sock_.s(), p, n, 0);
      if (put > 0) {
        p += put;
        n -= static_cast<size_t>(put);
        continue;
      }
      int e = errno;
      if (put < 0 && e != EAGAIN && e != EWOULDBLOCK && e != EINTR && e != ENOMEM) {
        return Errorf("write %s: %w", name_, Failure(e));
      }
      if (Error err = sock_.WaitFor(POLLOUT, write_deadline_.load()); !err.ok()) {
        return Errorf("write %s: %w", name_, err);
      }
    }
    return Error();
  }

  Socket sock_;
  const std::string name_;
  std::atomic<int64_t> read_deadline_{0};  // steady-clock nanoseconds; 0: none
  std::atomic<int64_t> write_deadline_{0};
};

// Nagle's algorithm holds back a short last segment until the previous one is acknowledged,
// and the receiver delays that acknowledgement (up to 250 ms in lwIP, 40 ms in Linux): bulk
// transfers stall on every such pair and interactive sessions lag. Streams send at once.
void NoDelay(int s) {
  int one = 1;
  lwip_setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

Result<int> NewSocket(const IPv6& local, uint16_t port) {
  int s = lwip_socket(AF_INET6, SOCK_STREAM, 0);
  if (s < 0) return SysError::From(errno);
  sockaddr_in6 sa = SockAddr(local, port);
  if (lwip_fcntl(s, F_SETFL, O_NONBLOCK) != 0 ||
      lwip_bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int e = errno;
    lwip_close(s);
    return SysError::From(e);
  }
  return s;
}

// Waits for a non-blocking connect on `s` to finish; empty on success.
Error AwaitConnect(const Context& ctx, int s) {
  for (;;) {
    if (Error err = ctx.Err(); !err.ok()) return err;
    struct pollfd pfd = {s, POLLOUT, 0};
    int n = lwip_poll(&pfd, 1, SliceMs(0));
    if (n <= 0) continue;
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (lwip_getsockopt(s, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) soerr = errno;
    // lwIP reports a reset answering the SYN as ECONNRESET; callers (and kernel sockets) know
    // it as a refused connection.
    if (soerr == ECONNRESET) soerr = ECONNREFUSED;
    if (soerr != 0) return SysError::From(soerr);
    if (pfd.revents & (POLLOUT | POLLHUP | POLLERR)) return Error();
  }
}

}  // namespace

Result<ConnPtr> DialStream(const Context& ctx, const IPv6& local, const IPv6& remote,
                           uint16_t port) {
  const std::string name = HostPort(remote, port);
  Result<int> s = NewSocket(local, 0);
  if (!s.ok()) return Errorf("dial tcp %s: %w", name, s.err());
  sockaddr_in6 sa = SockAddr(remote, port);
  Error err;
  if (lwip_connect(*s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int e = errno;
    err = e == EINPROGRESS ? AwaitConnect(ctx, *s)
                           : SysError::From(e == ECONNRESET ? ECONNREFUSED : e);
  }
  if (!err.ok()) {
    lwip_close(*s);
    return Errorf("dial tcp %s: %w", name, err);
  }
  NoDelay(*s);
  return ConnPtr(std::make_shared<Stream>(*s, "tcp " + name));
}

StreamListener::StreamListener(std::unique_ptr<Socket> sock) : sock_(std::move(sock)) {}
StreamListener::~StreamListener() { Close().Ignore(); }

Result<std::unique_ptr<StreamListener>> StreamListener::Listen(const IPv6& local, uint16_t port) {
  const std::string name = HostPort(local, port);
  Result<int> s = NewSocket(local, port);
  if (!s.ok()) return Errorf("listen tcp %s: %w", name, s.err());
  if (lwip_listen(*s, 64) != 0) {
    int e = errno;
    lwip_close(*s);
    return Errorf("listen tcp %s: %w", name, SysError::From(e));
  }
  return std::unique_ptr<StreamListener>(new StreamListener(std::make_unique<Socket>(*s)));
}

Result<ConnPtr> StreamListener::Accept() {
  if (!sock_->Enter()) return Errorf("accept: %w", ErrClosed);
  Result<ConnPtr> out = Errorf("accept: %w", ErrClosed);
  for (;;) {
    sockaddr_in6 peer;
    socklen_t len = sizeof peer;
    int c = lwip_accept(sock_->s(), reinterpret_cast<sockaddr*>(&peer), &len);
    if (c >= 0) {
      lwip_fcntl(c, F_SETFL, O_NONBLOCK);
      NoDelay(c);
      IPv6 a;
      std::memcpy(a.data(), &peer.sin6_addr, 16);
      out = ConnPtr(std::make_shared<Stream>(c, "tcp " + HostPort(a, ntohs(peer.sin6_port))));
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

Error StreamListener::Close() { return sock_->MarkClosed() ? Error() : ErrClosed; }

}  // namespace cobble::peertunnel
