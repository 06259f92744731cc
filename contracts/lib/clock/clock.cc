#include "contracts/lib/clock/clock.h"

#include <cstdio>
#include <cstdlib>
#include <queue>
#include <thread>
#include <utility>
#include <vector>

#include "base/mutex.h"

namespace cobble::clock {
namespace {

// The state a ticker shares with its pending timer entry.
struct TickerState {
  bool stopped = false;  // guarded by TimerThread::mu_
};

struct Timer {
  MonoTime when;
  uint64_t seq;  // arming order, so equal deadlines fire first come first served
  std::weak_ptr<Chan<Time>> ch;
  Duration period{};                    // zero for a one-shot timer
  std::shared_ptr<TickerState> ticker;  // null for a one-shot timer

  bool operator>(const Timer& other) const {
    return when != other.when ? when > other.when : seq > other.seq;
  }
};

// One thread serves every real timer of the process: timers are cheap (a heap entry), and no
// caller ever waits for a thread to start or to be joined.
class TimerThread {
 public:
  // Now + d, saturating instead of overflowing for durations beyond any real wait.
  static MonoTime Deadline(Duration d) {
    MonoTime now = std::chrono::steady_clock::now();
    if (d > MonoTime::max() - now) return MonoTime::max();
    return now + d;
  }

  // Never destroyed: timers may be armed and fire during static destruction at exit.
  static TimerThread& Get() {
    static TimerThread* const instance = new TimerThread();
    return *instance;
  }

  void Arm(Duration d, std::weak_ptr<Chan<Time>> ch, Duration period,
           std::shared_ptr<TickerState> ticker) {
    MutexLock lock(mu_);
    heap_.push(Timer{Deadline(d), next_seq_++, std::move(ch), period, std::move(ticker)});
    wake_.Signal();
  }

  void Stop(TickerState& ticker) {
    MutexLock lock(mu_);  // a tick being delivered finishes before Stop returns
    ticker.stopped = true;
  }

 private:
  TimerThread() {
    std::thread([this] { Run(); }).detach();
  }

  void Run() {
    MutexLock lock(mu_);
    for (;;) {
      if (heap_.empty()) {
        wake_.Wait(mu_);
        continue;
      }
      MonoTime now = std::chrono::steady_clock::now();
      if (heap_.top().when > now) {
        wake_.WaitUntil(mu_, heap_.top().when);
        continue;
      }
      Timer timer = heap_.top();
      heap_.pop();
      FireLocked(std::move(timer), now);
    }
  }

  void FireLocked(Timer timer, MonoTime now) REQUIRES(mu_) {
    if (timer.ticker && timer.ticker->stopped) return;
    std::shared_ptr<Chan<Time>> ch = timer.ch.lock();
    if (!ch) return;           // nobody holds the queue any more
    ch->TrySend(Time::Now());  // a full ticker queue drops the tick
    if (!timer.ticker) return;
    // Re-arm from the planned time so ticks do not drift; after a stall, skip the missed
    // ticks instead of delivering them in a burst.
    timer.when =
        timer.when > MonoTime::max() - timer.period ? MonoTime::max() : timer.when + timer.period;
    if (timer.when <= now) timer.when = Deadline(timer.period);
    timer.seq = next_seq_++;
    heap_.push(std::move(timer));
  }

  Mutex mu_;
  CondVar wake_;
  std::priority_queue<Timer, std::vector<Timer>, std::greater<Timer>> heap_ GUARDED_BY(mu_);
  uint64_t next_seq_ GUARDED_BY(mu_) = 0;
};

class RealTicker : public Ticker {
 public:
  explicit RealTicker(Duration period)
      : ch_(std::make_shared<Chan<Time>>(1)), state_(std::make_shared<TickerState>()) {
    TimerThread::Get().Arm(period, ch_, period, state_);
  }
  ~RealTicker() override { Stop(); }

  std::shared_ptr<Chan<Time>> C() override { return ch_; }
  void Stop() override { TimerThread::Get().Stop(*state_); }

 private:
  const std::shared_ptr<Chan<Time>> ch_;
  const std::shared_ptr<TickerState> state_;
};

}  // namespace

std::shared_ptr<Chan<Time>> Real::After(Duration d) {
  auto ch = std::make_shared<Chan<Time>>(1);
  if (d <= Duration::zero()) {
    ch->TrySend(Time::Now());
  } else {
    TimerThread::Get().Arm(d, ch, Duration::zero(), nullptr);
  }
  return ch;
}

std::unique_ptr<Ticker> Real::NewTicker(Duration period) {
  if (period <= Duration::zero()) {
    std::fprintf(stderr, "clock: non-positive ticker period\n");
    std::abort();
  }
  return std::make_unique<RealTicker>(period);
}

Clock& RealClock() {
  static Real* const real = new Real();  // never destroyed, like the timer thread
  return *real;
}

}  // namespace cobble::clock
