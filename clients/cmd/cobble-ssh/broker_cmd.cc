#include "clients/cmd/cobble-ssh/broker_cmd.h"

#include <malloc.h>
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

// glibc gives every thread that allocates a heap (an arena) of its own, up to eight per core. The
// broker's stream buffers cross threads: lwIP's send segments are allocated by the thread that
// writes a stream and freed by the tunnel worker that reads their acknowledgement, received
// packets the other way round. Memory freed into an arena that its allocating thread no longer
// uses stays there: with ten busy tunnels the broker held 46 MiB of free heap beside 29 MiB in
// use at its peak, 59 to 73 MiB resident in all. Four arenas held it to 45 to 55 MiB. The price
// is lock waits on the allocations each packet makes: ten streams at once over loopback, where
// they are bound by the CPU, moved about a quarter less in all (one arena: half). A stream on a
// real path waits for the network far longer. Best effort: other C libraries keep theirs.
constexpr int kMallocArenas = 4;

void LimitMallocArenas() {
#ifdef M_ARENA_MAX
  ::mallopt(M_ARENA_MAX, kMallocArenas);
#endif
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
  LimitMallocArenas();
  Error err = session::ServeBroker(ctx, *socket, *idle, InProcessFactory(),
                                   log::Logger::Text(2, log::Level::kInfo));
  if (Is(err, session::ErrBrokerRunning)) return Error();
  return err;
}

}  // namespace cobble::cobblessh
