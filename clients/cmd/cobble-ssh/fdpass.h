// Handing the there connection to ssh itself: `ProxyCommand cobble-ssh --fdpass %h %p` with
// `ProxyUseFdpass yes`. ssh then gives the proxy run a Unix socket as standard input and output,
// waits for one message carrying the connection's descriptor, and waits for the process to
// exit before it goes on. From then on ssh reads and writes the connection directly, and no
// proxy process needs to live for the session.
//
// So that ssh need not wait for work left after the hand-off (a background record of the
// connect still running), the run forks before any thread starts: the original process only
// waits for the word that the descriptor was passed, then exits; the child does the run,
// passes the descriptor, detaches from ssh (standard streams on the null device, a session of
// its own) and finishes what is left. A connection without a kernel descriptor (a tunnel in this
// process) is passed as one end of a new socket pair whose other end the child copies through,
// so that the flag always works.
//
// Thread-safety: SplitForFdpass must run before the process starts any thread; the rest is
// for the main flow of the child.
#ifndef COBBLE_CLIENTS_CMD_COBBLE_SSH_FDPASS_H_
#define COBBLE_CLIENTS_CMD_COBBLE_SSH_FDPASS_H_

#include "base/conn.h"
#include "base/error.h"

namespace cobble::cobblessh {

// Success when `fd` (standard output) is a Unix socket, as ssh gives one to a ProxyCommand
// only with ProxyUseFdpass; otherwise "--fdpass needs ssh's ProxyUseFdpass yes: standard output
// is not a Unix socket", so that a misconfigured run fails before it dials.
Error CheckFdpassOutput(int fd);

// Forks. Returns only in the child, with the descriptor through which ReleaseParent lets the
// parent go. The parent never returns: it exits with status 0 once released, or, when the
// child ends without releasing it, with the child's exit status (1 for a child killed by a
// signal). SIGINT, SIGTERM and SIGHUP that reach the parent are passed on to the child.
// Fails without forking with "fdpass: pipe: %w" or "fdpass: fork: %w".
Result<int> SplitForFdpass();

// Lets the parent exit with status 0 and closes `release_fd`.
void ReleaseParent(int release_fd);

// Sends `fd` over the Unix socket `sock` as ssh expects it: one byte of data carrying the
// descriptor in an SCM_RIGHTS control message. Raises no SIGPIPE. Errors: "fdpass: sendmsg: %w".
Error SendFd(int sock, int fd);

// Passes the connection to `sock`: its own descriptor, switched back to blocking mode as a
// freshly connected socket is, when it has one; else one end of a new socket pair. The
// process's copy of what was passed is closed before this returns, so the process holds no
// descriptor of the connection afterwards. Returns null when the connection itself went,
// having closed it; otherwise the socket pair's other end, which the caller copies to and from
// `conn`. Errors: "fdpass: socketpair: %w", SendFd's; on failure nothing was passed and
// `conn` is left open.
Result<ConnPtr> PassConnection(const ConnPtr& conn, int sock);

// Leaves ssh's way after the hand-off: standard input and output, and standard error unless
// `keep_stderr`, go to the null device (ssh or its caller may wait for their end), and the
// process moves to a session of its own, away from ssh's terminal signals.
void DetachFromSsh(bool keep_stderr);

}  // namespace cobble::cobblessh

#endif  // COBBLE_CLIENTS_CMD_COBBLE_SSH_FDPASS_H_
