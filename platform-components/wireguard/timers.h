// The per-peer timer rules of WireGuard as a pure state machine: events go in with the current
// monotonic time, and Expired(now) says which deadlines have passed. Nothing here reads a
// clock or sleeps, so tests drive it with made-up times. The Device acts on what it reports.
//
// Thread-safety: not synchronised; the Device serialises access.
#ifndef COBBLE_PLATFORM_COMPONENTS_WIREGUARD_TIMERS_H_
#define COBBLE_PLATFORM_COMPONENTS_WIREGUARD_TIMERS_H_

#include <cstdint>
#include <optional>

#include "base/time.h"

namespace cobble::wg {

// Protocol timing. A zero field takes the protocol's value; tests and interop runs shorten
// some of them (for example rekey_after_time) on our side only.
struct TimerConfig {
  Duration rekey_after_time{};        // 120 s: the initiator rekeys a session this old when sending
  Duration reject_after_time{};       // 180 s: a session this old neither sends nor receives
  Duration rekey_attempt_time{};      // 90 s: handshake retries stop after this long
  Duration rekey_timeout{};           // 5 s: retransmit an unanswered initiation; rate limit
  Duration keepalive_timeout{};       // 10 s: passive keepalive after received data
  Duration rekey_jitter{};            // 333 ms: the largest random addition to rekey_timeout
  Duration persistent_keepalive{};    // 0: off; otherwise send a keepalive when idle this long
  uint64_t rekey_after_messages = 0;  // 2^60 messages sent on one session
  // 1 s: a peer that holds the session answers a connection attempt well within this (many
  // round trips). Ours, not the protocol's: it only brings a handshake forward, see
  // PeerTimers::ReplyExpected.
  Duration reply_timeout{};

  // A copy with every zero field replaced by its protocol value (persistent_keepalive stays
  // off).
  TimerConfig WithDefaults() const;
};

// The deadlines of one peer.
class PeerTimers {
 public:
  // REQUIRES: cfg has defaults filled (TimerConfig::WithDefaults).
  explicit PeerTimers(const TimerConfig& cfg) : cfg_(cfg) {}

  // An initiation went out: start the retransmit deadline (rekey_timeout + jitter) and the
  // rate limit. `jitter` is clamped to [0, rekey_jitter].
  void InitiationSent(MonoTime now, Duration jitter);
  // A handshake completed with a usable session: stop retransmitting, and restart the
  // deadline after which all keys are wiped (3 x reject_after_time).
  void SessionEstablished(MonoTime now);
  // The handshake is abandoned: stop retransmitting.
  void HandshakeAbandoned() { retransmit_at_.reset(); }
  // A new session key exists (also for a responder awaiting confirmation): restarts the
  // deadline after which all keys are wiped.
  void SessionDerived(MonoTime now);
  // A transport message with data (not a keepalive) went out: arms the dead-peer deadline
  // (keepalive_timeout + rekey_timeout) unless armed.
  void DataSent(MonoTime now);
  // Any authenticated message went out (data, keepalive, handshake): no passive keepalive is
  // owed, and the persistent keepalive interval restarts.
  void AnySent(MonoTime now);
  // Any authenticated message arrived: the peer is alive.
  void AnyReceived(MonoTime now);
  // A transport message with data arrived: a keepalive is owed after keepalive_timeout unless
  // something is sent first.
  void DataReceived(MonoTime now);
  // A packet went out that a peer holding the session answers at once (a connection attempt).
  // If nothing authenticated arrives for reply_timeout, the peer may have lost the session (it
  // restarted with the same key) while ours still looks usable; Expired::unanswered then asks
  // for a handshake long before dead_peer would. It waits for the rate limit: reported at the
  // first moment an initiation may go. Armed once: the earliest unanswered packet counts.
  void ReplyExpected(MonoTime now);
  // The same doubt, found another way (the peer has been quiet for long): Expired::unanswered
  // at once, or at the first moment an initiation may go.
  void SessionDoubted(MonoTime now);

  // Whether an initiation may be sent now: at most one per rekey_timeout.
  bool CanSendInitiation(MonoTime now) const;

  struct Expired {
    bool retransmit = false;  // the initiation went unanswered
    bool dead_peer = false;   // data sent, nothing received: start a handshake
    bool keepalive = false;   // passive or persistent keepalive is due
    bool wipe_keys = false;   // no new session for 3 x reject_after_time
    bool unanswered = false;  // see ReplyExpected: start a handshake (one may go now)
  };
  // Reports and disarms every deadline at or before `now`.
  Expired TakeExpired(MonoTime now);
  // The earliest armed deadline, if any.
  std::optional<MonoTime> NextDeadline() const;

 private:
  TimerConfig cfg_;
  std::optional<MonoTime> last_initiation_;
  std::optional<MonoTime> retransmit_at_;
  std::optional<MonoTime> dead_peer_at_;
  std::optional<MonoTime> keepalive_at_;
  std::optional<MonoTime> persistent_at_;
  std::optional<MonoTime> wipe_at_;
  std::optional<MonoTime> reply_at_;
};

}  // namespace cobble::wg

#endif  // COBBLE_PLATFORM_COMPONENTS_WIREGUARD_TIMERS_H_
