// TCP streams over the process's lwIP stack, as base Conns: dialled from a device address to a
// there, or accepted on a listener (the responder side, used by test theres and stand-ins).
//
// lwIP socket numbers are not kernel descriptors, and lwIP's calls on one socket may not overlap
// (no full-duplex netconns). So every socket is non-blocking, the calls on one socket take turns
// (each is short: nothing waits inside lwIP), and a thread that must wait does so in lwip_poll,
// outside that turn, with slices of at most 50 ms, checking for Close and its deadline between
// slices: a Close from another thread is seen within one slice, and the socket itself is closed
// by whichever of Close and the last running call comes last, never while another call is inside
// lwIP with it.
//
// Thread-safety: as base Conn (one reader and one writer at once; Close, CloseWrite and the
// deadline setters from any thread). Fd() is -1.
#ifndef COBBLE_PLATFORM_COMPONENTS_PEERTUNNEL_STREAM_H_
#define COBBLE_PLATFORM_COMPONENTS_PEERTUNNEL_STREAM_H_

#include <cstdint>
#include <memory>

#include "base/conn.h"
#include "base/context.h"
#include "base/error.h"
#include "platform-components/peertunnel/stack.h"

namespace cobble::peertunnel {

// Connects from [local]:ephemeral to [remote]:port. Blocks until connected or `ctx` ends
// (ErrCanceled or ErrDeadlineExceeded in the chain). Errors read
// "dial tcp [fd..]:22: connection refused" with the SysError in the chain.
Result<ConnPtr> DialStream(const Context& ctx, const IPv6& local, const IPv6& remote,
                           uint16_t port);

// A listening lwIP socket on [local]:port.
class Socket;

class StreamListener {
 public:
  static Result<std::unique_ptr<StreamListener>> Listen(const IPv6& local, uint16_t port);
  ~StreamListener();
  // Blocks for the next connection; ErrClosed once Close was called (from any thread). `peer`
  // and `peer_port`, when given, receive the connecting side's address and port.
  Result<ConnPtr> Accept(IPv6* peer = nullptr, uint16_t* peer_port = nullptr);
  Error Close();

 private:
  explicit StreamListener(std::unique_ptr<Socket> sock);
  std::unique_ptr<Socket> sock_;
};

}  // namespace cobble::peertunnel

#endif  // COBBLE_PLATFORM_COMPONENTS_PEERTUNNEL_STREAM_H_
