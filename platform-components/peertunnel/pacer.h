// Pacing of a link's outgoing packets. lwIP sends whatever its congestion window allows the
// moment an acknowledgement opens it: with megabyte windows that is a burst of a thousand
// segments or more at the speed of the worker, which overflows the socket buffers and router
// queues of the path and turns into losses. The link instead lets packets leave at a rate
// derived from its streams' windows and round trips (a window per round trip, with headroom so
// the window itself, not the pacer, stays what limits a stream), through a token bucket that
// allows short bursts.
//
// Pure logic on a clock the caller passes in; the link reads the streams' state from lwIP.
//
// Thread-safety: a Pacer is used by one thread (the link's worker).
#ifndef COBBLE_PLATFORM_COMPONENTS_PEERTUNNEL_PACER_H_
#define COBBLE_PLATFORM_COMPONENTS_PEERTUNNEL_PACER_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/time.h"

namespace cobble::peertunnel {

// What the pacer needs to know of one TCP stream that has data in flight or waiting.
struct FlowState {
  uint64_t cwnd = 0;         // congestion window, bytes
  uint64_t send_window = 0;  // the receiver's advertised window, bytes
  uint64_t ssthresh = 0;     // slow-start threshold, bytes
  // Smoothed round trip in eighths of a millisecond; 0 when not measured yet or below the
  // clock's millisecond resolution.
  uint64_t srtt_x8_ms = 0;
  // The rate the stream's congestion control asks for, bytes per second; 0: none (the rate is
  // then derived from the window and the round trip).
  uint64_t pacing_rate = 0;
};

// Round trips below this are not paced: on loopback or a LAN a burst costs nothing and the
// timer wake-ups would only slow the sender.
inline constexpr uint64_t kPaceMinRttMs = 2;
// Headroom over a window per round trip: in slow start the window doubles each round trip,
// afterwards it grows slowly.
inline constexpr uint64_t kSlowStartGainPct = 200;
inline constexpr uint64_t kSteadyGainPct = 125;
// Headroom over a stream's own pacing rate: lwIP already holds its segments back to that rate,
// and a second pacer at exactly the same rate would keep whatever queue a burst left in it.
inline constexpr uint64_t kModelHeadroomPct = 110;
// The bucket holds this many full-sized packets: a burst the path absorbs without loss.
inline constexpr size_t kPaceBurstPackets = 16;
inline constexpr size_t kPaceFullPacket = 1500;

// The lowest round trip a link's streams have shown lately, in eighths of a millisecond: the
// path's own round trip, without the queues a transfer builds (on loopback a bulk stream's
// smoothed round trip reaches a few milliseconds on its own queues, which must not make the
// path look distant). A sample older than kWindow gives way to the lowest sample after it.
class RttFloor {
 public:
  static constexpr Duration kWindow = 60 * kSecond;

  // `srtt_x8_ms` of an established stream. 0 is no measurement: a stream that has not timed a
  // round trip yet reads 0, and so does one on a path below the millisecond clock, whose
  // own zero srtt leaves it unpaced anyway.
  void Add(uint64_t srtt_x8_ms, MonoTime now) {
    if (srtt_x8_ms == 0) return;
    if (!known_ || srtt_x8_ms <= floor_ || now - since_ > kWindow) {
      floor_ = srtt_x8_ms;
      since_ = now;
      known_ = true;
    }
  }
  // True when the path has shown a round trip below kPaceMinRttMs within the window.
  bool local() const { return known_ && floor_ < kPaceMinRttMs * 8; }

 private:
  bool known_ = false;
  uint64_t floor_ = 0;
  MonoTime since_{};
};

// Bytes per second the link's packets may leave at, summed over its streams; 0 for no pacing:
// the path is local (`floor`), or no stream has a round-trip measurement of at least
// kPaceMinRttMs.
inline uint64_t PacingRate(std::span<const FlowState> flows, const RttFloor& floor) {
  if (floor.local()) return 0;
  uint64_t rate = 0;
  for (const FlowState& f : flows) {
    if (f.srtt_x8_ms == 0) continue;  // unmeasured: its window is still the initial one
    if (f.srtt_x8_ms < kPaceMinRttMs * 8) return 0;
    if (f.pacing_rate != 0) {
      rate += f.pacing_rate * kModelHeadroomPct / 100;
      continue;
    }
    const uint64_t window = std::min(f.cwnd, f.send_window);
    const uint64_t gain = f.cwnd < f.ssthresh ? kSlowStartGainPct : kSteadyGainPct;
    // window / srtt in bytes per second, times the gain: window * 8000 / srtt_x8 * gain / 100.
    rate += window * 80 * gain / f.srtt_x8_ms;
  }
  return rate;
}

// A token bucket in bytes, kPaceBurstPackets full packets deep, filled at the pacing rate.
// Exact integer arithmetic: tokens are counted in nanobyte units (bytes * 1e9), so a rate in
// bytes per second adds `rate` of them per nanosecond.
class Pacer {
 public:
  static constexpr int64_t kScale = 1'000'000'000;
  static constexpr int64_t kDepth = int64_t{kPaceBurstPackets * kPaceFullPacket} * kScale;

  // Sets the rate in bytes per second (0: unpaced). The bucket starts full, so a stream that
  // begins sending is not held back by its first burst.
  void SetRate(uint64_t bytes_per_sec, MonoTime now) {
    Refill(now);
    if (rate_ == 0) tokens_ = kDepth;
    rate_ = static_cast<int64_t>(bytes_per_sec);
  }
  uint64_t rate() const { return static_cast<uint64_t>(rate_); }

  // True (and the tokens spent) when a packet of `bytes` may leave at `now`; always true when
  // unpaced.
  bool TryRelease(size_t bytes, MonoTime now) {
    if (rate_ == 0) return true;
    Refill(now);
    const int64_t need = Need(bytes);
    if (tokens_ < need) return false;
    tokens_ -= need;
    return true;
  }

  // The earliest time a packet of `bytes` may leave; `now` or earlier when it may already.
  MonoTime NextRelease(size_t bytes) const {
    if (rate_ == 0) return last_;
    const int64_t deficit = Need(bytes) - tokens_;
    if (deficit <= 0) return last_;
    return last_ + std::chrono::nanoseconds((deficit + rate_ - 1) / rate_);
  }

 private:
  // A packet larger than the bucket needs a full bucket, not one it can never hold.
  static int64_t Need(size_t bytes) {
    return std::min(static_cast<int64_t>(bytes) * kScale, kDepth);
  }

  void Refill(MonoTime now) {
    if (now <= last_) return;
    const int64_t elapsed = std::chrono::nanoseconds(now - last_).count();
    last_ = now;
    if (rate_ == 0 || elapsed >= (kDepth - tokens_) / rate_ + 1) {
      tokens_ = kDepth;
      return;
    }
    tokens_ = std::min(kDepth, tokens_ + elapsed * rate_);
  }

  int64_t rate_ = 0;
  int64_t tokens_ = kDepth;
  MonoTime last_{};
};

}  // namespace cobble::peertunnel

#endif  // COBBLE_PLATFORM_COMPONENTS_PEERTUNNEL_PACER_H_
