#include "cli-sdk/here/session/broker_server.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "base/conn.h"
#include "base/format.h"
#include "base/json.h"
#include "base/mutex.h"
#include "cli-sdk/here/platform/path.h"
#include "cli-sdk/here/session/broker.h"
#include "cli-sdk/here/session/endpoint.h"
#include "cli-sdk/here/session/peer_tunnel.h"

namespace cobble::session {

namespace {

// A request's connection has one deadline, request_timeout after it was accepted, for
// reading the request, the dial (which may bring the tunnel up first, and so take a while)
// and the answer. The dial ends this much before it, a tenth of the whole at most, so that
// the error line of a dial that ran out of time can still be written.
constexpr Duration kAnswerMargin = 5 * kSecond;
constexpr Duration kProbeTimeout = 4 * kSecond;
constexpr Duration kProbeSocketTimeout = 1 * kSecond;
// The reaper looks four times per idle period, but never more often than this.
constexpr Duration kMinReapPeriod = 10 * kMillisecond;
// A dial that waited this long (one handshake retry interval) without any handshake answer
// shows that the tunnel's address does not reach the there.
constexpr Duration kNoAnswerAfter = 5 * kSecond;

MonoTime Now() { return MonoTime::clock::now(); }

// An accept that fails for want of descriptors, buffers or memory, or on a connection the
// client gave up while it was queued, says nothing about the listener: the broker waits a
// little, from kMinAcceptBackoff doubling up to kMaxAcceptBackoff, and accepts again. The
// queued connections wait in the kernel meanwhile, and running splices go on.
constexpr Duration kMinAcceptBackoff = 5 * kMillisecond;
constexpr Duration kMaxAcceptBackoff = 1 * kSecond;

bool TemporaryAcceptError(const Error& err) {
  for (int e : {EMFILE, ENFILE, ENOBUFS, ENOMEM, ECONNABORTED}) {
    if (IsErrno(err, e)) return true;
  }
  return false;
}

// One cached tunnel. Its fields are guarded by the server's mu.
struct brokerEntry {
  TunnelPtr t;
  int active = 0;    // dials and splices running on it
  Time last;         // made, or its last dial or splice ended (on the server's clock)
  std::string pair;  // node key, '\0', there node key; empty when the request named no there
};
using EntryPtr = std::shared_ptr<brokerEntry>;

class brokerServer : public std::enable_shared_from_this<brokerServer> {
 public:
  brokerServer(const Context& parent, TunnelFactory inner, Duration idle, log::Logger log,
               Duration request_timeout, clock::Clock& clock, std::unique_ptr<Listener> ln)
      : inner_(std::move(inner)),
        idle_(idle),
        log_(std::move(log)),
        request_timeout_(request_timeout),
        clock_(clock),
        ln_(std::move(ln)),
        last_(clock.Now()) {
    std::tie(ctx_, cancel_) = WithCancel(parent);
  }

  // The accept loop; returns once the broker has stopped and every task it started has ended.
  Error serve();

 private:
  bool track(const ConnPtr& conn);
  void untrack(const ConnPtr& conn);
  void handlerDone();
  bool reap(Time now);
  void shutdown();
  void reaper();
  void startHandler(const ConnPtr& conn);
  Result<EntryPtr> entry(const std::string& key, const std::string& pair,
                         const std::function<Result<TunnelPtr>()>* make);
  void replaceOthersLocked(const std::string& key, const std::string& pair) REQUIRES(mu_);
  void drop(const std::string& key, const EntryPtr& e, bool even_in_use);
  void release(const EntryPtr& e);
  void handle(const ConnPtr& conn);
  void handleDial(const ConnPtr& conn, const brokerRequest& req, const std::string& key,
                  MonoTime deadline);
  void handlePath(const ConnPtr& conn, const std::string& key);
  void splice(const ConnPtr& a, const ConnPtr& b);

  // Constant after construction.
  Context ctx_;  // cancelled: the broker stops
  CancelFunc cancel_;
  const TunnelFactory inner_;
  const Duration idle_;
  const log::Logger log_;
  const Duration request_timeout_;
  clock::Clock& clock_;  // idle periods; request deadlines are real time
  const std::unique_ptr<Listener> ln_;

  // Tunnel factory calls and tunnel closes run with mu_ held; no other I/O does.
  Mutex mu_;
  CondVar handlers_done_;
  // node key, '\0', address. At most one entry per node key and there node key: the peer
  // tunnel component carries one tunnel per such pair in a process.
  std::map<std::string, EntryPtr> tunnels_ GUARDED_BY(mu_);
  std::set<ConnPtr> conns_ GUARDED_BY(mu_);
  Time last_ GUARDED_BY(mu_);  // a client connection was last accepted or ended (clock_)
  int handlers_ GUARDED_BY(mu_) = 0;
};

void answer(Conn& conn, const brokerResponse& response) {
  writeJSONLine(conn, response).Ignore();  // the client may be gone; the connection ends anyway
}

void answerError(Conn& conn, const Error& err) {
  answer(conn, brokerResponse{.Error = err.Text()});
}

Error brokerServer::serve() {
  log_.Info("tunnel broker serving", {{"idle", idle_}});
  std::thread reaper_task([this] { reaper(); });
  std::thread closer_task([this] {
    ctx_.Wait();
    ln_->Close().Ignore();  // ends the accept loop
  });
  Error result;
  Duration backoff = Duration::zero();
  for (;;) {
    Result<ConnPtr> conn = ln_->Accept();
    if (conn.ok()) {
      backoff = Duration::zero();
      if (track(*conn)) {
        startHandler(*conn);
      } else {
        (*conn)->Close().Ignore();
      }
      continue;
    }
    if (ctx_.Done()) break;
    if (Is(conn.err(), ErrDeadline)) continue;
    if (TemporaryAcceptError(conn.err())) {
      if (backoff == Duration::zero()) {
        log_.Warn("tunnel broker cannot accept for now: retrying", {{"err", conn.err()}});
      }
      backoff = std::clamp(backoff * 2, kMinAcceptBackoff, kMaxAcceptBackoff);
      ctx_.WaitFor(backoff);  // a stop closes the listener: the next accept sees it
      continue;
    }
    cancel_();
    result = Errorf("session: broker accept: %w", conn.err());
    break;
  }
  shutdown();
  {
    MutexLock lock(mu_);
    while (handlers_ > 0) handlers_done_.Wait(mu_);
  }
  reaper_task.join();
  closer_task.join();
  return result;
}

void brokerServer::startHandler(const ConnPtr& conn) {
  try {
    std::thread([self = shared_from_this(), conn] {
      self->handle(conn);
      self->handlerDone();
    }).detach();
  } catch (const std::system_error&) {
    untrack(conn);  // no thread to spare: the client sees its connection closed
    handlerDone();
  }
}

bool brokerServer::track(const ConnPtr& conn) {
  MutexLock lock(mu_);
  if (ctx_.Done()) return false;
  conns_.insert(conn);
  last_ = clock_.Now();
  ++handlers_;
  return true;
}

void brokerServer::untrack(const ConnPtr& conn) {
  conn->Close().Ignore();
  MutexLock lock(mu_);
  conns_.erase(conn);
  last_ = clock_.Now();
}

void brokerServer::handlerDone() {
  MutexLock lock(mu_);
  if (--handlers_ == 0) handlers_done_.SignalAll();
}

bool brokerServer::reap(Time now) {
  MutexLock lock(mu_);
  for (auto it = tunnels_.begin(); it != tunnels_.end();) {
    const EntryPtr& e = it->second;
    if (e->active == 0 && now.Sub(e->last) >= idle_) {
      e->t->Close().Ignore();
      it = tunnels_.erase(it);
      log_.Info("tunnel idle: closed");
    } else {
      ++it;
    }
  }
  return conns_.empty() && now.Sub(last_) >= idle_;
}

void brokerServer::shutdown() {
  MutexLock lock(mu_);
  for (auto& [key, e] : tunnels_) e->t->Close().Ignore();
  tunnels_.clear();
  // Each handler then fails its I/O and removes its connection itself.
  for (const ConnPtr& conn : conns_) conn->Close().Ignore();
}

void brokerServer::reaper() {
  const Duration period = std::max(idle_ / 4, kMinReapPeriod);
  // One timer per pass, armed once the pass is over.
  while (clock_.After(period)->Recv(ctx_).has_value()) {
    if (reap(clock_.Now())) {
      log_.Info("tunnel broker idle: exiting");
      cancel_();
      return;
    }
  }
}

// A dial (`make` given) marks the entry in use before the lock is released, so the reaper
// cannot close the tunnel between the lookup and the splice; the caller then ends that use
// with release or drop. Refuses once the broker is stopping: shutdown has closed the cache
// for good, and a tunnel made after it would never be closed.
Result<EntryPtr> brokerServer::entry(const std::string& key, const std::string& pair,
                                     const std::function<Result<TunnelPtr>()>* make) {
  MutexLock lock(mu_);
  auto it = tunnels_.find(key);
  EntryPtr e = it == tunnels_.end() ? nullptr : it->second;
  if (e == nullptr) {
    if (make == nullptr) return EntryPtr();
    if (ctx_.Done()) return ctx_.Err();
    ASSIGN_OR_RETURN(TunnelPtr t, (*make)());  // must not block: no I/O in the factory
    replaceOthersLocked(key, pair);
    e = std::make_shared<brokerEntry>(
        brokerEntry{.t = std::move(t), .active = 0, .last = clock_.Now(), .pair = pair});
    tunnels_[key] = e;
    log_.Info("tunnel started");
  }
  if (make != nullptr) ++e->active;
  return e;
}

// A new address for a there that already has a tunnel from the same node key: the there has
// moved (or the registry names other relays). The component holds one tunnel per node key and
// there, so the old one would lock the new one out for as long as it lives; it is closed now,
// and streams still running through it end. They could not outlive the move anyway.
void brokerServer::replaceOthersLocked(const std::string& key, const std::string& pair) {
  if (pair.empty()) return;
  for (auto it = tunnels_.begin(); it != tunnels_.end();) {
    if (it->first != key && it->second->pair == pair) {
      it->second->t->Close().Ignore();
      it = tunnels_.erase(it);
      log_.Info("tunnel replaced: the there has a new address");
    } else {
      ++it;
    }
  }
}

// Ends a failed dial's use of the entry and closes its tunnel, so that the next dial makes a
// fresh one: when nothing else uses it, or at once with `even_in_use` (a tunnel that does not
// reach the there; the dials still waiting on it end and their clients try again).
void brokerServer::drop(const std::string& key, const EntryPtr& e, bool even_in_use) {
  MutexLock lock(mu_);
  --e->active;
  auto it = tunnels_.find(key);
  if (it != tunnels_.end() && it->second == e && (e->active == 0 || even_in_use)) {
    e->t->Close().Ignore();
    tunnels_.erase(it);
  }
}

void brokerServer::release(const EntryPtr& e) {
  MutexLock lock(mu_);
  --e->active;
  e->last = clock_.Now();
}

void brokerServer::handle(const ConnPtr& conn) {
  const MonoTime deadline = Now() + request_timeout_;
  conn->SetDeadline(deadline).Ignore();
  // The socket file's mode keeps other users out; this holds even where that mode is not
  // enforced or was changed: the broker serves only its own user.
  if (Error err = checkPeerIsThisUser(*conn, "tunnel broker: a client")) {
    log_.Warn("tunnel broker refused a client", {{"err", err}});
    answerError(*conn, Error::New("session: tunnel broker: refused a client of another user"));
    untrack(conn);
    return;
  }
  Result<std::string> line = readLine(*conn);
  if (!line.ok()) {
    untrack(conn);  // unreadable, silent or oversized: dropped without an answer
    return;
  }
  brokerRequest req;
  if (json::Unmarshal(*line, req)) {
    answerError(*conn, Error::New("session: tunnel broker: bad request"));
  } else if (req.Op == "stop") {
    log_.Info("tunnel broker asked to stop");
    answer(*conn, brokerResponse{});
    cancel_();
  } else if (Result<NodeKey> key = ParseNodeKey(secret::Value(req.NodeKey)); !key.ok()) {
    answerError(*conn, key.err());
  } else {
    std::string cache_key = key->Public + '\0' + req.Address;
    if (req.Op == "dial") {
      handleDial(conn, req, key->Public, deadline);
    } else if (req.Op == "path") {
      handlePath(conn, cache_key);
    } else {
      answerError(*conn, Errorf("session: tunnel broker: unknown op %q", req.Op));
    }
  }
  untrack(conn);
}

// Cancels `cancel` when the client closes its end of `conn`, until `stop` ends. Only a full
// close counts (a hang-up or an error): bytes sent after the request line, and a half-close,
// belong to the stream the client is still waiting for, so the socket's readability is not
// watched at all.
void watchHangup(const ConnPtr& conn, const Context& stop, const CancelFunc& cancel,
                 std::atomic<bool>* hung_up) {
  const int stop_fd = stop.DoneFd();
  struct pollfd fds[2] = {{conn->Fd(), 0, 0}, {stop_fd, POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, 2, stop.PollTimeout(stop_fd, -1));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[1].revents != 0 || stop.Done()) return;
    if (fds[0].revents & (POLLHUP | POLLERR)) {
      hung_up->store(true);
      cancel();
      return;
    }
    if (fds[0].revents & POLLNVAL) return;
  }
}

// The dial of `port` on `t` until `deadline`, ended early when the client goes away: a client that gave up must
// not keep the tunnel in use (and safe from the reaper) for the whole broker-side limit.
Result<ConnPtr> dialForClient(const Context& parent, MonoTime deadline, const ConnPtr& conn,
                              Tunnel& t, uint16_t port, bool* hung_up) {
  auto [dial_ctx, cancel] = WithDeadline(parent, deadline);
  auto [watch_ctx, stop_watch] = WithCancel(Context());
  std::atomic<bool> gone{false};
  std::thread watcher;
  if (conn->Fd() >= 0) {
    try {
      watcher = std::thread(watchHangup, conn, watch_ctx, cancel, &gone);
    } catch (const std::system_error&) {
      // No thread to spare: the dial runs to its own limit.
    }
  }
  Result<ConnPtr> there = t.DialTCPPort(dial_ctx, port);
  stop_watch();
  if (watcher.joinable()) watcher.join();
  cancel();
  *hung_up = gone.load();
  return there;
}

void brokerServer::handleDial(const ConnPtr& conn, const brokerRequest& req,
                              const std::string& node_public, MonoTime deadline) {
  const std::string key = node_public + '\0' + req.Address;
  const std::string pair = req.ThereNodeKey.empty() ? "" : node_public + '\0' + req.ThereNodeKey;
  Endpoint endpoint;
  endpoint.Address = secret::Value(req.Address);
  endpoint.ThereNodeKey = req.ThereNodeKey;
  const secret::Value node_key(req.NodeKey);
  const std::function<Result<TunnelPtr>()> make = [&] { return inner_(endpoint, node_key); };
  Result<EntryPtr> e = entry(key, pair, &make);
  if (!e.ok()) return answerError(*conn, e.err());

  const MonoTime started = Now();
  bool hung_up = false;
  const Duration margin = std::min(kAnswerMargin, request_timeout_ / 10);
  Result<ConnPtr> there =
      dialForClient(ctx_, deadline - margin, conn, *(*e)->t, req.Port, &hung_up);
  if (!there.ok() && IsErrno(there.err(), ECONNREFUSED)) {
    // The there itself answered the connect with a reset: the tunnel works and stays.
    release(*e);
    return answerError(*conn, there.err());
  }
  if (!there.ok()) {
    // No handshake answer for a full retry interval: this address does not reach the there,
    // and a cached tunnel to it would only hold the next runs up.
    const bool unreachable = Is(there.err(), peertunnel::ErrTunnelNotUp) && !ctx_.Done() &&
                             (!hung_up || Now() - started >= kNoAnswerAfter);
    drop(key, *e, unreachable);
    return answerError(*conn, there.err());
  }
  if (writeJSONLine(*conn, brokerResponse{})) {
    (*there)->Close().Ignore();
    return release(*e);
  }
  conn->SetDeadline(MonoTime{}).Ignore();
  splice(conn, *there);
  release(*e);
}

// Looks only: a "path" request makes no tunnel and does not count as a use.
void brokerServer::handlePath(const ConnPtr& conn, const std::string& key) {
  Result<EntryPtr> e = entry(key, "", nullptr);
  PathProber* prober = e.ok() && *e != nullptr ? AsPathProber((*e)->t.get()) : nullptr;
  if (prober == nullptr) return answer(*conn, brokerResponse{.Path = kPathUnknown});
  auto [probe_ctx, cancel] = WithTimeout(ctx_, kProbeTimeout);
  Result<PathProbe> probe = prober->ProbePath(probe_ctx);
  cancel();
  if (!probe.ok()) return answerError(*conn, Errorf("session: path probe: %w", probe.err()));
  answer(*conn, brokerResponse{.Path = probe->Path, .Latency = probe->Latency.count()});
}

// Copies both ways until both directions have ended. A direction whose source ends cleanly
// half-closes its destination and the other direction goes on; an error, or a destination
// that cannot half-close, ends both.
void brokerServer::splice(const ConnPtr& a, const ConnPtr& b) {
  auto pump = [a, b](Conn& dst, Conn& src) {
    Result<int64_t> copied = Copy(dst, src);
    if (!copied.ok() || dst.CloseWrite()) {
      a->Close().Ignore();
      b->Close().Ignore();
    }
  };
  try {
    std::thread there_to_client([&] { pump(*a, *b); });
    pump(*b, *a);
    there_to_client.join();
  } catch (const std::system_error&) {
    // No thread to spare: the connections are closed below.
  }
  a->Close().Ignore();
  b->Close().Ignore();
}

}  // namespace

Error ServeBroker(const Context& ctx, const std::string& socket_path, Duration idle,
                  TunnelFactory factory, log::Logger logger, Duration request_timeout,
                  clock::Clock* clock) {
  if (idle <= Duration::zero()) idle = kBrokerDefaultIdle;
  if (!factory) factory = defaultTunnelFactory();
  if (request_timeout <= Duration::zero()) request_timeout = kBrokerRequestTimeout;

  std::string dir = std::filesystem::path(socket_path).parent_path().string();
  if (dir.empty()) dir = ".";
  if (Error err = platform::MkdirAll(dir, 0700)) {
    return Errorf("session: broker socket dir: %w", err);
  }
  {
    // Bounded by its own limit only: even a broker whose context has already ended must not
    // take the socket of one that serves.
    auto [probe_ctx, cancel] = WithTimeout(Context(), kProbeSocketTimeout);
    Result<ConnPtr> other = DialUnix(probe_ctx, socket_path);
    cancel();
    if (other.ok()) {
      (*other)->Close().Ignore();
      return ErrBrokerRunning;
    }
  }
  // A stale socket is replaced; any other file at the path is somebody else's and stays.
  struct stat st;
  if (::lstat(socket_path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      return Errorf("session: broker socket: %s exists and is not a socket", socket_path);
    }
    ::unlink(socket_path.c_str());  // whatever fails shows at the listen
  }
  Result<std::unique_ptr<Listener>> ln = ListenUnix(socket_path, 0600);
  if (!ln.ok()) return Errorf("session: broker listen: %w", ln.err());
  if (::chmod(socket_path.c_str(), 0600) != 0) {
    Error err = PathError::From("chmod", socket_path, errno);
    (*ln)->Close().Ignore();
    return Errorf("session: broker socket mode: %w", err);
  }
  auto server = std::make_shared<brokerServer>(
      ctx, std::move(factory), idle, std::move(logger), request_timeout,
      clock != nullptr ? *clock : clock::RealClock(), std::move(*ln));
  return server->serve();
}

}  // namespace cobble::session
