// Capped exponential backoff with full jitter, and a retry loop built on it. The n-th delay
// (n from 0) is drawn uniformly from [0, min(Base * 2^n, Max)].
//
// Thread-safety: DefaultRand, Ceiling, Delay, Sleep and Retry may be called from any thread.
// A Backoff belongs to one retry loop on one thread.
#ifndef COBBLE_CLI_SDK_HERE_BACKOFF_BACKOFF_H_
#define COBBLE_CLI_SDK_HERE_BACKOFF_BACKOFF_H_

#include <cstdint>
#include <functional>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "contracts/lib/clock/clock.h"

namespace cobble::backoff {

// Returned, joined before the last call's error, when Retry used up its retries.
inline const Error ErrRetriesExhausted = Error::New("backoff: retries exhausted");

// Maps a positive n to an integer uniformly distributed in [0, n).
using Rand = std::function<int64_t(int64_t n)>;

// The process-wide generator: seeded unpredictably at first use, safe for concurrent use, not
// cryptographic. n <= 1 gives 0.
int64_t DefaultRand(int64_t n);

struct Policy {
  Duration Base{};   // ceiling of the first delay
  Duration Max{};    // cap on the ceiling of any delay
  int Attempts = 0;  // retries after the first call; 0 or less means unlimited
};

// 1 s, 60 s, 3 retries: at most 4 calls, with delays from [0, 1 s], [0, 2 s] and [0, 4 s].
inline constexpr Policy DefaultPolicy{kSecond, 60 * kSecond, 3};

// The ceiling of delay n: Base doubled n times, but only while below Max, and then capped
// at Max. Saturates rather than overflowing.
Duration Ceiling(const Policy& policy, int n);
// One delay for attempt n, uniform in [0, Ceiling(n)] nanoseconds; 0, without calling `rand`,
// when the ceiling is 0 or negative. An empty `rand` means DefaultRand.
Duration Delay(const Policy& policy, int n, const Rand& rand);

// Waits for `d` on `clock` or for the end of `ctx`, whichever comes first. Returns success
// when the time elapsed, else ctx's error (ErrCanceled or ErrDeadlineExceeded). For d <= 0 it
// returns ctx's current error at once.
Error Sleep(const Context& ctx, clock::Clock& clock, Duration d);

// The state of one retry sequence. `clock` must outlive the Backoff.
class Backoff {
 public:
  // An empty `rand` means DefaultRand.
  Backoff(const Policy& policy, clock::Clock& clock, Rand rand = nullptr);

  // The delay for the current attempt; counts the attempt, also when the delay is 0.
  Duration Next();
  // The number of delays handed out so far.
  int Attempt() const { return attempt_; }
  // Sleeps Next() on the clock; returns what Sleep returns.
  Error Wait(const Context& ctx);

 private:
  const Policy policy_;
  clock::Clock* const clock_;
  const Rand rand_;
  int attempt_ = 0;
};

// Decides whether an error is worth another call; empty means every error is.
using Retryable = std::function<bool(const Error&)>;

// Calls `call` with `ctx` until it succeeds (success), `retryable` rejects its error (that
// error, unchanged), the policy's retries are used up (Join(ErrRetriesExhausted, last error))
// or ctx ends while waiting between calls (Join(ctx's error, last error)). Blocks on ctx and
// `clock`; the calls run on the calling thread, one at a time.
Error Retry(const Context& ctx, clock::Clock& clock, const Policy& policy, const Rand& rand,
            const Retryable& retryable, const std::function<Error(const Context&)>& call);

}  // namespace cobble::backoff

#endif  // COBBLE_CLI_SDK_HERE_BACKOFF_BACKOFF_H_
