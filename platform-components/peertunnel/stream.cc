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
#include "lwip/api.h"
#include "lwip/priv/sockets_priv.h"
#include "lwip/sockets.h"
#include "lwip/tcp.h"
#include "lwip/tcpip.h"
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

// lwIP (2.1, and 2.2 unchanged) can free a connection's control block while the socket still
// holds it, and the socket's close then frees it a second time:
//  - A socket that shuts its sending side down after the peer's end of stream has arrived but
//    before it was read (the block goes to LAST_ACK), and then reads that end of stream, marks
//    its receiving side closed and keeps the block; the acknowledgement of its own end of stream
//    then frees the block without a word to the socket.
//  - A block in TIME_WAIT is freed by a timer two segment lifetimes later, whoever holds it.
// So the stream steps around both. It shuts its sending side down itself, under the core lock,
// and when the peer's end of stream has arrived by then it lets go of the block in the same step
// (everything the peer sent is already queued on the socket, which is read to its end as
// before); and it lets go of a block in TIME_WAIT as soon as a read meets the end of stream. A
// block let go of finishes on its own, as after a close.

// The socket's TCP control block, or null. Core lock held.
tcp_pcb* PcbOf(int s) {
  lwip_sock* sock = lwip_socket_dbg_get_socket(s);
  return sock != nullptr && sock->conn != nullptr ? sock->conn->pcb.tcp : nullptr;
}

// The socket forgets `pcb` and `pcb` forgets the socket. Core lock held.
void LetGo(int s, tcp_pcb* pcb) {
  tcp_arg(pcb, nullptr);
  tcp_recv(pcb, nullptr);
  tcp_sent(pcb, nullptr);
  tcp_poll(pcb, nullptr, 0);
  tcp_err(pcb, nullptr);
  lwip_socket_dbg_get_socket(s)->conn->pcb.tcp = nullptr;
}

enum class ShutResult {
  kSent,          // our end of stream is on its way
  kLetGo,         // ... and the block was let go of: the peer's end of stream had arrived
  kNotQueued,     // the peer ended, but part of its data is not on the socket's queue yet
  kNotConnected,  // no connection to end (reset, never connected, or already shut down)
};

// Sends our end of stream, as the socket layer's shutdown would, but under one core-lock hold
// with the look at the block: the peer's end of stream cannot slip in between.
ShutResult ShutWriting(int s) {
  ShutResult out = ShutResult::kNotConnected;
  LOCK_TCPIP_CORE();
  tcp_pcb* pcb = PcbOf(s);
  if (pcb != nullptr && pcb->state == CLOSE_WAIT) {
    if (pcb->refused_data != nullptr) {
      out = ShutResult::kNotQueued;
    } else if (tcp_shutdown(pcb, 0, 1) == ERR_OK) {
      LetGo(s, pcb);
      out = ShutResult::kLetGo;
    }
  } else if (pcb != nullptr && tcp_shutdown(pcb, 0, 1) == ERR_OK) {
    tcp_sent(pcb, nullptr);  // nothing waits to send on this side any more
    out = ShutResult::kSent;
  }
  UNLOCK_TCPIP_CORE();
  return out;
}

// After a read met the end of stream.
void LetGoOfTimeWait(int s) {
  LOCK_TCPIP_CORE();
  tcp_pcb* pcb = PcbOf(s);
  if (pcb != nullptr && pcb->state == TIME_WAIT) LetGo(s, pcb);
  UNLOCK_TCPIP_CORE();
}

}  // namespace

// One lwIP socket with its close bookkeeping. lwIP's socket calls are not re-entrant per socket
// (without full-duplex netconns, a read that meets the peer's FIN shuts the receiving side down
// through the same per-connection state a concurrent shutdown or send uses), so every lwIP call
// on the socket except lwip_poll runs under `op_mu_`, one at a time; waiting happens in lwip_poll
// outside it, so a reader waiting for data never holds up a writer. Calls run between Enter and
// Leave, and the socket is closed once it is marked closed and no call is inside.
class Socket {
 public:
  explicit Socket(int s) : s_(s) {}
  ~Socket() { MarkClosed(); }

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
    if (close_now) Release();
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
    if (close_now) Release();
    return true;
  }

  // Runs `call(s)` (one lwIP call on the socket) alone among the calls on this socket. Returns
  // its result; `*err` gets the errno it left. Only between Enter and Leave.
  template <typename F>
  auto Call(F call, int* err) -> decltype(call(0)) {
    MutexLock lock(op_mu_);
    errno = 0;
    auto r = call(s_);
    *err = errno;
    return r;
  }

  // Waits up to one slice for `events`; ErrClosed once closed, ErrDeadline past `deadline` (0:
  // none). Only between Enter and Leave.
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
  void Release() {
    MutexLock lock(op_mu_);
    lwip_close(s_);
  }

  const int s_;
  Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  bool released_ GUARDED_BY(mu_) = false;
  int active_ GUARDED_BY(mu_) = 0;
  Mutex op_mu_;  // held across each lwIP call on s_ but lwip_poll; never taken under mu_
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
    Error err = CloseWriteEntered();
    sock_.Leave();
    return err;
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
      if (read_ended_.load()) return size_t{0};
      int e = 0;
      ssize_t got = sock_.Call(
          [buf, n](int s) {
            ssize_t r = lwip_recv(s, buf, n, 0);
            if (r == 0 && n > 0) LetGoOfTimeWait(s);
            return r;
          },
          &e);
      if (got > 0 || (got == 0 && n == 0)) return static_cast<size_t>(got);
      // A connection that ended without error reads as the end of the stream; so does the
      // socket's complaint about the block it was told to let go of.
      if (got == 0 || e == ENOTCONN || (e == ECONNRESET && let_go_.load())) {
        read_ended_.store(true);
        return size_t{0};
      }
      if (e != EAGAIN && e != EWOULDBLOCK && e != EINTR) {
        return Errorf("read %s: %w", name_, Failure(e));
      }
      if (Error err = sock_.WaitFor(POLLIN, read_deadline_.load()); !err.ok()) {
        return Errorf("read %s: %w", name_, err);
      }
    }
  }

  Error CloseWriteEntered() {
    for (;;) {
      int unused = 0;
      ShutResult r = sock_.Call([](int s) { return ShutWriting(s); }, &unused);
      switch (r) {
        case ShutResult::kLetGo:
          let_go_.store(true);
          return Error();
        case ShutResult::kSent:
          return Error();
        case ShutResult::kNotConnected:
          return Errorf("close write %s: %w", name_, Failure(ENOTCONN));
        case ShutResult::kNotQueued:
          break;
      }
      // The peer's last data waits for room on the socket's queue, which the reader makes.
      if (Error err = sock_.WaitFor(0, 0); !err.ok())
        return Errorf("close write %s: %w", name_, err);
    }
  }

  Error WriteEntered(const uint8_t* p, size_t n) {
    while (n > 0) {
      int e = 0;
      ssize_t put = sock_.Call([p, n](int s) { return lwip_send(s, p, n, 0); }, &e);
      if (put > 0) {
        p += put;
        n -= static_cast<size_t>(put);
        continue;
      }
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
  std::atomic<bool> let_go_{false};      // the socket no longer holds its control block
  std::atomic<bool> read_ended_{false};  // a read met the end of stream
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

Result<ConnPtr> StreamListener::Accept(IPv6* peer, uint16_t* peer_port) {
  if (!sock_->Enter()) return Errorf("accept: %w", ErrClosed);
  Result<ConnPtr> out = Errorf("accept: %w", ErrClosed);
  for (;;) {
    sockaddr_in6 sa;
    socklen_t len = sizeof sa;
    int e = 0;
    int c = sock_->Call(
        [&sa, &len](int s) { return lwip_accept(s, reinterpret_cast<sockaddr*>(&sa), &len); }, &e);
    if (c >= 0) {
      // The new socket is not shared with any other thread yet.
      lwip_fcntl(c, F_SETFL, O_NONBLOCK);
      NoDelay(c);
      IPv6 a;
      std::memcpy(a.data(), &sa.sin6_addr, 16);
      const uint16_t port = ntohs(sa.sin6_port);
      if (peer) *peer = a;
      if (peer_port) *peer_port = port;
      out = ConnPtr(std::make_shared<Stream>(c, "tcp " + HostPort(a, port)));
      break;
    }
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
