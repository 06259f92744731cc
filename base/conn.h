// Stream connections: one interface for sockets, pipes and tunnel streams, with half-close and
// deadlines, and the fd-backed implementation with Unix-domain and TCP sockets.
//
// Go's net.Conn semantics: Close unblocks a pending Read or Write on another thread, which then
// fails with ErrClosed; a passed deadline fails Read or Write with ErrDeadline until the
// deadline is moved; Write writes everything or fails.
//
// Thread-safety: one reader and one writer may use a Conn at once, and Close, CloseWrite and
// the deadline setters may be called from any thread.
#ifndef COBBLE_BASE_CONN_H_
#define COBBLE_BASE_CONN_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace cobble {

inline const Error ErrClosed = Error::New("use of closed network connection");
inline const Error ErrDeadline = Error::New("i/o timeout");
inline const Error ErrUnsupported = Error::New("operation not supported");

class Conn {
 public:
  virtual ~Conn() = default;
  // Reads at most n (> 0) bytes; returns how many, or 0 at the end of the stream.
  virtual Result<size_t> Read(void* buf, size_t n) = 0;
  // Reads at most n (> 0) bytes like Read, but stops after the first `delim` and never consumes
  // a byte that follows it, so a line can be taken off a stream whose later bytes belong to
  // someone else. This default reads one byte.
  virtual Result<size_t> ReadThrough(void* buf, size_t n, char delim) {
    (void)n, (void)delim;
    return Read(buf, 1);
  }
  // Writes all n bytes, or fails.
  virtual Error Write(const void* buf, size_t n) = 0;
  // Closes both directions; a second Close returns ErrClosed.
  virtual Error Close() = 0;
  // Closes the sending direction only, so the peer reads the end of the stream while this
  // side can still read; ErrUnsupported where the stream cannot do that.
  virtual Error CloseWrite() { return ErrUnsupported; }
  // MonoTime{} clears a deadline.
  virtual Error SetDeadline(MonoTime t) {
    RETURN_IF_ERROR(SetReadDeadline(t));
    return SetWriteDeadline(t);
  }
  virtual Error SetReadDeadline(MonoTime t) = 0;
  virtual Error SetWriteDeadline(MonoTime t) = 0;
  // The kernel file descriptor behind the stream, or -1. Copy uses it for splice(2).
  virtual int Fd() const { return -1; }
};
using ConnPtr = std::shared_ptr<Conn>;

// Copies src to dst until src's end of stream; returns the bytes copied, or the first error
// (with the count so far lost; use CopyCounted when it matters). Blocks until then; a Close
// or deadline on either end ends it with that end's error. Does not close or half-close dst.
Result<int64_t> Copy(Conn& dst, Conn& src);
// As Copy; *copied holds the bytes of the writes to dst that completed, whatever the outcome.
Error CopyCounted(Conn& dst, Conn& src, int64_t* copied);

// A Conn over a file descriptor (socket, pipe, terminal). Takes ownership of `fd` when `own`
// (and switches it to O_NONBLOCK); otherwise Close stops using it but leaves it open, and its
// file status flags are never changed, since they are shared with every process that holds
// the same open file (standard input and output). Errors read "read unix @->/run/x.sock: ...",
// "write tcp 127.0.0.1:5->127.0.0.1:6: ...", "read fd 0: ...", with ErrClosed, ErrDeadline or
// the SysError in the chain. A write to a pipe without a reader fails with EPIPE and raises no
// SIGPIPE (for sockets and pipes alike).
//
// A descriptor not owned that is neither a socket nor already non-blocking is read after
// poll(2) reports data and written at most PIPE_BUF bytes per poll; another process draining
// the same pipe in between can leave a Read blocked in the kernel, where Close cannot reach it.
ConnPtr NewFdConn(int fd, bool own = true);

class Listener {
 public:
  virtual ~Listener() = default;
  // Blocks for the next connection; ErrClosed once Close was called (also from another thread).
  virtual Result<ConnPtr> Accept() = 0;
  // Unblocks Accept and closes the socket; a Unix listener also removes its socket file, when
  // that file is still its own. A second Close returns ErrClosed.
  virtual Error Close() = 0;
  virtual std::string Addr() const = 0;  // socket path, or "host:port"
  virtual int Fd() const = 0;
};

// Errors read like Go's: "dial unix /run/x.sock: connect: connection refused" (the SysError is
// in the chain). The dial is bounded by the context: ErrCanceled/ErrDeadlineExceeded in the chain.
Result<ConnPtr> DialUnix(const Context& ctx, const std::string& path);
// Listens on `path` (which must not exist: EADDRINUSE otherwise) and sets the socket file's
// mode to `mode` before any connection can be made. "listen unix /p: bind: ..." on failure;
// EINVAL for a path too long for a socket address.
Result<std::unique_ptr<Listener>> ListenUnix(const std::string& path, unsigned mode = 0600);

// host is an IPv4 or IPv6 literal (brackets allowed) or "localhost" (127.0.0.1, then ::1);
// anything else fails without a lookup. Port 0 picks a free port. Addr() is "127.0.0.1:port"
// or "[::1]:port". Errors read "dial tcp 127.0.0.1:22: connect: connection refused".
Result<ConnPtr> DialTCP(const Context& ctx, const std::string& host, uint16_t port);
// "localhost" listens on 127.0.0.1.
Result<std::unique_ptr<Listener>> ListenTCP(const std::string& host, uint16_t port);

// A TCP or UDP port number as written in flags and addresses: decimal digits only (no sign, no
// white space; leading zeros are fine), at most 65535. 0 is accepted: it means "any free port"
// to ListenTCP. Fails with `invalid port "<text>"`.
Result<uint16_t> ParsePort(std::string_view text);

}  // namespace cobble

#endif  // COBBLE_BASE_CONN_H_
