// Unix-domain and TCP stream sockets: dialling under a context, listening, accepting.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/conn.h"
#include "base/conn_internal.h"
#include "base/format.h"
#include "base/mutex.h"

namespace cobble {
namespace {

// A socket address of any family, with its length.
struct SockAddr {
  sockaddr_storage storage{};
  socklen_t len = 0;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  int family() const { return storage.ss_family; }
};

std::string HostPort(const std::string& host, uint16_t port) {
  bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string FormatAddr(const sockaddr_storage& ss, socklen_t len) {
  if (ss.ss_family == AF_UNIX) {
    const auto* un = reinterpret_cast<const sockaddr_un*>(&ss);
    size_t path_len =
        len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
    if (path_len == 0) return "@";
    if (un->sun_path[0] == '\0') return "@" + std::string(un->sun_path + 1, path_len - 1);
    return std::string(un->sun_path, strnlen(un->sun_path, path_len));
  }
  char text[INET6_ADDRSTRLEN] = "";
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    return HostPort(text, ntohs(in->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    return HostPort(text, ntohs(in6->sin6_port));
  }
  return "?";
}

std::string LocalAddr(int fd, int* family) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  if (family) *family = ss.ss_family;
  return FormatAddr(ss, len);
}

std::string PeerAddr(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "@";
  return FormatAddr(ss, len);
}

// "dial unix /run/x.sock" + ": connect: connection refused", keeping the cause in the chain.
Error OpError(const std::string& what, const char* call, const Error& cause) {
  std::string text = what + ": ";
  if (call) text += std::string(call) + ": ";
  return Wrap(text + cause.Text(), cause);
}

Error SysOpError(const std::string& what, const char* call) {
  return OpError(what, call, SysError::From(errno));
}

// Waits until a non-blocking connect has finished or the context ends.
Error AwaitConnect(const Context& ctx, int fd, const std::string& what) {
  for (;;) {
    const int done_fd = ctx.DoneFd();
    pollfd fds[2] = {{fd, POLLOUT, 0}, {done_fd, POLLIN, 0}};
    int r = poll(fds, done_fd >= 0 ? 2 : 1, ctx.PollTimeout(done_fd, -1));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return SysOpError(what, "poll");
    if (Error err = ctx.Err()) return OpError(what, nullptr, err);
    if (fds[0].revents == 0) continue;
    int so_error = 0;
    socklen_t len = sizeof so_error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) {
      return SysOpError(what, "getsockopt");
    }
    if (so_error != 0) return OpError(what, "connect", SysError::From(so_error));
    return Error();
  }
}

// Connects `fd` to `addr` within the context. `what` is "dial unix /x" or similar.
Error Connect(const Context& ctx, int fd, const SockAddr& addr, const std::string& what) {
  Duration backoff = kMillisecond;
  for (;;) {
    if (connect(fd, addr.get(), addr.len) == 0) return Error();
    int err = errno;
    if (err == EINPROGRESS || err == EINTR) return AwaitConnect(ctx, fd, what);
    if (err != EAGAIN) return OpError(what, "connect", SysError::From(err));
    // A Unix socket whose backlog is full: its listener may catch up. Retry within the
    // context, backing off to at most 100 ms.
    if (ctx.WaitFor(backoff)) return OpError(what, nullptr, ctx.Err());
    backoff = std::min<Duration>(backoff * 2, 100 * kMillisecond);
  }
}

// TCP connections send each write at once: Nagle's algorithm would hold a short write back
// until the previous segment is acknowledged, which stalls request/response traffic (TLS
// records, relayed tunnel packets) by the peer's delayed acknowledgement each time.
void NoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

Result<ConnPtr> Dial(const Context& ctx, const SockAddr& addr, const std::string& what) {
  if (Error err = ctx.Err()) return OpError(what, nullptr, err);
  int fd = socket(addr.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return SysOpError(what, "socket");
  if (Error err = Connect(ctx, fd, addr, what)) {
    close(fd);
    return err;
  }
  if (addr.family() != AF_UNIX) NoDelay(fd);
  return NewFdConn(fd, true);
}

class FdListener final : public Listener {
 public:
  // `unix_path` is the socket file to remove on Close, when it still is this socket (matched
  // by device and inode, so a file another process has since put there is left alone).
  FdListener(int fd, std::string net, std::string addr, std::string unix_path, dev_t dev, ino_t ino)
      : fd_(fd),
        net_(std::move(net)),
        addr_(std::move(addr)),
        unix_path_(std::move(unix_path)),
        dev_(dev),
        ino_(ino),
        wake_(conn_internal::NewWakeFd()) {}
  ~FdListener() override {
    Close().Ignore();
    if (wake_ >= 0) close(wake_);
  }

  Result<ConnPtr> Accept() override;
  Error Close() override;
  std::string Addr() const override { return addr_; }
  int Fd() const override { return fd_; }

 private:
  Error Fail(const Error& cause) const {
    return Wrap("accept " + net_ + " " + addr_ + ": " + cause.Text(), cause);
  }

  // Constant after construction.
  const int fd_;
  const std::string net_, addr_, unix_path_;
  const dev_t dev_;
  const ino_t ino_;
  const int wake_;

  Mutex mu_;
  CondVar idle_;  // signalled when an Accept returns
  bool closed_ GUARDED_BY(mu_) = false;
  int accepting_ GUARDED_BY(mu_) = 0;
};

Result<ConnPtr> FdListener::Accept() {
  {
    MutexLock lock(mu_);
    if (closed_) return Fail(ErrClosed);
    ++accepting_;
  }
  Result<ConnPtr> result = Error();
  for (;;) {
    {
      MutexLock lock(mu_);
      if (closed_) {
        result = Fail(ErrClosed);
        break;
      }
    }
    int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      if (net_ == "tcp") NoDelay(fd);
      result = NewFdConn(fd, true);
      break;
    }
    int err = errno;
    // A connection the peer reset while queued is not this listener's failure.
    if (err == EINTR || err == ECONNABORTED) continue;
    if (err != EAGAIN) {
      result = Fail(SysError::From(err));
      break;
    }
    if (conn_internal::WaitFd(fd_, POLLIN, wake_, MonoTime{}, false) ==
        conn_internal::WaitResult::kError) {
      result = Fail(SysError::From(errno));
      break;
    }
  }
  MutexLock lock(mu_);
  --accepting_;
  idle_.SignalAll();
  return result;
}

Error FdListener::Close() {
  {
    MutexLock lock(mu_);
    if (closed_) return Wrap("close " + net_ + " " + addr_ + ": " + ErrClosed.Text(), ErrClosed);
    closed_ = true;
    // Level-triggered and never drained once closed, so every waiting Accept sees it.
    conn_internal::Signal(wake_);
    // A waiting Accept wakes at once (or within 50 ms without a wake descriptor).
    while (accepting_ > 0) idle_.Wait(mu_);
  }
  if (!unix_path_.empty()) {
    struct stat st;
    if (lstat(unix_path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) {
      unlink(unix_path_.c_str());
    }
  }
  close(fd_);
  return Error();
}

// Parses an IPv4 or IPv6 literal (brackets allowed) or "localhost" into addresses to try.
Result<std::vector<SockAddr>> ResolveLiteral(const std::string& host, uint16_t port,
                                             const std::string& what) {
  std::vector<std::string> names;
  if (host == "localhost") {
    names = {"127.0.0.1", "::1"};
  } else if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    names = {host.substr(1, host.size() - 2)};
  } else {
    names = {host};
  }
  std::vector<SockAddr> out;
  for (const std::string& name : names) {
    SockAddr a;
    auto* in = reinterpret_cast<sockaddr_in*>(&a.storage);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
    if (inet_pton(AF_INET, name.c_str(), &in->sin_addr) == 1) {
      in->sin_family = AF_INET;
      in->sin_port = htons(port);
      a.len = sizeof *in;
    } else if (inet_pton(AF_INET6, name.c_str(), &in6->sin6_addr) == 1) {
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(port);
      a.len = sizeof *in6;
    } else {
      return Error::New(what + ": address " + host + ": not an IP address or localhost");
    }
    out.push_back(a);
  }
  return out;
}

Result<SockAddr> UnixAddr(const std::string& path, const std::string& what, const char* call) {
  SockAddr a;
  auto* un = reinterpret_cast<sockaddr_un*>(&a.storage);
  // The path and its terminating NUL must fit.
  if (path.empty() || path.size() >= sizeof un->sun_path) {
    return OpError(what, call, SysError::From(EINVAL));
  }
  un->sun_family = AF_UNIX;
  std::memcpy(un->sun_path, path.c_str(), path.size() + 1);
  a.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return a;
}

}  // namespace

namespace conn_internal {

std::string SocketLabel(int fd) {
  int family = AF_UNSPEC;
  std::string local = LocalAddr(fd, &family);
  if (family == AF_UNIX) return "unix " + local + "->" + PeerAddr(fd);
  if (family == AF_INET || family == AF_INET6) return "tcp " + local + "->" + PeerAddr(fd);
  return "fd " + std::to_string(fd);
}

}  // namespace conn_internal

Result<ConnPtr> DialUnix(const Context& ctx, const std::string& path) {
  std::string what = "dial unix " + path;
  ASSIGN_OR_RETURN(SockAddr addr, UnixAddr(path, what, "connect"));
  return Dial(ctx, addr, what);
}

Result<std::unique_ptr<Listener>> ListenUnix(const std::string& path, unsigned mode) {
  std::string what = "listen unix " + path;
  ASSIGN_OR_RETURN(SockAddr addr, UnixAddr(path, what, "bind"));
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return SysOpError(what, "socket");
  if (bind(fd, addr.get(), addr.len) != 0) {
    Error err = SysOpError(what, "bind");
    close(fd);
    return err;
  }
  // The mode is set before listen(2): until then a connect is refused, so nobody gets in
  // through the permissions the umask gave the new file.
  struct stat st;
  const char* failed = nullptr;
  if (chmod(path.c_str(), mode) != 0) {
    failed = "chmod";
  } else if (lstat(path.c_str(), &st) != 0) {
    failed = "stat";
  } else if (listen(fd, SOMAXCONN) != 0) {
    failed = "listen";
  }
  if (failed) {
    Error err = SysOpError(what, failed);
    unlink(path.c_str());
    close(fd);
    return err;
  }
  return std::unique_ptr<Listener>(
      std::make_unique<FdListener>(fd, "unix", path, path, st.st_dev, st.st_ino));
}

Result<ConnPtr> DialTCP(const Context& ctx, const std::string& host, uint16_t port) {
  std::string what = "dial tcp " + HostPort(host, port);
  ASSIGN_OR_RETURN(std::vector<SockAddr> addrs, ResolveLiteral(host, port, what));
  Error first;
  for (const SockAddr& addr : addrs) {
    std::string label = "dial tcp " + FormatAddr(addr.storage, addr.len);
    Result<ConnPtr> conn = Dial(ctx, addr, label);
    if (conn.ok()) return conn;
    if (first.ok()) first = conn.err();
    if (ctx.Done()) break;
  }
  return first;
}

Result<std::unique_ptr<Listener>> ListenTCP(const std::string& host, uint16_t port) {
  std::string what = "listen tcp " + HostPort(host, port);
  ASSIGN_OR_RETURN(std::vector<SockAddr> addrs, ResolveLiteral(host, port, what));
  const SockAddr& addr = addrs.front();  // "localhost" listens on 127.0.0.1
  int fd = socket(addr.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return SysOpError(what, "socket");
  int one = 1;
  const char* failed = nullptr;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    failed = "setsockopt";
  } else if (bind(fd, addr.get(), addr.len) != 0) {
    failed = "bind";
  } else if (listen(fd, SOMAXCONN) != 0) {
    failed = "listen";
  }
  if (failed) {
    Error err = SysOpError(what, failed);
    close(fd);
    return err;
  }
  std::string local = LocalAddr(fd, nullptr);
  return std::unique_ptr<Listener>(std::make_unique<FdListener>(fd, "tcp", local, "", 0, 0));
}

Result<uint16_t> ParsePort(std::string_view text) {
  uint32_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return Errorf("invalid port %q", text);
    n = n * 10 + static_cast<uint32_t>(c - '0');
    if (n > 65535) return Errorf("invalid port %q", text);
  }
  if (text.empty()) return Errorf("invalid port %q", text);
  return static_cast<uint16_t>(n);
}

}  // namespace cobble
