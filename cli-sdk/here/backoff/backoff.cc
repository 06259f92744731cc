/*
 * Computes capped exponential ceilings, draws a random delay up to each, sleeps it on a given
 * clock and repeats a failing call with such sleeps in between. Retry keeps a Backoff for its own
 * run; its waits go through Next, which asks Delay, which takes its bound from Ceiling, and the
 * result goes to Sleep. Callers without a generator of their own share one process-wide engine,
 * used under a mutex.
 */
#include "cli-sdk/here/backoff/backoff.h"

#include <chrono>
#include <limits>
#include <optional>
#include <random>

#include "base/mutex.h"

namespace cobble::backoff {
namespace {

class SharedRand {
 public:
  static SharedRand& Get() {
    static SharedRand* const instance = new SharedRand();  // never destroyed
    return *instance;
  }

  int64_t Draw(int64_t n) {
    // A range of one value needs no draw, and n = 0 would give the distribution the invalid bounds
    // 0 and -1.
    if (n <= 1) return 0;
    std::uniform_int_distribution<int64_t> dist(0, n - 1);
    MutexLock lock(mu_);
    return dist(engine_);
  }

 private:
  SharedRand() : engine_(Seed()) {}

  // Unpredictable from one process to the next; the clock and an address stand in for the
  // system's random source should it be unavailable.
  static std::seed_seq::result_type Seed() {
    uint64_t seed =
        static_cast<uint64_t>(std::chrono::high_resolution_clock::now().time_since_epoch().count());
    seed ^= reinterpret_cast<uintptr_t>(&seed);
    try {
      std::random_device device;
      seed ^= (static_cast<uint64_t>(device()) << 32) | device();
    } catch (...) {
    }
    // Folding the upper half into the lower lets all 64 bits count, since the cast may keep just
    // 32.
    return static_cast<std::seed_seq::result_type>(seed ^ (seed >> 32));
  }

  Mutex mu_;
  std::mt19937_64 engine_ GUARDED_BY(mu_);
};

}  // namespace

int64_t DefaultRand(int64_t n) { return SharedRand::Get().Draw(n); }

Duration Ceiling(const Policy& policy, int n) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t c = policy.Base.count();
  const int64_t max = policy.Max.count();
  for (int i = 0; i < n && c < max; ++i) {
    // The subtraction keeps the test itself from overflowing: with Max 5 s, 4 s is more than 5 s -
    // 4 s, so the ceiling becomes 5 s. A negative c must stay out of max - c, which could
    // overflow.
    if (c > 0 && c > max - c) {
      c = max;  // doubling would pass Max (and could overflow)
    } else if (c < kMin / 2) {
      c = kMin;  // a negative base keeps doubling downwards; saturate
    } else {
      c *= 2;
    }
    if (c == 0 || c == kMin) break;  // doubling changes nothing any more
  }
  return Duration(std::min(c, max));
}

Duration Delay(const Policy& policy, int n, const Rand& rand) {
  Duration ceiling = Ceiling(policy, n);
  if (ceiling <= Duration::zero()) return Duration::zero();
  // Uniform over [0, ceiling] inclusive: the draw is from ceiling + 1 values.
  int64_t values = ceiling.count() == std::numeric_limits<int64_t>::max() ? ceiling.count()
                                                                          : ceiling.count() + 1;
  return Duration(rand ? rand(values) : DefaultRand(values));
}

Error Sleep(const Context& ctx, clock::Clock& clock, Duration d) {
  if (d <= Duration::zero()) return ctx.Err();
  std::shared_ptr<Chan<Time>> timer = clock.After(d);
  // An empty result means that ctx ended before the timer fired.
  if (timer->Recv(ctx).has_value()) return Error();
  return ctx.Err();
}

Backoff::Backoff(const Policy& policy, clock::Clock& clock, Rand rand)
    : policy_(policy), clock_(&clock), rand_(std::move(rand)) {}

Duration Backoff::Next() {
  Duration d = Delay(policy_, attempt_, rand_);
  ++attempt_;
  return d;
}

Error Backoff::Wait(const Context& ctx) { return Sleep(ctx, *clock_, Next()); }

Error Retry(const Context& ctx, clock::Clock& clock, const Policy& policy, const Rand& rand,
            const Retryable& retryable, const std::function<Error(const Context&)>& call) {
  Backoff backoff(policy, clock, rand);
  for (;;) {
    Error err = call(ctx);
    if (err.ok()) return Error();
    if (retryable && !retryable(err)) return err;
    // Attempt() counts the waits already made, so with Attempts = 3 the failure of call 4 sees 3
    // and returns without another wait.
    if (policy.Attempts > 0 && backoff.Attempt() >= policy.Attempts) {
      return Join(ErrRetriesExhausted, err);
    }
    if (Error waited = backoff.Wait(ctx)) return Join(waited, err);
  }
}

}  // namespace cobble::backoff
