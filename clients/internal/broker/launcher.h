// The tunnel broker launcher: makes sure a broker serves a socket, starting one as a detached
// child of this process (`<executable> tunnel-broker --socket <path>`) when none answers.
// Launchers of one socket, in one process or many, take turns through an advisory lock on the
// socket path + ".lock", so only the first starts a child and the others find it answering.
//
// Thread-safety: the launcher and WaitForSocket may be called from any thread at once.
#ifndef COBBLE_CLIENTS_INTERNAL_BROKER_LAUNCHER_H_
#define COBBLE_CLIENTS_INTERNAL_BROKER_LAUNCHER_H_

#include <functional>
#include <string>

#include "base/error.h"
#include "base/time.h"

namespace cobble::broker {

// How long a started broker has to answer on its socket.
inline constexpr Duration kStartWait = 10 * kSecond;

// Takes a socket path; returns once a broker accepts connections there.
using Launcher = std::function<Error(const std::string& socket_path)>;

// The launcher for `executable`. Called with socket path S, it creates S's directory D (mode
// 0700, parents included) and S + ".lock" (mode 0600) and returns those errors unchanged; holds
// an exclusive lock on the lock file ("lock %s: %w" when that fails) across one probe of S
// and, when nothing answers, across starting the child in a new session, working directory D,
// standard input and output on the null device, standard error appended to
// D/"tunnel-broker.log" (0600; the null device when that cannot be opened), and waiting up to
// `start_wait` for S to answer. Errors: "start %s %s: %w" (executable, "tunnel-broker", why)
// when the child cannot be started, "the tunnel broker did not start" when S does not answer
// in time (the child is left running). A thread per started child reaps it.
Launcher Start(const std::string& executable, Duration start_wait = kStartWait);

// True once a connect to the Unix socket at `socket_path` succeeds (the connection is closed at
// once). Tries every 20 ms for `wait`, but at least 1 second, each attempt bounded by 1 second;
// with `wait` 0 or less, tries exactly once. Blocks for up to that long.
bool WaitForSocket(const std::string& socket_path, Duration wait);

}  // namespace cobble::broker

#endif  // COBBLE_CLIENTS_INTERNAL_BROKER_LAUNCHER_H_
