// Manual: a Clock for tests whose time moves only when the test says so. Timers fire during
// Advance or Set, in deadline order (equal deadlines in the order they were armed), each
// delivering its own deadline as the time it fired. Nothing in it sleeps.
//
//   clock::Manual clock;
//   std::thread worker([&] { backoff::Sleep(ctx, clock, 5 * kSecond); });
//   ASSERT_TRUE(clock.BlockUntilTimers(1, 10 * kSecond));  // the worker is waiting now
//   clock.Advance(5 * kSecond);                           // and is woken
//
// Thread-safety: every operation may be called from any thread. A Manual must outlive the
// tickers it made.
#ifndef COBBLE_CONTRACTS_LIB_CLOCK_MANUAL_H_
#define COBBLE_CONTRACTS_LIB_CLOCK_MANUAL_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>

#include "base/mutex.h"
#include "contracts/lib/clock/clock.h"

namespace cobble::clock {

class Manual : public Clock {
 public:
  // Starts at 2026-01-01T00:00:00Z.
  Manual();
  explicit Manual(Time start);
  Manual(const Manual&) = delete;
  Manual& operator=(const Manual&) = delete;

  // A timer that fires once Now() reaches Now() + d; at once, delivering Now(), for d <= 0.
  std::shared_ptr<Chan<Time>> After(Duration d) override;
  // Ticks at start + period, + 2 periods, ... as time is moved past them. REQUIRES: period > 0.
  std::unique_ptr<Ticker> NewTicker(Duration period) override;
  // The manual time (a wall-clock reading only; differences are exact).
  Time Now() override;

  // Moves the time forward by d (d >= 0), firing every timer due by the new time.
  void Advance(Duration d);
  // Moves the time to t, firing every timer due by t. Moving backwards fires nothing; armed
  // timers keep their deadlines.
  void Set(Time t);

  // Timers armed and not yet fired or abandoned: an After queue somebody still holds, or a
  // ticker not stopped.
  size_t PendingTimers();
  // Waits, in real time and without polling, until at least n timers are pending. False when
  // `timeout` passed first.
  bool BlockUntilTimers(size_t n, Duration timeout);

 private:
  class ManualTicker;
  struct Timer {
    Time when;
    std::weak_ptr<Chan<Time>> ch;
    Duration period{};    // zero for a one-shot timer
    uint64_t ticker = 0;  // the ticker's id; 0 for a one-shot timer
  };
  // Ordered by deadline (Unix nanoseconds, which saturate past the year 2262), then by
  // arming order.
  using Key = std::pair<int64_t, uint64_t>;

  void SetLocked(Time t) REQUIRES(mu_);
  void ArmLocked(Timer timer) REQUIRES(mu_);
  void StopTicker(uint64_t id);
  size_t PendingLocked() const REQUIRES(mu_);

  Mutex mu_;
  CondVar armed_;  // signalled whenever a timer is armed
  Time now_ GUARDED_BY(mu_);
  uint64_t next_seq_ GUARDED_BY(mu_) = 1;
  std::map<Key, Timer> timers_ GUARDED_BY(mu_);
};

}  // namespace cobble::clock

#endif  // COBBLE_CONTRACTS_LIB_CLOCK_MANUAL_H_
