/*
 * Keeps a peer's deadlines as optional times: events arm, move or clear them, TakeExpired reports
 * and clears those that have passed, and NextDeadline gives the caller the next time to ask. The
 * time of the last initiation is kept apart from the retransmit deadline, because it limits the
 * rate of handshakes even after one has completed.
 */
#include "platform-components/wireguard/timers.h"

#include <algorithm>

namespace cobble::wg {
namespace {

// A deadline equal to `now` counts as passed. Clearing it here is what makes an expiry report
// once.
bool Due(std::optional<MonoTime>& at, MonoTime now) {
  if (!at || *at > now) return false;
  at.reset();
  return true;
}

void Earliest(std::optional<MonoTime>& best, const std::optional<MonoTime>& t) {
  if (t && (!best || *t < *best)) best = t;
}

}  // namespace

// Durations of zero or below both count as unset, except that a negative persistent_keepalive
// becomes zero, which means off.
TimerConfig TimerConfig::WithDefaults() const {
  TimerConfig c = *this;
  if (c.rekey_after_time <= Duration::zero()) c.rekey_after_time = 120 * kSecond;
  if (c.reject_after_time <= Duration::zero()) c.reject_after_time = 180 * kSecond;
  if (c.rekey_attempt_time <= Duration::zero()) c.rekey_attempt_time = 90 * kSecond;
  if (c.rekey_timeout <= Duration::zero()) c.rekey_timeout = 5 * kSecond;
  if (c.keepalive_timeout <= Duration::zero()) c.keepalive_timeout = 10 * kSecond;
  // A third of a second: enough spread that two peers retrying at once drift apart.
  if (c.rekey_jitter <= Duration::zero()) c.rekey_jitter = 333 * kMillisecond;
  if (c.reply_timeout <= Duration::zero()) c.reply_timeout = kSecond;
  if (c.persistent_keepalive < Duration::zero()) c.persistent_keepalive = Duration::zero();
  if (c.rekey_after_messages == 0) c.rekey_after_messages = uint64_t{1} << 60;
  return c;
}

void PeerTimers::InitiationSent(MonoTime now, Duration jitter) {
  // With the defaults, a jitter of 10 s becomes 333 ms and the retransmit falls 5.333 s after
  // `now`.
  jitter = std::clamp(jitter, Duration::zero(), cfg_.rekey_jitter);
  last_initiation_ = now;
  retransmit_at_ = now + cfg_.rekey_timeout + jitter;
  AnySent(now);
}

void PeerTimers::SessionEstablished(MonoTime now) {
  // last_initiation_ is left alone, so the rate limit still holds after success.
  retransmit_at_.reset();
  SessionDerived(now);
}

void PeerTimers::SessionDerived(MonoTime now) { wipe_at_ = now + 3 * cfg_.reject_after_time; }

void PeerTimers::DataSent(MonoTime now) {
  // Armed only when empty, so steady sending cannot keep pushing the deadline back.
  if (!dead_peer_at_) dead_peer_at_ = now + cfg_.keepalive_timeout + cfg_.rekey_timeout;
}

void PeerTimers::AnySent(MonoTime now) {
  keepalive_at_.reset();
  if (cfg_.persistent_keepalive > Duration::zero()) {
    persistent_at_ = now + cfg_.persistent_keepalive;
  }
}

void PeerTimers::AnyReceived(MonoTime now) {
  dead_peer_at_.reset();
  reply_at_.reset();
  if (cfg_.persistent_keepalive > Duration::zero()) {
    persistent_at_ = now + cfg_.persistent_keepalive;
  }
}

void PeerTimers::DataReceived(MonoTime now) {
  // Later data does not postpone a keepalive already owed.
  if (!keepalive_at_) keepalive_at_ = now + cfg_.keepalive_timeout;
}

void PeerTimers::ReplyExpected(MonoTime now) {
  if (!reply_at_) reply_at_ = now + cfg_.reply_timeout;
}

void PeerTimers::SessionDoubted(MonoTime now) {
  // Moves the deadline earlier but not later.
  if (!reply_at_ || now < *reply_at_) reply_at_ = now;
}

bool PeerTimers::CanSendInitiation(MonoTime now) const {
  return !last_initiation_ || now - *last_initiation_ >= cfg_.rekey_timeout;
}

PeerTimers::Expired PeerTimers::TakeExpired(MonoTime now) {
  Expired e;
  e.retransmit = Due(retransmit_at_, now);
  e.dead_peer = Due(dead_peer_at_, now);
  // Both are evaluated before being combined; a short-circuiting || would leave the persistent
  // deadline armed and report it again.
  bool passive = Due(keepalive_at_, now);
  bool persistent = Due(persistent_at_, now);
  e.keepalive = passive || persistent;
  e.wipe_keys = Due(wipe_at_, now);
  if (reply_at_ && *reply_at_ <= now) {
    // Reported only when the handshake it asks for may go; until then it waits for that.
    if (CanSendInitiation(now)) {
      e.unanswered = true;
      reply_at_.reset();
    } else {
      // CanSendInitiation returned false, so last_initiation_ is set and this time lies after
      // `now`. NextDeadline then stops returning a moment already past.
      reply_at_ = *last_initiation_ + cfg_.rekey_timeout;
    }
  }
  return e;
}

std::optional<MonoTime> PeerTimers::NextDeadline() const {
  std::optional<MonoTime> best;
  // A new deadline member must be added here as well as in TakeExpired, or the caller will not
  // wake for it.
  for (const auto* t :
       {&retransmit_at_, &dead_peer_at_, &keepalive_at_, &persistent_at_, &wipe_at_, &reply_at_}) {
    Earliest(best, *t);
  }
  return best;
}

}  // namespace cobble::wg
