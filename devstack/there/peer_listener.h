// A TCP listener on the process's lwIP stack whose accepted streams come with the address of
// the connecting peer. The there's admission service needs that address to know which device
// is asking; the peer tunnel's own StreamListener does not report it, so this file carries a
// minimal copy of that listener and its stream (same rules: non-blocking lwIP sockets, waits
// in lwip_poll slices of at most 50 ms, the socket closed by whichever of Close and the last
// call inside lwIP comes last).
//
// Thread-safety: as base Conn and Listener (Close from any thread).
#ifndef COBBLE_DEVSTACK_THERE_PEER_LISTENER_H_
#define COBBLE_DEVSTACK_THERE_PEER_LISTENER_H_

#include <cstdint>
#include <memory>

#include "base/conn.h"
#include "base/error.h"
#include "platform-components/peertunnel/stack.h"

namespace cobble::devstack {

struct PeerConn {
  ConnPtr conn;
  peertunnel::IPv6 peer{};  // the connecting side's address
  uint16_t peer_port = 0;
};

class PeerListener {
 public:
  // Listens on [local]:port. Fails with "listen tcp [..]:port: %w" and the SysError.
  static Result<std::unique_ptr<PeerListener>> Listen(const peertunnel::IPv6& local, uint16_t port);
  ~PeerListener();  // Close
  // Blocks for the next connection; ErrClosed in the chain once Close was called.
  Result<PeerConn> Accept();
  void Close();

  class Socket;

 private:
  explicit PeerListener(std::shared_ptr<Socket> sock) : sock_(std::move(sock)) {}
  std::shared_ptr<Socket> sock_;
};

}  // namespace cobble::devstack

#endif  // COBBLE_DEVSTACK_THERE_PEER_LISTENER_H_
