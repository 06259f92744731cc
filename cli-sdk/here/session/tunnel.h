// The tunnel abstraction: how a session reaches ports on a there without caring whether the
// tunnel lives in this process or in the tunnel broker.
//
// Thread-safety: implementations allow DialTCPPort, ProbePath and Close from several threads at
// once. A tunnel is not used again after Close; its owner drops its reference then.
#ifndef COBBLE_CLI_SDK_HERE_SESSION_TUNNEL_H_
#define COBBLE_CLI_SDK_HERE_SESSION_TUNNEL_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/conn.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "cli-sdk/here/session/endpoint.h"
#include "contracts/lib/secret/secret.h"

namespace cobble::session {

class Tunnel {
 public:
  virtual ~Tunnel() = default;
  // Stops the tunnel; connections it made end with it.
  virtual Error Close() = 0;
  // A full-duplex stream to TCP `port` on the there. Blocks until connected or until `ctx`
  // ends (its ErrCanceled or ErrDeadlineExceeded is then in the error chain). The first dial
  // may also bring the tunnel up.
  virtual Result<ConnPtr> DialTCPPort(const Context& ctx, uint16_t port) = 0;
};
using TunnelPtr = std::shared_ptr<Tunnel>;

// Makes a tunnel to the endpoint's there for the device whose node private key text is given
// (possibly empty: the tunnel then uses a fresh key of its own). Checks the endpoint first and
// returns its error unchanged. Does no network I/O: tunnels come up on first use.
using TunnelFactory =
    std::function<Result<TunnelPtr>(const Endpoint& endpoint, const secret::Value& node_key)>;

// The texts of PathProbe::Path.
inline constexpr char kPathDirect[] = "direct";
inline constexpr char kPathRelayed[] = "relayed";
inline constexpr char kPathUnknown[] = "unknown";

// How a tunnel reaches its there.
struct PathProbe {
  std::string Path = kPathUnknown;  // kPathDirect, kPathRelayed or kPathUnknown
  Duration Latency{0};              // 0 when no latency is available
};

// Offered by tunnels that can tell their path; found with AsPathProber.
class PathProber {
 public:
  virtual ~PathProber() = default;
  // Blocks until the there answers or `ctx` ends. On failure the path counts as unknown with
  // latency 0 (what a default PathProbe holds).
  virtual Result<PathProbe> ProbePath(const Context& ctx) = 0;
};

// The tunnel's PathProber side, or null when it offers none. The pointer lives as long as the
// tunnel does.
inline PathProber* AsPathProber(Tunnel* tunnel) { return dynamic_cast<PathProber*>(tunnel); }

}  // namespace cobble::session

#endif  // COBBLE_CLI_SDK_HERE_SESSION_TUNNEL_H_
