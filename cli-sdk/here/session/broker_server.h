// The tunnel broker server: listens on one Unix-domain socket, keeps the tunnels its clients
// ask for (one per node key and tunnel address), dials ports through them and splices each
// client's socket connection to the dialled stream, so that one tunnel serves many short runs.
// Tunnels unused for the idle period are closed, and the broker exits once it has had no
// client for the idle period. The wire protocol is in broker.h.
//
// The cache mends itself: a new address for a there (same node key and there node key)
// replaces the tunnel to the old one; a dial that finds no handshake answer closes its tunnel
// even while other dials wait on it; a dial refused by the there ("connection refused") keeps
// the tunnel, which has just shown that it works; any other failed dial closes the tunnel when
// nothing else uses it. A dial ends when its client hangs up.
//
// Thread-safety: ServeBroker may be called from any thread; it runs its own threads (accept,
// reaper, closer, one per client connection and one more per splice) and waits for all of them.
#ifndef COBBLE_CLI_SDK_HERE_SESSION_BROKER_SERVER_H_
#define COBBLE_CLI_SDK_HERE_SESSION_BROKER_SERVER_H_

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "cli-sdk/here/session/tunnel.h"
#include "contracts/lib/clock/clock.h"

namespace cobble::session {

inline const Error ErrBrokerRunning =
    Error::New("session: a tunnel broker already serves this socket");

// The idle period used for one of zero or less.
inline constexpr Duration kBrokerDefaultIdle = 30 * kSecond;
// How long a request may take on its connection: reading the request line, a dial and the
// answer. A dial is given all of it but the last tenth (5 s at most), so that a dial that runs
// out of time is still answered with its error.
inline constexpr Duration kBrokerRequestTimeout = 120 * kSecond;

// Serves the broker on `socket_path` until it stops: a "stop" request, `idle` without any
// client connection, or the end of `ctx`; each of those returns success. Creates the socket's
// directory (mode 0700) and the socket (mode 0600), replacing a stale socket file nobody
// listens on; any other kind of file at the path is left alone and fails the start. `idle` <= 0 means kBrokerDefaultIdle; an empty `factory` means the in-process
// tunnel; the default logger discards. `request_timeout` bounds each request (see
// kBrokerRequestTimeout). Idle periods, of tunnels and of the broker, are measured on `clock`
// (null: the real clock; a test passes a Manual one); request limits are always real time.
//
// An accept that fails for want of descriptors, buffers or memory is retried after a short
// wait (at most 1 s) while everything else runs on.
//
// Errors: ErrBrokerRunning when another broker answers on the socket (that one is left alone);
// "session: broker socket dir: %w", "session: broker socket: <path> exists and is not a
// socket", "session: broker listen: %w", "session: broker socket mode: %w", "session: broker
// accept: %w".
Error ServeBroker(const Context& ctx, const std::string& socket_path, Duration idle,
                  TunnelFactory factory, log::Logger logger = log::Logger(),
                  Duration request_timeout = kBrokerRequestTimeout,
                  clock::Clock* clock = nullptr);

}  // namespace cobble::session

#endif  // COBBLE_CLI_SDK_HERE_SESSION_BROKER_SERVER_H_
