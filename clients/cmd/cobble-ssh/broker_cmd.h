// The tunnel-broker subcommand: `cobble-ssh tunnel-broker --socket <path> [--idle <duration>]`,
// a tunnel broker in the foreground of its own process.
//
// Thread-safety: called once, from the main flow.
#ifndef COBBLE_CLIENTS_CMD_COBBLE_SSH_BROKER_CMD_H_
#define COBBLE_CLIENTS_CMD_COBBLE_SSH_BROKER_CMD_H_

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cli-sdk/here/session/tunnel.h"

namespace cobble::cobblessh {

// Runs the subcommand with the arguments after "tunnel-broker". Blocks until the broker ends:
// idle, a stop request, or the end of `ctx` (a signal). Returns the flag parser's error
// (after its usage listing on standard error), "--socket is required", or the broker's error;
// success when the broker ended normally.
// Logs at info level and above to standard error. Another broker already serving the socket
// is success, with nothing printed.
Error runBroker(const Context& ctx, const std::vector<std::string>& args);

// The factory of the broker's tunnels, which are always made in this process.
session::TunnelFactory InProcessFactory();

}  // namespace cobble::cobblessh

#endif  // COBBLE_CLIENTS_CMD_COBBLE_SSH_BROKER_CMD_H_
