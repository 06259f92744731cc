/*
 * Keeps at most one relay connection in use and carries keyed datagrams over it both ways. The
 * client's thread goes round the targets: it dials one, publishes the connection to senders
 * through conn_, reads frames until it ends, then moves to the next. A second thread per
 * connection pings when it is quiet and closes it when answers stop, which makes the reader
 * return. mu_ guards what callers share with the thread: conn_, the pending datagrams, the current
 * target and the closed flag.
 */
#include "platform-components/peertunnel/relay_client.h"

#include <algorithm>
#include <system_error>

#include "base/format.h"

namespace cobble::peertunnel {
namespace {
// Datagrams kept while no connection is up; past this the newest are dropped and the older ones
// kept.
constexpr size_t kPendingLimit = 64;
constexpr Duration kFirstPause = kSecond;
constexpr Duration kMaxPause = 30 * kSecond;

MonoTime Now() { return MonoTime::clock::now(); }
}  // namespace

// What the watchdog knows of one registered connection.
struct RelayClient::Watch {
  // Guards all fields below, shared by the reading thread and the watchdog.
  Mutex mu;
  CondVar cv;
  bool done GUARDED_BY(mu) = false;
  MonoTime last_rx GUARDED_BY(mu);          // a frame last arrived (initially: registered)
  MonoTime last_ping GUARDED_BY(mu){};      // a ping last went out
  MonoTime waiting_since GUARDED_BY(mu){};  // first ping since the last arrival; zero: none
  bool answers GUARDED_BY(mu) = false;      // the relay has answered a ping
  uint64_t pings GUARDED_BY(mu) = 0;

  // Any frame proves the connection alive and ends the wait, but only a pong sets `answers`,
  // without which silence never closes the connection. No signal is needed: this only moves
  // deadlines later, and the watchdog recomputes them when it wakes.
  void Received(bool pong) {
    MutexLock lock(mu);
    last_rx = Now();
    waiting_since = MonoTime{};
    answers = answers || pong;
  }
  void Stop() {
    MutexLock lock(mu);
    done = true;
    cv.SignalAll();
  }
};

std::string RelayTarget::Text() const {
  // A colon marks an IPv6 literal, bracketed to keep the port apart: ::1 with port 443 ends in
  // [::1]:443.
  const std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return Sprintf("%s%d/%s:%d", std::string(kRelayEndpointPrefix), region, h, int{port});
}

RelayClient::RelayClient(std::vector<RelayTarget> targets, tunneladdr::Key node_private,
                         PacketFn on_packet, LogFn log, RelayLiveness liveness)
    : targets_(std::move(targets)),
      node_private_(node_private),
      on_packet_(std::move(on_packet)),
      log_(std::move(log)),
      liveness_(liveness) {
  // Must come before the thread starts, as Run reads ctx_ at once.
  std::tie(ctx_, cancel_) = WithCancel(Context::Background());
  thread_ = std::thread([this] { Run(); });
}

RelayClient::~RelayClient() { Close(); }

void RelayClient::Close() {
  {
    MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
    // Makes a blocked reader return; cancel_ below ends a dial or a pause instead.
    if (conn_) conn_->Close();
    cv_.SignalAll();
  }
  cancel_();
  // Joined without mu_, which the thread needs to finish. So Close must not be called from
  // on_packet_, which runs on that thread.
  if (thread_.joinable()) thread_.join();
}

RelayTarget RelayClient::current() const {
  MutexLock lock(mu_);
  return targets_[current_];
}

bool RelayClient::WaitRegistered(const Context& ctx) {
  DoneRegistration wake = ctx.OnDone([this] {
    // Locking before the signal keeps it from falling between the loop's test and its Wait, where
    // it would be lost.
    MutexLock lock(mu_);
    cv_.SignalAll();
  });
  MutexLock lock(mu_);
  while (!conn_ && !closed_ && !ctx.Done()) cv_.Wait(mu_);
  return conn_ != nullptr;
}

void RelayClient::Send(const tunneladdr::Key& destination, std::span<const uint8_t> datagram) {
  std::vector<uint8_t> body = relay::KeyedBody(destination, datagram);
  MutexLock lock(mu_);
  if (closed_) return;
  if (conn_) {
    // Sent under mu_, so Serve cannot clear conn_ and destroy the connection meanwhile.
    conn_->Send(relay::kSend, body);
  } else if (pending_.size() < kPendingLimit) {
    pending_.push_back(std::move(body));
  }
}

void RelayClient::Watchdog(relay::FrameConn& fc, Watch& w, const RelayTarget& target) {
  for (;;) {
    bool ping = false;
    uint64_t seq = 0;
    {
      MutexLock lock(w.mu);
      if (w.done) return;
      const MonoTime now = Now();
      if (w.answers && w.waiting_since != MonoTime{} &&
          now - w.waiting_since >= liveness_.dead_after) {
        if (log_) log_(Sprintf("peertunnel: relay %s stopped answering; reconnecting", target.Text()));
        fc.Close();  // ends Run
        return;
      }
      // The first ping goes at once: its answer tells whether this relay answers pings.
      const MonoTime quiet_since = std::max(w.last_rx, w.last_ping);
      if (w.pings == 0 || now - quiet_since >= liveness_.ping_after) {
        ping = true;
        seq = ++w.pings;
        w.last_ping = now;
        // Kept across repeated pings, so they do not postpone the verdict. With ping_after 10 s
        // and dead_after 15 s, silence after a first pong at 0 brings pings at 10 and 20 and the
        // close at 25.
        if (w.waiting_since == MonoTime{}) w.waiting_since = now;
      } else {
        MonoTime next = quiet_since + liveness_.ping_after;
        if (w.answers && w.waiting_since != MonoTime{}) {
          next = std::min(next, w.waiting_since + liveness_.dead_after);
        }
        w.cv.WaitUntil(w.mu, next);
      }
    }
    if (ping) {
      // Sent after w.mu is released, so a slow write does not block Received on the reading
      // thread.
      uint8_t body[8];
      for (int i = 0; i < 8; ++i) body[i] = static_cast<uint8_t>(seq >> (8 * i));
      fc.Send(relay::kPing, body);
    }
  }
}

void RelayClient::Serve(std::unique_ptr<relay::FrameConn> fc, const RelayTarget& target) {
  {
    MutexLock lock(mu_);
    // Close may have run during the dial, when conn_ was still null; returning here destroys the
    // new connection.
    if (closed_) return;
    conn_ = fc.get();
    // Flushed under the same lock that publishes conn_, so a concurrent Send cannot overtake older
    // datagrams.
    for (const auto& body : pending_) fc->Send(relay::kSend, body);
    pending_.clear();
    cv_.SignalAll();
  }
  Watch watch;
  {
    MutexLock lock(watch.mu);
    watch.last_rx = Now();
  }
  std::thread watchdog;
  try {
    watchdog = std::thread([&] { Watchdog(*fc, watch, target); });
  } catch (const std::system_error&) {
    // No thread to spare: the TCP bound on unacknowledged writes still ends a dead connection.
  }
  Error err = fc->Run([this, &watch](relay::Frame f) {
    watch.Received(f.type == relay::kPong);
    // The body starts with the sender's 32-byte key; exactly 32 bytes is an empty datagram and is
    // still delivered.
    if (f.type != relay::kRecv || f.body.size() < 32) return;  // undelivered: nothing to do
    tunneladdr::Key src;
    std::copy_n(f.body.begin(), 32, src.begin());
    on_packet_(src, std::span<const uint8_t>(f.body).subspan(32));
  });
  watch.Stop();
  // The watchdog holds references to `watch`, `fc` and `target`, so it must end before Serve
  // returns.
  if (watchdog.joinable()) watchdog.join();
  {
    MutexLock lock(mu_);
    conn_ = nullptr;
  }
  if (log_ && !ctx_.Done()) log_(Sprintf("peertunnel: relay connection ended: %v", err));
}

void RelayClient::Run() {
  Duration pause = kFirstPause;
  for (size_t attempt = 0; !ctx_.Done(); ++attempt) {
    RelayTarget t;
    {
      MutexLock lock(mu_);
      // Needs at least one target. Served connections advance the turn too: with three targets the
      // order is 0, 1, 2, 0.
      current_ = attempt % targets_.size();
      t = targets_[current_];
    }
    relay::DialConfig dc;
    dc.host = t.host;
    dc.port = t.port;
    dc.ca_file = t.ca_file;
    dc.node_private = node_private_;
    // Bounded: a node whose path is dead must not hold up the others for the system's connect
    // time-out (minutes).
    auto [dial_ctx, cancel_dial] = WithTimeout(ctx_, relay::kHandshakeTimeout);
    Result<std::unique_ptr<relay::FrameConn>> fc = relay::Dial(dial_ctx, dc);
    cancel_dial();
    if (fc.ok()) {
      pause = kFirstPause;
      Serve(std::move(*fc), t);
      ctx_.WaitFor(kFirstPause);  // a relay that drops us at once is not retried in a loop
      continue;
    }
    if (log_) log_(Sprintf("peertunnel: relay %s: %v", t.Text(), fc.err()));
    ctx_.WaitFor(pause);
    // Failed dials wait 1, 2, 4, 8, 16, then 30 s; one success starts over at 1.
    pause = std::min(pause * 2, kMaxPause);
  }
}

}  // namespace cobble::peertunnel
