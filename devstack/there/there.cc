#include "devstack/there/there.h"

#include <map>
#include <thread>

#include "base/conn.h"
#include "base/context.h"
#include "base/format.h"
#include "cli-sdk/here/platform/path.h"
#include "cobbleward/there/v1/admit.pb.h"
#include "contracts/cobbleward/procedures.h"
#include "devstack/connectserver/connectserver.h"
#include "devstack/there/admission.h"
#include "platform-components/peertunnel/stream.h"
#include "platform-components/tunneladdr/address.h"

namespace cobble::devstack {

namespace pb = ::cobbleward::there::v1;

namespace {

// Limits only the dial of a forward's target: Carry cancels the context once the dial returns, so
// a carried stream may last much longer.
constexpr Duration kForwardDialTimeout = 10 * kSecond;
constexpr Duration kAdmissionTimeout = 30 * kSecond;

void Echo(ConnPtr c) {
  Copy(*c, *c).err().Ignore();  // until the end of the stream or the first failure
  c->CloseWrite().Ignore();
  c->Close().Ignore();
}

// Closes only once a read fails or returns zero bytes, so a device that has ended its side can
// take the sink's end of stream as the sign that its data was drained.
void Sink(ConnPtr c) {
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    Result<size_t> n = c->Read(buf.data(), buf.size());
    if (!n.ok() || *n == 0) break;
  }
  c->Close().Ignore();
}

// Carries `tunnel` to the forward's target until both directions have ended.
// The dial of the target ends with `root`, which the there's Close cancels.
void Carry(const Context& root, ConnPtr tunnel, Forward f, peertunnel::LogSink log) {
  auto [ctx, cancel] = WithTimeout(root, kForwardDialTimeout);
  Result<ConnPtr> local = DialTCP(ctx, f.target_host, f.target_port);
  cancel();
  if (!local.ok()) {
    if (log) log(Sprintf("there: forward port %d: %v", f.port, local.err()));
    tunnel->Close().Ignore();
    return;
  }
  ConnPtr target = *local;
  // Each direction passes its end of stream on; a failed direction closes both, so the
  // other one does not wait on a stream that will never move again.
  auto pump = [tunnel, target](Conn& dst, Conn& src) {
    if (Copy(dst, src).ok()) {
      dst.CloseWrite().Ignore();
    } else {
      tunnel->Close().Ignore();
      target->Close().Ignore();
    }
  };
  // One direction gets a thread and the other runs here. `pump` is captured by reference, which
  // holds because the thread is joined before this function returns.
  std::thread up([&pump, tunnel, target] { pump(*target, *tunnel); });
  pump(*tunnel, *target);
  // A direction that ended normally has only half-closed its destination, so the full closes below
  // must wait for the join or they would cut off data still moving the other way.
  up.join();
  tunnel->Close().Ignore();
  target->Close().Ignore();
}

}  // namespace

Result<Forward> ParseForward(const std::string& text) {
  // Splitting at the first '=' and the last ':' lets the host contain colons: "8080=[::1]:80" has
  // '=' at 4 and the last ':' at 10, which leaves the host "[::1]" and the port "80".
  size_t eq = text.find('=');
  size_t colon = text.rfind(':');
  auto bad = [&](const char* why) { return Errorf("bad forward %q: %s", text, why); };
  if (eq == std::string::npos || colon == std::string::npos || colon < eq) {
    return bad("want PORT=HOST:PORT");
  }
  auto port = [](const std::string& s) -> int {
    // Allowing one to five digits and nothing else keeps std::stoi from throwing; "65536" passes
    // here and fails the range check below.
    if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string::npos) {
      return -1;
    }
    int p = std::stoi(s);
    return p >= 1 && p <= 65535 ? p : -1;
  };
  Forward f;
  int from = port(text.substr(0, eq));
  int to = port(text.substr(colon + 1));
  if (from < 0 || to < 0) return bad("ports are 1 to 65535");
  f.port = static_cast<uint16_t>(from);
  f.target_port = static_cast<uint16_t>(to);
  f.target_host = text.substr(eq + 1, colon - eq - 1);
  if (f.target_host.size() > 2 && f.target_host.front() == '[' && f.target_host.back() == ']') {
    f.target_host = f.target_host.substr(1, f.target_host.size() - 2);
  }
  if (f.target_host.empty()) return bad("no host");
  return f;
}

// State shared by There, the acceptors and the handlers. Start fills everything outside `mu` and
// it is read without the lock afterwards.
struct There::Core {
  ThereConfig cfg;
  std::unique_ptr<Responder> responder;
  connectserver::Server admit_server;
  std::unique_ptr<peertunnel::StreamListener> admit_listener;
  std::vector<std::unique_ptr<peertunnel::StreamListener>> listeners;
  std::vector<std::thread> acceptors;
  // Parent of the forward dial and admission contexts, so cancelling it ends both kinds of wait
  // before their own timeouts.
  Context root;
  CancelFunc cancel_root;
  Mutex mu;
  bool closed GUARDED_BY(mu) = false;
  // Every accepted stream whose handler still runs, so that Close can end them and wait for
  // their threads: a handler never outlives the there it uses.
  CondVar handlers_done;
  std::map<uint64_t, ConnPtr> live GUARDED_BY(mu);
  uint64_t next_handler GUARDED_BY(mu) = 0;

  void Log(const std::string& line) const {
    if (cfg.log) cfg.log(line);
  }
  Error HandleAdmit(const pb::AdmitRequest& req, pb::AdmitResponse* resp,
                    const connectserver::RequestInfo& info) const;
  Error Listen(uint16_t port, std::function<void(ConnPtr)> serve);
  void ServeAdmissions();
  // Runs serve(c) on a thread of its own that Close waits for; once closed, closes `c` instead.
  void Spawn(ConnPtr c, std::function<void(ConnPtr)> serve);
  // Closes every live stream and waits until their handlers have returned.
  void EndHandlers();
};

void There::Core::Spawn(ConnPtr c, std::function<void(ConnPtr)> serve) {
  uint64_t id;
  {
    // The check of `closed` and the insertion happen under one hold of the lock, so a stream is
    // either turned away or already in `live` when EndHandlers looks.
    MutexLock lock(mu);
    if (closed) {
      c->Close().Ignore();
      return;
    }
    id = next_handler++;
    live[id] = c;
  }
  std::thread([this, id, c = std::move(c), serve = std::move(serve)]() mutable {
    serve(std::move(c));
    MutexLock lock(mu);
    live.erase(id);
    // Signalled with `mu` still held: the waiter needs `mu` to go on, so Core cannot be destroyed
    // before SignalAll has returned.
    if (live.empty()) handlers_done.SignalAll();
  }).detach();
}

void There::Core::EndHandlers() {
  MutexLock lock(mu);
  // Closing a stream only makes its handler's reads and writes fail. The handler removes the entry
  // itself, under `mu`, which the wait below gives up meanwhile.
  for (auto& [id, c] : live) c->Close().Ignore();
  while (!live.empty()) handlers_done.Wait(mu);
}

// A refusal, an unreadable CA file included, is an answer and not a failed call: the reason goes
// into the response and the returned Error is empty.
Error There::Core::HandleAdmit(const pb::AdmitRequest& req, pb::AdmitResponse* resp,
                               const connectserver::RequestInfo& info) const {
  Result<std::string> ca = platform::ReadFile(cfg.ca_file);
  AdmitDecision d;
  if (!ca.ok()) {
    d.reason = "the there cannot read the registry CA: " + ca.err().Text();
  } else {
    Time now = cfg.clock ? cfg.clock->Now() : clock::RealClock().Now();
    d = CheckRelayCert(*ca, req.cert_pem(), info.peer, now);
  }
  resp->set_admitted(d.admitted);
  if (!d.admitted) {
    resp->set_reason(d.reason);
    Log("there: admission refused for " + info.peer + ": " + d.reason);
    return Error();
  }
  resp->mutable_until()->set_seconds(d.until.UnixSec());
  resp->mutable_until()->set_nanos(d.until.Nanosecond());
  Log("there: admitted " + info.peer);
  return Error();
}

Error There::Core::Listen(uint16_t port, std::function<void(ConnPtr)> serve) {
  ASSIGN_OR_RETURN(std::unique_ptr<peertunnel::StreamListener> l,
                   peertunnel::StreamListener::Listen(responder->address(), port));
  // The pointer stays good when `listeners` grows, since only the unique_ptr moves and not the
  // listener it owns.
  peertunnel::StreamListener* raw = l.get();
  listeners.push_back(std::move(l));
  acceptors.emplace_back([this, raw, serve = std::move(serve)] {
    for (;;) {
      Result<ConnPtr> c = raw->Accept();
      // A failed Accept ends the thread; Close relies on this when it closes the listener and then
      // joins.
      if (!c.ok()) return;
      Spawn(*c, serve);
    }
  });
  return Error();
}

// Each admission request runs on a handler thread of its own. The request's peer text is the
// node key of the device the stream came from (empty when no peer owns that address), which is
// what HandleAdmit compares the certificate with: a device can only send from its own tunnel
// address, so the address stands for the key.
void There::Core::ServeAdmissions() {
  for (;;) {
    peertunnel::IPv6 from{};
    Result<ConnPtr> c = admit_listener->Accept(&from);
    if (!c.ok()) return;
    std::optional<tunneladdr::Key> key = responder->PeerKey(from);
    std::string peer = key ? tunneladdr::FormatPublicKey(*key) : std::string();
    Spawn(*c, [this, peer](ConnPtr conn) {
      auto [ctx, cancel] = WithTimeout(root, kAdmissionTimeout);
      Error err = admit_server.ServeConn(ctx, conn, peer);
      cancel();
      if (!err.ok()) Log("there: admission connection: " + err.Text());
    });
  }
}

Result<std::unique_ptr<There>> There::Start(ThereConfig cfg) {
  auto core = std::make_shared<Core>();
  core->cfg = std::move(cfg);
  ResponderConfig rc;
  rc.private_key = core->cfg.private_key;
  rc.listen_host = core->cfg.listen_host;
  rc.listen_port = core->cfg.listen_port;
  rc.allowed = core->cfg.allowed;
  rc.relays = core->cfg.relays;
  rc.timers = core->cfg.timers;
  rc.log = core->cfg.log;
  ASSIGN_OR_RETURN(core->responder, Responder::Start(std::move(rc)));
  std::tie(core->root, core->cancel_root) = WithCancel(Context::Background());
  // Made only after the responder exists, because Close calls the responder without a null check.
  // From here on, an early return destroys `there`, which runs Close.
  std::unique_ptr<There> there(new There(core));  // closes what started on failure
  if (core->cfg.echo_port != 0) RETURN_IF_ERROR(core->Listen(core->cfg.echo_port, Echo));
  if (core->cfg.sink_port != 0) RETURN_IF_ERROR(core->Listen(core->cfg.sink_port, Sink));
  for (const Forward& f : core->cfg.forwards) {
    peertunnel::LogSink log = core->cfg.log;
    RETURN_IF_ERROR(core->Listen(f.port, [c = core.get(), f, log](ConnPtr conn) {
      Carry(c->root, std::move(conn), f, log);
    }));
  }
  if (core->cfg.admission) {
    // The procedure is registered before the port opens, so the first connection already finds its
    // handler.
    core->admit_server.Handle<pb::AdmitRequest, pb::AdmitResponse>(
        std::string(contracts::kThereServiceAdmit),
        [c = core.get()](const Context&, const pb::AdmitRequest& req, pb::AdmitResponse* resp,
                         const connectserver::RequestInfo& info) {
          return c->HandleAdmit(req, resp, info);
        });
    ASSIGN_OR_RETURN(core->admit_listener, peertunnel::StreamListener::Listen(
                                               core->responder->address(), kAdmissionPort));
    // Admission has its own accept loop instead of using Listen because it needs each stream's
    // source address to look up the peer key.
    core->acceptors.emplace_back([c = core.get()] { c->ServeAdmissions(); });
  }
  return there;
}

There::~There() { Close(); }

void There::Close() {
  Core& c = *core_;
  {
    MutexLock lock(c.mu);
    if (c.closed) return;
    c.closed = true;
  }
  for (auto& l : c.listeners) l->Close().Ignore();
  if (c.admit_listener) c.admit_listener->Close().Ignore();
  // After the joins nothing calls Spawn any more, so `live` can only shrink while EndHandlers
  // waits.
  for (auto& t : c.acceptors) t.join();
  // A handler still dialing its target would not notice its tunnel stream closing, so the dial is
  // cancelled before the wait.
  if (c.cancel_root) c.cancel_root();
  c.EndHandlers();
  c.responder->Close();
}

const tunneladdr::Key& There::public_key() const { return core_->responder->public_key(); }
uint16_t There::udp_port() const { return core_->responder->udp_port(); }

std::string There::endpoint() const {
  std::string host = core_->cfg.listen_host.empty() ? "127.0.0.1" : core_->cfg.listen_host;
  // An IPv6 host needs brackets to keep its colons apart from the port's: "::1" with port 4500
  // gives "[::1]:4500". The port comes from the responder because the configured one may be 0.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(udp_port());
}

std::string There::tunnel_address() const {
  tunneladdr::Address a;
  a.server_key = public_key();
  a.endpoints.push_back(*tunneladdr::UDPEndpoint::Parse(endpoint()));
  return tunneladdr::Encode(a);
}

}  // namespace cobble::devstack
