// Turning SIGINT and SIGTERM into the cancellation of a context.
//
// While a SignalCancel lives, the first SIGINT or SIGTERM cancels its context; further ones
// change nothing (and no longer end the process). Destroying it puts back the dispositions
// that were in place before.
//
// Thread-safety: at most one SignalCancel may exist in a process at a time (it owns the
// process-wide dispositions of the two signals); a second one aborts. Its context may be used
// from any thread.
#ifndef COBBLE_CLIENTS_CMD_COBBLE_SSH_SIGNALS_H_
#define COBBLE_CLIENTS_CMD_COBBLE_SSH_SIGNALS_H_

#include <signal.h>

#include <thread>

#include "base/context.h"

namespace cobble::cobblessh {

class SignalCancel {
 public:
  // Installs the handlers; the context is a child of `parent`.
  explicit SignalCancel(const Context& parent);
  ~SignalCancel();
  SignalCancel(const SignalCancel&) = delete;
  SignalCancel& operator=(const SignalCancel&) = delete;

  const Context& ctx() const { return ctx_; }

 private:
  void Watch();

  Context ctx_;
  CancelFunc cancel_;
  struct sigaction old_int_;
  struct sigaction old_term_;
  std::thread watcher_;
};

}  // namespace cobble::cobblessh

#endif  // COBBLE_CLIENTS_CMD_COBBLE_SSH_SIGNALS_H_
