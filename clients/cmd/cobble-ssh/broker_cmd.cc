#include "clients/cmd/cobble-ssh/broker_cmd.h"

#include "base/flags.h"
#include "base/time.h"

namespace cobble::cobblessh {

// The broker's default idle time, also used for an "--idle" of zero or less.
constexpr Duration kDefaultIdle = 30 * kSecond;

Error runBroker(const Context& ctx, const std::vector<std::string>& args) {
  FlagSet flags("tunnel-broker");
  std::string* socket = flags.String("socket", "", "the broker's Unix socket");
  Duration* idle =
      flags.DurationFlag("idle", kDefaultIdle, "exit after this long with no connection");
  RETURN_IF_ERROR(flags.Parse(args));
  if (socket->empty()) return Error::New("--socket is required");
  if (*idle <= Duration::zero()) *idle = kDefaultIdle;
  (void)ctx;
  // NOT YET BUILT: serving the socket (an info-level logger to standard error, ServeBroker
  // with the in-process tunnel factory, and success when another broker already serves the
  // socket) comes with the broker server.
  return Error::New("tunnel-broker: not available in this build");
}

}  // namespace cobble::cobblessh
