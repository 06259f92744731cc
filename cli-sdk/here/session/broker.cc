#include "cli-sdk/here/session/broker.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <utility>

#include "base/format.h"
#include "cli-sdk/here/session/peer_tunnel.h"

namespace cobble::session {

namespace {

// "0775" for the permission bits of `mode`.
std::string ModeText(mode_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

// A deadline long past: a blocked read or write on a connection given it returns at once.
// (MonoTime{} itself means "no deadline".)
constexpr MonoTime kLongPast = MonoTime{} + kNanosecond;

// A connection to the broker at `path` that is safe to hand the node key to: the socket's
// directory (see checkSocketDir) is this user's own, and the process listening on the socket
// runs as this user.
Result<ConnPtr> dialOwnBroker(const Context& ctx, const std::string& path) {
  RETURN_IF_ERROR(checkSocketDir(path));
  ASSIGN_OR_RETURN(ConnPtr conn, DialUnix(ctx, path));
  if (Error err = checkPeerIsThisUser(*conn, "the tunnel broker socket " + path)) {
    conn->Close().Ignore();
    return err;
  }
  return conn;
}

// A connection to the broker, starting one once when none answers. The context bounds the
// connects; there is no other limit.
Result<ConnPtr> reachBroker(const Broker& broker, const Context& ctx, const std::string& path) {
  Result<ConnPtr> conn = dialOwnBroker(ctx, path);
  if (conn.ok() || !broker.Start || Is(conn.err(), ErrBrokerNotOwn)) return conn;
  if (Error err = broker.Start(path)) return Errorf("session: start the tunnel broker: %w", err);
  return dialOwnBroker(ctx, path);
}

// Writes the request and reads and decodes the answer, on the connection's deadlines.
Error exchange(Conn& conn, const brokerRequest& request, brokerResponse* response) {
  RETURN_IF_ERROR(writeJSONLine(conn, request));
  ASSIGN_OR_RETURN(std::string line, readLine(conn));
  return json::Unmarshal(line, *response);
}

struct roundTripResult {
  ConnPtr conn;
  brokerResponse response;
};

// One request and its answer. On success the connection is open, without deadlines, and
// belongs to the caller; on every failure it is closed.
Result<roundTripResult> roundTrip(const Broker& broker, const Context& ctx, const std::string& path,
                                  const brokerRequest& request) {
  ASSIGN_OR_RETURN(ConnPtr conn, reachBroker(broker, ctx, path));
  const Duration limit =
      broker.ExchangeTimeout > Duration::zero() ? broker.ExchangeTimeout : kBrokerExchangeTimeout;
  conn->SetDeadline(ctx.Deadline().value_or(MonoTime::clock::now() + limit)).Ignore();

  // The end of the context must not wait for the connection's deadline.
  std::atomic<bool> fired{false};
  DoneRegistration reg = ctx.OnDone([&fired, conn] {
    fired = true;
    conn->SetDeadline(kLongPast).Ignore();
  });
  brokerResponse response;
  Error err = exchange(*conn, request, &response);
  reg.Stop();
  if (fired || ctx.Done()) {
    err = Join(ctx.Err(), err);
  } else if (err) {
    std::optional<MonoTime> deadline = ctx.Deadline();
    if (deadline && MonoTime::clock::now() >= *deadline) err = Join(ErrDeadlineExceeded, err);
  }
  if (err) {
    conn->Close().Ignore();
    return Errorf("session: tunnel broker: %w", err);
  }
  if (!response.Error.empty()) {
    conn->Close().Ignore();
    return Error::New(response.Error);
  }
  conn->SetDeadline(MonoTime{}).Ignore();
  return roundTripResult{std::move(conn), std::move(response)};
}

}  // namespace

Error checkSocketDir(const std::string& socket_path) {
  std::string dir = std::filesystem::path(socket_path).parent_path().string();
  if (dir.empty()) dir = ".";
  // stat follows a symbolic link: what is checked is the directory the socket is reached in.
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return Error();  // nothing listens there yet
    return Errorf("session: tunnel broker socket directory: %w", PathError::From("stat", dir, errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    return Errorf("session: tunnel broker socket directory %s is not a directory: %w", dir,
                  ErrBrokerNotOwn);
  }
  if (st.st_uid != ::geteuid()) {
    return Errorf("session: tunnel broker socket directory %s belongs to uid %d, not to this "
                  "user: %w",
                  dir, static_cast<int>(st.st_uid), ErrBrokerNotOwn);
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Errorf("session: tunnel broker socket directory %s is writable by others (mode %s): "
                  "%w",
                  dir, ModeText(st.st_mode), ErrBrokerNotOwn);
  }
  return Error();
}

Error checkPeerIsThisUser(Conn& conn, const std::string& what) {
  Result<uid_t> peer = PeerUID(conn);
  if (!peer.ok()) return Errorf("session: %s: peer credentials: %w", what, peer.err());
  if (*peer != ::geteuid()) {
    return Errorf("session: %s is served by uid %d, not by this user: %w", what,
                  static_cast<int>(*peer), ErrBrokerNotOwn);
  }
  return Error();
}

Result<uid_t> PeerUID(Conn& conn) {
  const int fd = conn.Fd();
  if (fd < 0) return ErrClosed;
#if defined(__linux__)
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return SysError::From(errno);
  return cred.uid;
#else
  uid_t uid;
  gid_t gid;
  if (::getpeereid(fd, &uid, &gid) != 0) return SysError::From(errno);
  return uid;
#endif
}

Result<std::string> readLine(Conn& conn) {
  std::string line;
  char buf[1024];
  for (;;) {
    // Never past the newline, and never more than one byte beyond the longest line allowed.
    const size_t room = std::min(sizeof(buf), kMaxBrokerLine + 1 - line.size());
    ASSIGN_OR_RETURN(size_t n, conn.ReadThrough(buf, room, '\n'));
    if (n == 0) return ErrBrokerLineEOF;
    for (size_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') return line;
      if (line.size() == kMaxBrokerLine) return ErrBrokerLineTooLong;
      line += buf[i];
    }
  }
}

// Without a factory of its own, a tunnel is built in this process.
TunnelFactory defaultTunnelFactory() { return PeerTunnel; }

Result<TunnelPtr> Broker::Factory(const Endpoint& endpoint, const secret::Value& node_key) const {
  RETURN_IF_ERROR(Check ? Check(endpoint) : CheckEndpoint(endpoint));
  const TunnelFactory& fallback = Fallback ? Fallback : defaultTunnelFactory();
  if (node_key.IsZero() || !Socket) return fallback(endpoint, node_key);
  ASSIGN_OR_RETURN(NodeKey key, ParseNodeKey(node_key));
  std::string path = Socket(key.Public);
  if (path.empty()) return fallback(endpoint, node_key);
  brokerRequest request{.Address = endpoint.Address.Reveal(),
                        .ThereNodeKey = endpoint.ThereNodeKey,
                        .NodeKey = node_key.Reveal()};
  return TunnelPtr(std::make_shared<brokerTunnel>(*this, std::move(path), std::move(request)));
}

TunnelFactory Broker::AsFactory() const {
  return [broker = *this](const Endpoint& endpoint, const secret::Value& node_key) {
    return broker.Factory(endpoint, node_key);
  };
}

brokerTunnel::brokerTunnel(Broker broker, std::string socket_path, brokerRequest request_template)
    : broker_(std::move(broker)),
      socket_path_(std::move(socket_path)),
      template_(std::move(request_template)) {}

Result<ConnPtr> brokerTunnel::DialTCPPort(const Context& ctx, uint16_t port) {
  brokerRequest request = template_;
  request.Op = "dial";
  request.Port = port;
  ASSIGN_OR_RETURN(roundTripResult result, roundTrip(broker_, ctx, socket_path_, request));
  return std::move(result.conn);
}

Result<PathProbe> brokerTunnel::ProbePath(const Context& ctx) {
  brokerRequest request = template_;
  request.Op = "path";
  ASSIGN_OR_RETURN(roundTripResult result, roundTrip(broker_, ctx, socket_path_, request));
  result.conn->Close().Ignore();
  PathProbe probe;
  if (result.response.Path.empty()) return probe;
  probe.Path = result.response.Path;
  probe.Latency = Duration(result.response.Latency);
  return probe;
}

Error StopBroker(const Context& ctx, const std::string& socket_path) {
  Result<ConnPtr> conn = DialUnix(ctx, socket_path);
  if (!conn.ok()) return Error();  // no broker runs there
  if (std::optional<MonoTime> deadline = ctx.Deadline()) (*conn)->SetDeadline(*deadline).Ignore();
  if (Error err = writeJSONLine(**conn, brokerRequest{.Op = "stop"})) {
    (*conn)->Close().Ignore();
    return err;
  }
  Result<std::string> answer = readLine(**conn);
  (*conn)->Close().Ignore();
  return answer.err();
}

}  // namespace cobble::session
