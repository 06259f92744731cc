// The tunnel broker protocol and its client. Tunnels live in a per-user background process, the
// tunnel broker, and a run asks it for connections over a Unix-domain socket: one request per
// connection, each message one compact JSON object and a newline.
//
//   {"op":"dial","address":...,"there_node_key":...,"node_key":...,"port":22}  -> {}
//       and the same connection then carries the TCP stream to that port, both ways;
//   {"op":"path","address":...,"there_node_key":...,"node_key":...}
//       -> {"path":"direct","latency":1234567} ("unknown" when the broker has no such tunnel);
//   {"op":"stop"}  -> {} and the broker shuts down.
//
// A failure is answered with {"error":"<message>"} and the connection is closed.
//
// Thread-safety: Broker and brokerTunnel are read-only once made; any number of exchanges may
// run at once from any threads, each on its own connection.
#ifndef COBBLE_CLI_SDK_HERE_SESSION_BROKER_H_
#define COBBLE_CLI_SDK_HERE_SESSION_BROKER_H_

#include <cstddef>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <tuple>

#include "base/conn.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "cli-sdk/here/session/endpoint.h"
#include "cli-sdk/here/session/tunnel.h"
#include "contracts/lib/secret/secret.h"

namespace cobble::session {

// The longest line content (newline excluded) either side accepts.
inline constexpr size_t kMaxBrokerLine = 65535;
// How long one exchange may take when the caller's context has no deadline of its own.
inline constexpr Duration kBrokerExchangeTimeout = 120 * kSecond;

inline const Error ErrBrokerLineTooLong = Error::New("session: broker line too long");
// The stream ended before a line's newline.
inline const Error ErrBrokerLineEOF = Error::New("session: broker line: unexpected end of stream");

// Hands out tunnels that live in the tunnel broker serving Socket(public node key).
//
//   session::Broker b{.Socket = ..., .Start = broker::Start(exe)};
//   TunnelFactory f = b.AsFactory();
struct Broker {
  // The broker socket for a public node key ("nodekey:" + hex); "" means no broker for it.
  // Required for any broker use: unset, every tunnel comes from Fallback.
  std::function<std::string(const std::string& public_key)> Socket{};
  // Optional. Starts a broker that will listen on the path and returns once it accepts
  // connections. Unset: a socket that cannot be reached is an error.
  std::function<Error(const std::string& socket_path)> Start{};
  // Run on every endpoint first; unset means CheckEndpoint.
  std::function<Error(const Endpoint& endpoint)> Check{};
  // Used when no broker applies (no node key, or no socket for it); unset means the in-process
  // tunnel.
  TunnelFactory Fallback{};
  // The limit of one exchange whose context has no deadline; zero means kBrokerExchangeTimeout.
  Duration ExchangeTimeout{0};

  // A TunnelFactory. Runs Check first and returns its error unchanged. With an empty key or
  // no Socket, or when Socket gives "", returns Fallback's result. Otherwise fails with
  // ParseNodeKey's error for a bad key, or returns a tunnel handle of the broker: nothing is
  // contacted here.
  Result<TunnelPtr> Factory(const Endpoint& endpoint, const secret::Value& node_key) const;
  // Factory bound to a copy of this Broker.
  TunnelFactory AsFactory() const;
};

// Asks the broker at `socket_path` to shut down. Success when nothing listens there. Uses the
// context's deadline, if any, for the whole exchange. Returns the write error, or the error
// reading the answer (whose content is ignored).
Error StopBroker(const Context& ctx, const std::string& socket_path);

// --- The wire records and framing, shared by the client and the server. ---

// One request. Address and NodeKey are credentials: never logged or put into an error.
struct brokerRequest {
  std::string Op{};  // "dial", "path" or "stop"
  std::string Address{};
  std::string ThereNodeKey{};
  std::string NodeKey{};
  uint16_t Port = 0;
};
constexpr auto JSONFields(const brokerRequest*) {
  return std::make_tuple(
      json::Field("op", &brokerRequest::Op),
      json::Field("address", &brokerRequest::Address, json::kOmitEmpty),
      json::Field("there_node_key", &brokerRequest::ThereNodeKey, json::kOmitEmpty),
      json::Field("node_key", &brokerRequest::NodeKey, json::kOmitEmpty),
      json::Field("port", &brokerRequest::Port, json::kOmitEmpty));
}

struct brokerResponse {
  std::string Error{};  // the failure's message; empty on success
  std::string Path{};   // kPathDirect, kPathRelayed, kPathUnknown, or empty
  int64_t Latency = 0;  // nanoseconds
};
constexpr auto JSONFields(const brokerResponse*) {
  return std::make_tuple(json::Field("error", &brokerResponse::Error, json::kOmitEmpty),
                         json::Field("path", &brokerResponse::Path, json::kOmitEmpty),
                         json::Field("latency", &brokerResponse::Latency, json::kOmitEmpty));
}

// In the chain of every refusal to use a broker socket that is not this user's own.
inline const Error ErrBrokerNotOwn = Error::New("session: not this user's tunnel broker");

// Whether the directory of `socket_path` may hold this user's broker socket: it is a
// directory (a symbolic link is followed and the directory it leads to is checked) owned by
// the effective user and writable by nobody else, so that nobody else can have put a socket
// there. A missing directory passes (nothing can listen in it). Errors: "session: tunnel
// broker socket directory <dir> belongs to uid N, not to this user", "... is writable by
// others (mode 0777)", "... is not a directory", each with ErrBrokerNotOwn in the chain; the
// stat error otherwise.
Error checkSocketDir(const std::string& socket_path);

// Whether the process at the other end of the Unix socket connection runs as this process's
// effective user. `what` names the socket in the error: "session: <what> is served by uid N,
// not by this user" (ErrBrokerNotOwn in the chain), or the credentials lookup's error.
Error checkPeerIsThisUser(Conn& conn, const std::string& what);

// The user id of the process at the other end of a Unix socket connection (for a connection
// to a listening socket, of the process that listened).
Result<uid_t> PeerUID(Conn& conn);

// Reads one line a byte at a time, so that nothing after its newline is consumed, and returns
// it without the newline. Fails with ErrBrokerLineTooLong once more than kMaxBrokerLine bytes
// come without a newline, ErrBrokerLineEOF when the stream ends first, or the read error.
// Blocks on the connection's deadlines.
Result<std::string> readLine(Conn& conn);

// Writes `value` as compact JSON and a newline, in one write.
template <class T>
Error writeJSONLine(Conn& conn, const T& value) {
  std::string line = json::Marshal(value);
  line += '\n';
  return conn.Write(line.data(), line.size());
}

// A tunnel reached through the broker. Holds no connection: each operation opens its own, and
// Close does nothing, since the broker alone decides when its tunnel ends.
class brokerTunnel : public Tunnel, public PathProber {
 public:
  brokerTunnel(Broker broker, std::string socket_path, brokerRequest request_template);

  Error Close() override { return Error(); }
  // The "dial" exchange; the connection returned is the stream to the port. Blocks on `ctx`
  // (its error is in the chain when it ends first). Nothing is sent, and no broker started,
  // unless the socket's directory and the listening process are this user's (checkSocketDir,
  // checkPeerIsThisUser: ErrBrokerNotOwn). Errors: the launcher's, wrapped as
  // "session: start the tunnel broker: %w"; the connect error; "session: tunnel broker: %w"
  // for a failed exchange; the broker's own message, exactly, when it answers with one.
  Result<ConnPtr> DialTCPPort(const Context& ctx, uint16_t port) override;
  // The "path" exchange, with the errors of DialTCPPort. An answer without a path is
  // kPathUnknown with latency 0.
  Result<PathProbe> ProbePath(const Context& ctx) override;

  const std::string& socket_path() const { return socket_path_; }

 private:
  const Broker broker_;
  const std::string socket_path_;
  const brokerRequest template_;  // Op and Port empty
};

// The tunnel factory used where none is configured.
TunnelFactory defaultTunnelFactory();

}  // namespace cobble::session

#endif  // COBBLE_CLI_SDK_HERE_SESSION_BROKER_H_
