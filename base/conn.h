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
// (with the count so far lost; use CopyCounted when it matters).
Result<int64_t> Copy(Conn& dst, Conn& src);
// As Copy; *copied holds the bytes written to dst whatever the outcome.
Error CopyCounted(Conn& dst, Conn& src, int64_t* copied);

// A Conn over a file descriptor (socket, pipe, terminal). Takes ownership of `fd` when `own`;
// otherwise Close stops using it but leaves it open (standard input and output).
ConnPtr NewFdConn(int fd, bool own = true);

class Listener {
 public:
  virtual ~Listener() = default;
  // Blocks for the next connection; ErrClosed once Close was called (also from another thread).
  virtual Result<ConnPtr> Accept() = 0;
  virtual Error Close() = 0;
  virtual std::string Addr() const = 0;  // socket path, or "host:port"
  virtual int Fd() const = 0;
};

// Errors read like Go's: "dial unix /run/x.sock: connect: connection refused" (the SysError is
// in the chain). The dial is bounded by the context: ErrCanceled/ErrDeadlineExceeded in the chain.
Result<ConnPtr> DialUnix(const Context& ctx, const std::string& path);
// Listens on `path` (which must not exist) and sets the socket file's mode to `mode`.
Result<std::unique_ptr<Listener>> ListenUnix(const std::string& path, unsigned mode = 0600);

// host is an IPv4 or IPv6 literal or "localhost"; port 0 picks a free port.
Result<ConnPtr> DialTCP(const Context& ctx, const std::string& host, uint16_t port);
Result<std::unique_ptr<Listener>> ListenTCP(const std::string& host, uint16_t port);

}  // namespace cobble

#endif  // COBBLE_BASE_CONN_H_
