#include "platform-components/peertunnel/client.h"

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "base/format.h"
#include "platform-components/peertunnel/stream.h"

namespace cobble::peertunnel {
namespace {

// Connects made for one Dial while each is aborted as below.
constexpr int kDialTries = 4;

}  // namespace

std::vector<RelayTarget> RelayTargets(const tunneladdr::Address& address,
                                      const std::string& ca_file) {
  std::vector<RelayTarget> out;
  for (const tunneladdr::RelayRegion& region : address.regions) {
    for (const tunneladdr::RelayNode& node : region.nodes) {
      RelayTarget t;
      t.host = !node.host.empty() ? node.host : !node.ipv4.empty() ? node.ipv4 : node.ipv6;
      if (t.host.empty()) continue;  // nothing to reach it by
      t.port = node.relay_port != 0 ? static_cast<uint16_t>(node.relay_port) : 443;
      t.region = node.region != 0 ? node.region : region.id;
      t.ca_file = ca_file;
      out.push_back(std::move(t));
    }
  }
  return out;
}

Client::Client(Config cfg, tunneladdr::Address address, tunneladdr::Key private_key,
               tunneladdr::Key public_key)
    : cfg_(std::move(cfg)),
      address_(std::move(address)),
      private_key_(private_key),
      public_key_(public_key) {}

Result<std::shared_ptr<Client>> Client::Make(Config cfg) {
  ASSIGN_OR_RETURN(tunneladdr::Address address, tunneladdr::Parse(cfg.address));
  tunneladdr::Key private_key;
  if (cfg.node_key) {
    private_key = *cfg.node_key;
  } else {
    ASSIGN_OR_RETURN(private_key, tunneladdr::NewPrivateKey());
  }
  ASSIGN_OR_RETURN(tunneladdr::Key public_key, tunneladdr::PublicKeyOf(private_key));
  return std::shared_ptr<Client>(
      new Client(std::move(cfg), std::move(address), private_key, public_key));
}

Client::~Client() { Close().Ignore(); }

Result<std::shared_ptr<Link>> Client::Started() {
  MutexLock lock(mu_);
  if (closed_) return Errorf("peertunnel: client: %w", ErrClosed);
  if (link_) return link_;
  std::vector<RelayTarget> relays = RelayTargets(address_, cfg_.relay_ca_file);
  if (address_.endpoints.empty() && relays.empty()) return ErrNoDirectPath;
  LinkConfig lc;
  lc.private_key = private_key_;
  lc.peer_public_key = address_.server_key;
  lc.preshared_key = address_.preshared_key;
  lc.endpoints = address_.endpoints;
  lc.relays = std::move(relays);
  lc.direct_retry = cfg_.direct_retry;
  lc.timers = cfg_.timers;
  lc.log = cfg_.log;
  Result<std::unique_ptr<Link>> link = Link::Start(std::move(lc));
  if (!link.ok()) return Errorf("peertunnel: start: %w", link.err());
  link_ = std::move(*link);
  if (cfg_.log) cfg_.log("peertunnel: tunnel started");
  return link_;
}

void Client::Track(const ConnPtr& conn) {
  MutexLock lock(mu_);
  std::erase_if(streams_, [](const std::weak_ptr<Conn>& w) { return w.expired(); });
  streams_.push_back(conn);
}

Result<ConnPtr> Client::Dial(const Context& ctx, uint16_t port) {
  ASSIGN_OR_RETURN(std::shared_ptr<Link> link, Started());
  if (Error err = link->WaitUp(ctx); !err.ok()) {
    return Errorf("peertunnel: dial port %d: %w: %w", port, ErrTunnelNotUp, err);
  }
  Result<ConnPtr> conn = DialStream(ctx, link->local_address(), link->remote_address(), port);
  // The stack of a new process draws its first local port at random, and its initial sequence
  // numbers restart from the same small value, so a dial may reuse the ports of an earlier
  // process's connection that the there still holds in TIME_WAIT. Such a there answers the SYN
  // with a bare acknowledgement and ignores the reset sent back, lwIP spends its SYN retries on
  // those answers within a few round trips and aborts the connect (ECONNABORTED). The next
  // connect takes the next local port, which that connection does not hold. An abort because
  // the tunnel was closed meanwhile is not tried again.
  for (int tries = 1; tries < kDialTries && !conn.ok() && IsErrno(conn.err(), ECONNABORTED) &&
                      !ctx.Done() && !closed();
       ++tries) {
    if (cfg_.log) cfg_.log(Sprintf("peertunnel: dial port %d aborted; dialing again", port));
    conn = DialStream(ctx, link->local_address(), link->remote_address(), port);
  }
  if (!conn.ok()) {
    if (closed()) return Errorf("peertunnel: client: %w", ErrClosed);
    return Errorf("peertunnel: %w", conn.err());
  }
  Track(*conn);
  // A Close that ran during the dial did not see this stream.
  if (closed()) {
    (*conn)->Close().Ignore();
    return Errorf("peertunnel: client: %w", ErrClosed);
  }
  return conn;
}

bool Client::closed() {
  MutexLock lock(mu_);
  return closed_;
}

Result<PingResult> Client::Ping(const Context& ctx) {
  ASSIGN_OR_RETURN(std::shared_ptr<Link> link, Started());
  if (Error err = link->WaitUp(ctx); !err.ok()) {
    return Errorf("peertunnel: ping: %w: %w", ErrTunnelNotUp, err);
  }
  Result<Duration> rtt = link->Echo(ctx);
  if (!rtt.ok()) return Errorf("peertunnel: ping: %w", rtt.err());
  PingResult out;
  out.latency_seconds = std::chrono::duration<double>(*rtt).count();
  if (link->relayed()) {
    const RelayTarget r = link->relay();
    out.peer_relay = r.Text();
    out.relay_region = r.region;
  } else {
    out.endpoint = link->endpoint();
  }
  return out;
}

Error Client::Close() {
  std::shared_ptr<Link> link;
  std::vector<std::weak_ptr<Conn>> streams;
  {
    MutexLock lock(mu_);
    if (closed_) return Error();
    closed_ = true;
    link = std::move(link_);
    streams.swap(streams_);
  }
  for (const auto& w : streams) {
    if (ConnPtr c = w.lock()) c->Close().Ignore();
  }
  if (link) link->Close();
  return Error();
}

}  // namespace cobble::peertunnel
