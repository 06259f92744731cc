#include "contracts/lib/clock/manual.h"

#include <cstdio>
#include <cstdlib>

namespace cobble::clock {

class Manual::ManualTicker : public Ticker {
 public:
  ManualTicker(Manual* clock, uint64_t id, std::shared_ptr<Chan<Time>> ch)
      : clock_(clock), id_(id), ch_(std::move(ch)) {}
  ~ManualTicker() override { Stop(); }

  std::shared_ptr<Chan<Time>> C() override { return ch_; }
  void Stop() override { clock_->StopTicker(id_); }

 private:
  Manual* const clock_;
  const uint64_t id_;
  const std::shared_ptr<Chan<Time>> ch_;
};

Manual::Manual() : Manual(Time::Unix(1767225600, 0)) {}  // 2026-01-01T00:00:00Z

Manual::Manual(Time start) : now_(start.Wall()) {}

std::shared_ptr<Chan<Time>> Manual::After(Duration d) {
  auto ch = std::make_shared<Chan<Time>>(1);
  MutexLock lock(mu_);
  if (d <= Duration::zero()) {
    ch->TrySend(now_);
  } else {
    ArmLocked(Timer{now_.Add(d), ch, Duration::zero(), 0});
  }
  return ch;
}

std::unique_ptr<Ticker> Manual::NewTicker(Duration period) {
  if (period <= Duration::zero()) {
    std::fprintf(stderr, "clock: non-positive ticker period\n");
    std::abort();
  }
  auto ch = std::make_shared<Chan<Time>>(1);
  MutexLock lock(mu_);
  uint64_t id = next_seq_;  // unique, as ArmLocked takes the next one
  ArmLocked(Timer{now_.Add(period), ch, period, id});
  return std::make_unique<ManualTicker>(this, id, std::move(ch));
}

Time Manual::Now() {
  MutexLock lock(mu_);
  return now_;
}

void Manual::Advance(Duration d) {
  MutexLock lock(mu_);
  SetLocked(now_.Add(d));
}

void Manual::Set(Time t) {
  MutexLock lock(mu_);
  SetLocked(t.Wall());
}

void Manual::SetLocked(Time t) {
  // Delivery never blocks (a full queue drops the value, as a real ticker would), so the
  // whole move happens under the lock and other threads see only its end.
  while (!timers_.empty() && !timers_.begin()->second.when.After(t)) {
    Timer timer = std::move(timers_.begin()->second);
    timers_.erase(timers_.begin());
    std::shared_ptr<Chan<Time>> ch = timer.ch.lock();
    if (!ch) continue;  // abandoned
    ch->TrySend(timer.when);
    if (timer.ticker != 0) {
      // Ticks due before t would only find the queue full (nobody can receive during the
      // move), so go straight to the first one after t.
      int64_t periods = 1;
      if (ch->Size() > 0) periods += t.Sub(timer.when) / timer.period;
      timer.when = timer.when.Add(periods * timer.period);
      ArmLocked(std::move(timer));
    }
  }
  now_ = t;
}

size_t Manual::PendingTimers() {
  MutexLock lock(mu_);
  return PendingLocked();
}

bool Manual::BlockUntilTimers(size_t n, Duration timeout) {
  MonoTime until = std::chrono::steady_clock::now() + timeout;
  MutexLock lock(mu_);
  while (PendingLocked() < n) {
    if (!armed_.WaitUntil(mu_, until)) return PendingLocked() >= n;
  }
  return true;
}

void Manual::ArmLocked(Timer timer) {
  timers_.emplace(Key{timer.when.UnixNano(), next_seq_++}, std::move(timer));
  armed_.SignalAll();
}

void Manual::StopTicker(uint64_t id) {
  MutexLock lock(mu_);
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    if (it->second.ticker == id) {
      timers_.erase(it);
      return;  // a ticker has at most one armed timer
    }
  }
}

size_t Manual::PendingLocked() const {
  size_t n = 0;
  for (const auto& [key, timer] : timers_) n += timer.ch.expired() ? 0 : 1;
  return n;
}

}  // namespace cobble::clock
