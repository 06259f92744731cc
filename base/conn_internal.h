// Pieces shared by the fd-backed Conn (conn.cc) and the socket dialers and listeners
// (socket.cc). Not for use outside base.
#ifndef COBBLE_BASE_CONN_INTERNAL_H_
#define COBBLE_BASE_CONN_INTERNAL_H_

#include <string>

#include "base/time.h"

namespace cobble::conn_internal {

// An eventfd used to wake a poll(2) from another thread; -1 when none could be made.
int NewWakeFd();
// Makes `wake_fd` readable until drained; nothing for -1.
void Signal(int wake_fd);
void Drain(int wake_fd);

// The poll(2) timeout for `deadline` (MonoTime{} = none): -1 for none, rounded up to whole
// milliseconds; capped at 50 ms when there is no wake descriptor to end the wait.
int PollTimeoutMs(MonoTime deadline, bool have_wake_fd);

enum class WaitResult {
  kReady,  // `fd` reported an event (readiness, hang-up or error)
  kWoken,  // the wake descriptor fired (drained when `drain`), or the wait timed out or was
           // interrupted: the caller checks its state and deadline again
  kError,  // poll failed; errno says why
};
// A wake descriptor that several threads wait on is not drained: it stays readable.
WaitResult WaitFd(int fd, short events, int wake_fd, MonoTime deadline, bool drain);

bool DeadlinePassed(MonoTime deadline);

// "unix <local>-><remote>" or "tcp <local>-><remote>" for a connected socket, with "@" for an
// unnamed Unix socket end; "fd N" when the address cannot be read.
std::string SocketLabel(int fd);

}  // namespace cobble::conn_internal

#endif  // COBBLE_BASE_CONN_INTERNAL_H_
