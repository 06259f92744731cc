#include "clients/cmd/cobble-ssh/broker_cmd.h"

#include <sys/resource.h>

#include "base/flags.h"
#include "base/log.h"
#include "base/time.h"
#include "cli-sdk/here/session/broker_server.h"
#include "cli-sdk/here/session/peer_tunnel.h"

namespace cobble::cobblessh {

// The broker's default idle time, also used for an "--idle" of zero or less.
constexpr Duration kDefaultIdle = 30 * kSecond;

// The broker keeps its tunnels in its own process.
session::TunnelFactory InProcessFactory() { return session::PeerTunnel; }

// Every client of the broker holds a socket and a wake descriptor in it, and every splice and
// tunnel more; the soft limit a shell hands down (often 1024) would cap the broker long before
// the system does, so it is raised to the hard limit. Best effort: a refusal keeps the old one.
void RaiseOpenFileLimit() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

Error runBroker(const Context& ctx, const std::vector<std::string>& args) {
  FlagSet flags("tunnel-broker");
  std::string* socket = flags.String("socket", "", "the broker's Unix socket");
  Duration* idle =
      flags.DurationFlag("idle", kDefaultIdle, "exit after this long with no connection");
  RETURN_IF_ERROR(flags.Parse(args));
  if (socket->empty()) return Error::New("--socket is required");
  if (*idle <= Duration::zero()) *idle = kDefaultIdle;
  RaiseOpenFileLimit();
  Error err = session::ServeBroker(ctx, *socket, *idle, InProcessFactory(),
                                   log::Logger::Text(2, log::Level::kInfo));
  if (Is(err, session::ErrBrokerRunning)) return Error();
  return err;
}

}  // namespace cobble::cobblessh
