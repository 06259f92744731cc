#include "cli-sdk/here/session/session.h"

#include <utility>

#include "base/format.h"
#include "cli-sdk/here/session/peer_tunnel.h"
#include "platform-components/peertunnel/stack.h"
#include "cli-sdk/internal/relaycert/admit.h"

namespace cobble::session {

namespace {

// A probe waits at most this long for the there's answer.
constexpr Duration kProbeTimeout = 5 * kSecond;

Config withDefaults(Config cfg) {
  if (!cfg.Factory) cfg.Factory = PeerTunnel;
  if (cfg.Clock == nullptr) cfg.Clock = &clock::RealClock();
  if (!cfg.ThereAdmit) cfg.ThereAdmit = callThereAdmit;
  return cfg;
}

// The new tunnel could not start while another one of this process goes to the same there from
// the same node key. The chain may have become text on its way through the admission client.
bool routeInUse(const Error& err) {
  return Is(err, peertunnel::ErrRouteInUse) ||
         err.Text().find(peertunnel::ErrRouteInUse.Text()) != std::string::npos;
}

// The error a caller sees: the one inside a final mark, else the error itself.
Error unmarked(const Error& err) {
  if (const auto* mark = As<connectErr>(err)) return mark->err;
  return err;
}

}  // namespace

Error markFinal(const Error& err) {
  if (As<connectErr>(err) != nullptr) return err;
  return Error::Make<connectErr>(err);
}

std::shared_ptr<Session> Session::New(Config cfg) {
  return std::shared_ptr<Session>(new Session(std::move(cfg)));
}

Session::Session(Config c) : cfg(withDefaults(std::move(c))) {
  std::tie(life_, cancel_life_) = WithCancel(Context::Background());
}

Session::~Session() {
  Close().Ignore();
  std::thread keeper;
  {
    MutexLock l(mu);
    keeper = std::move(keep_);
  }
  // The task holds the session alive for the whole of a step, so a last owner dropped here is
  // never dropped while a step runs elsewhere: the task is at most waiting on the lifetime
  // context, which Close ended, and the join takes no lock of anyone's. When the last owner was
  // the task's own step, the task cannot wait for itself; it is let go and, touching only what it
  // owns, sees the lifetime context ended.
  if (keeper.joinable()) {
    if (keeper.get_id() == std::this_thread::get_id()) {
      keeper.detach();
    } else {
      keeper.join();
    }
  }
}

bool Session::Connected() {
  MutexLock l(mu);
  return tunnel != nullptr;
}

Result<ConnPtr> Session::DialThere(const Context& ctx, uint16_t port) {
  Result<ConnPtr> conn = Error::New("session: no attempt made");
  auto attempt = [&](const Context& actx) -> Error {
    Result<TunnelPtr> t = tunnelFor(actx, port, /*force=*/false);
    if (!t.ok()) return t.err();
    conn = (*t)->DialTCPPort(actx, port);
    if (conn.ok()) return Error();
    cfg.Logger.Warn("tunnel dial failed; reconnecting",
                    {{"there", cfg.There}, {"port", port}, {"err", conn.err()}});
    drop(*t);
    return conn.err();
  };
  auto retryable = [](const Error& err) {
    return As<connectErr>(err) == nullptr && !Is(err, ErrClosed);
  };
  Error err = backoff::Retry(ctx, *cfg.Clock, backoff::DefaultPolicy, cfg.Rand, retryable, attempt);
  if (err) return unmarked(err);
  return conn;
}

Error Session::Connect(const Context& ctx, uint16_t port) {
  Result<TunnelPtr> t = tunnelFor(ctx, port, /*force=*/true);
  return t.ok() ? Error() : unmarked(t.err());
}

Result<TunnelPtr> Session::tunnelFor(const Context& ctx, uint16_t port, bool force) {
  {
    MutexLock l(mu);
    if (closed) return ErrClosed;
    if (!force && tunnel != nullptr && Covers(ep.Services, port)) return tunnel;
  }
  if (!cfg.Connector) return markFinal(Error::New("session: no connector"));
  Result<Endpoint> fresh = cfg.Connector->Connect(ctx, cfg.There, ServiceFor(port));
  if (!fresh.ok()) return markFinal(fresh.err());
  const bool covers = Covers(fresh->Services, port);
  const Error not_allowed = Errorf("%w: port %d on there %q", ErrPortNotAllowed, port, cfg.There);
  {
    MutexLock l(mu);
    if (tunnel != nullptr && secret::Equal(fresh->Address, ep.Address)) {
      // Same tunnel address: the held tunnel serves; only the services may have changed.
      ep = *fresh;
      if (covers) return tunnel;
      return markFinal(not_allowed);
    }
  }
  Result<TunnelPtr> made = startTunnel(ctx, *fresh, covers, not_allowed);
  if (made.ok() || As<connectErr>(made.err()) != nullptr || Is(made.err(), ErrClosed)) return made;
  // The endpoint's tunnel did not reach the there. A cached endpoint may be out of date (the
  // there moved); the one the connector finds afresh is tried once, in this same attempt.
  Result<Endpoint> again = cfg.Connector->Recheck(ctx, cfg.There, ServiceFor(port), *fresh);
  if (!again.ok() || secret::Equal(again->Address, fresh->Address)) return made;
  cfg.Logger.Info("tunnel address changed; trying the new one",
                  {{"there", cfg.There}, {"conn_id", again->ConnectionID}});
  return startTunnel(ctx, *again, Covers(again->Services, port), not_allowed);
}

Result<TunnelPtr> Session::startTunnel(const Context& ctx, const Endpoint& fresh, bool covers,
                                       const Error& not_allowed) {
  if (Error err = admit(ctx, fresh)) return markFinal(err);
  Result<TunnelPtr> made = cfg.Factory(fresh, cfg.NodeKey);
  if (!made.ok()) {
    return markFinal(covers ? Errorf("session: start tunnel: %w", made.err()) : not_allowed);
  }
  TunnelPtr t = *made;
  Error err = admitThere(cfg, ctx, t);
  if (err && routeInUse(err) && closeHeldTunnel()) {
    // The held tunnel goes to the same there from the same node key, which the peer tunnel
    // component carries only once: the there moved, and the old address cannot serve anyway.
    err = admitThere(cfg, ctx, t);
  }
  if (err) {
    t->Close().Ignore();
    if (Is(err, ErrThereRefused) || As<connectErr>(err) != nullptr) return markFinal(err);
    return err;
  }
  return holdTunnel(fresh, std::move(t), covers, not_allowed);
}

Result<TunnelPtr> Session::holdTunnel(const Endpoint& fresh, TunnelPtr t, bool covers,
                                      const Error& not_allowed) {
  MutexLock l(mu);
  if (closed) {
    t->Close().Ignore();
    return ErrClosed;
  }
  if (tunnel != nullptr && secret::Equal(ep.Address, fresh.Address)) {
    // Another caller put a tunnel to the same address in place while this one was being
    // admitted. Replacing it would cut the connections already made through it, so that one
    // serves and the new one goes.
    t->Close().Ignore();
    ep = fresh;
    if (covers) return tunnel;
    return markFinal(not_allowed);
  }
  if (tunnel != nullptr) tunnel->Close().Ignore();
  ep = fresh;
  tunnel = t;
  cfg.Logger.Info("tunnel started", {{"there", cfg.There}, {"conn_id", fresh.ConnectionID}});
  startKeepLocked();
  if (covers) return t;
  return markFinal(not_allowed);
}

Error Session::admit(const Context& ctx, const Endpoint& e) {
  if (!cfg.Admitter) return Error();
  ASSIGN_OR_RETURN(std::vector<relaycert::Relay> relays, RelaysOf(e));
  if (relays.empty()) return Error();
  Error err = cfg.Admitter->Admit(ctx, relays);
  if (err) cfg.Logger.Error("relay admission failed", {{"there", cfg.There}, {"err", err}});
  return err;
}

bool Session::closeHeldTunnel() {
  MutexLock l(mu);
  if (tunnel == nullptr) return false;
  tunnel->Close().Ignore();
  tunnel = nullptr;
  return true;
}

void Session::drop(const TunnelPtr& t) {
  MutexLock l(mu);
  if (tunnel != nullptr && tunnel == t) {
    tunnel->Close().Ignore();
    tunnel = nullptr;
  }
}

void Session::Disconnect() {
  MutexLock l(mu);
  if (tunnel == nullptr) return;
  tunnel->Close().Ignore();
  tunnel = nullptr;
}

// Close does not wait for the keep-admitted task. It is reached from inside locks that the
// task's step may be waiting for: a revocation found during a token refresh (the registry
// client's refresh lock) or a relay certificate renewal (the manager's renewal lock) wipes the
// account, which closes all its sessions, and another session's step may be queued on that very
// lock. The cancelled lifetime context ends the task after its current step; the task is joined
// when the session is destroyed (see ~Session).
Error Session::Close() {
  cancel_life_();
  Error err;
  MutexLock l(mu);
  closed = true;
  if (tunnel != nullptr) {
    err = tunnel->Close();
    tunnel = nullptr;
  }
  return err;
}

Result<PathProbe> Session::ProbePath(const Context& ctx) {
  TunnelPtr t;
  {
    MutexLock l(mu);
    t = tunnel;
  }
  PathProber* prober = t ? AsPathProber(t.get()) : nullptr;
  if (prober == nullptr) return PathProbe{};
  auto timed = WithTimeout(ctx, kProbeTimeout);
  Result<PathProbe> probe = prober->ProbePath(timed.first);
  timed.second();
  return probe;
}

void Session::startKeepLocked() {
  if (keep_started_ || (!cfg.Admitter && !cfg.Certs)) return;
  keep_started_ = true;
  // The task owns copies of what its loop touches; it reaches the session only inside a step,
  // holding it alive for that step.
  std::weak_ptr<Session> weak = weak_from_this();
  keep_ = std::thread([weak, life = life_, clock = cfg.Clock,
                       logger = cfg.Logger.With({{"there", cfg.There}})] {
    relaycert::Keep(
        life, clock, logger,
        [weak](const Context& ctx) {
          std::shared_ptr<Session> self = weak.lock();
          if (self == nullptr) return Error();
          return self->keepStep(ctx);
        },
        nullptr, nullptr)
        .Ignore();
  });
}

Error Session::keepStep(const Context& ctx) {
  Endpoint e;
  TunnelPtr t;
  {
    MutexLock l(mu);
    e = ep;
    t = tunnel;
  }
  if (t == nullptr) return Error();
  RETURN_IF_ERROR(admit(ctx, e));
  return admitThere(cfg, ctx, t);
}

}  // namespace cobble::session
