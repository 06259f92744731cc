// The time source that every time-dependent component reads and waits through, so that a test
// can put a Manual clock (clock/manual.h) in place of the real one. Components take a Clock in
// their configuration and use RealClock() when none is given.
//
// Thread-safety: Clock implementations may be used from any thread; so may a Ticker.
#ifndef COBBLE_CONTRACTS_LIB_CLOCK_CLOCK_H_
#define COBBLE_CONTRACTS_LIB_CLOCK_CLOCK_H_

#include <memory>

#include "base/chan.h"
#include "base/time.h"

namespace cobble::clock {

// A queue that delivers the time of each tick. Ticks that find the queue full (the reader is
// behind) are dropped, so a slow reader sees one pending tick, not a backlog.
class Ticker {
 public:
  virtual ~Ticker() = default;  // destroying a Ticker stops it
  virtual std::shared_ptr<Chan<Time>> C() = 0;
  // No ticks are delivered after Stop returns; a tick already queued stays receivable.
  virtual void Stop() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;

  // A queue that receives one value, the time the timer fired, once `d` has elapsed (at once
  // for `d` <= 0). The timer holds the queue weakly: dropping every reference to it
  // abandons the timer.
  virtual std::shared_ptr<Chan<Time>> After(Duration d) = 0;
  // Ticks every `period`, the first after one period. REQUIRES: period > 0.
  virtual std::unique_ptr<Ticker> NewTicker(Duration period) = 0;
  // The current time; Real's carries a monotonic reading.
  virtual Time Now() = 0;
};

// The system clock. Stateless: all Real objects share one timer thread, started on first use
// and kept for the life of the process, which serves every After and ticker.
class Real : public Clock {
 public:
  std::shared_ptr<Chan<Time>> After(Duration d) override;
  std::unique_ptr<Ticker> NewTicker(Duration period) override;
  Time Now() override { return Time::Now(); }
};

// The process's Real clock, for "use the real clock when none is given".
Clock& RealClock();

}  // namespace cobble::clock

#endif  // COBBLE_CONTRACTS_LIB_CLOCK_CLOCK_H_
