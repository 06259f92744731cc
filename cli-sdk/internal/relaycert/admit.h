// Relay admission: the relay's address, the refusal error, the call that asks one relay to
// admit the device, and the loop that keeps an admission fresh while a session lives.
//
// Thread-safety: URL, Backoff and a Refusal are pure; an Admitter made by ConnectAdmitter may
// be called from many threads at once; Keep runs on its caller's thread.
#ifndef COBBLE_CLI_SDK_INTERNAL_RELAYCERT_ADMIT_H_
#define COBBLE_CLI_SDK_INTERNAL_RELAYCERT_ADMIT_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "cli-sdk/internal/relaycert/relay.h"
#include "cobbleward/relay/v1/admit.pb.h"
#include "contracts/lib/clock/clock.h"

namespace cobble::connect {
class HTTPClient;
}

namespace cobble::relaycert {

// Returned, with the refusals' text after it, when no relay admitted the device.
inline const Error ErrRelayRefused = Error::New("relay refused this device");

// "https://" + host, then ":" + port unless the port is 0 or 443; a host holding ":" (an IPv6
// address) is written in brackets. The relay's RPC base URL and its name in refusals.
std::string URL(const Relay& relay);

// One relay that did not admit the device. Text: Relay + ": " + Reason, or
// "<Relay>: <Reason>: <Err's text>" when the relay could not be asked. Unwrap gives Err.
class Refusal : public ErrorImpl {
 public:
  Refusal(std::string relay, std::string reason, Error err = Error())
      : Relay(std::move(relay)), Reason(std::move(reason)), Err(std::move(err)) {}
  std::string Message() const override;
  std::vector<Error> Unwrap() const override;

  std::string Relay;   // the relay's URL
  std::string Reason;  // the relay's words, "refused", or "unreachable"
  Error Err;           // the call's error; empty when the relay answered
};

// Makes one relay admission call: the relay's Admit procedure at URL(relay). Returns the
// decoded answer, or the call's error (transport, TLS, deadline, an error status). Blocks
// until the answer or the end of `ctx`.
using Admitter = std::function<Result<cobbleward::relay::v1::AdmitResponse>(
    const Context& ctx, const Relay& relay, const cobbleward::relay::v1::AdmitRequest& req)>;

// The production Admitter: a unary Connect call with JSON bodies and no extra headers over
// `http`, which verifies every relay's TLS certificate. `http` is shared; REQUIRES: non-null.
Admitter ConnectAdmitter(std::shared_ptr<connect::HTTPClient> http);

// The wait before the next attempt after the n-th consecutive failure (n from 0): 1 s plus a
// uniformly drawn part of (ceiling - 1 s), where the ceiling is 2^n s for n up to 5 and 60 s
// from then on. So the first failure waits exactly 1 s, later ones up to 2, 4, 8, 16, 32 s,
// and every one after that between 1 and 60 s. Draws from the process-wide generator.
Duration Backoff(int n);

// Keeps an admission fresh: runs `admit` 10 minutes after it starts and 10 minutes after each
// success; after a failure it logs "relay admission failed; retrying" at error level (with
// "delay" and "err") and retries after Backoff(failures so far). A value on `wake` runs the
// next attempt at once. Returns only when `ctx` ends (its error) or when `stop` accepts an
// attempt's error (that error). `wake` and `stop` may be empty; an empty `clock` means the
// real clock. Runs `admit` on the calling thread, one attempt at a time; blocks on ctx.
Error Keep(const Context& ctx, clock::Clock* clock, const log::Logger& logger,
           const std::function<Error(const Context&)>& admit,
           const std::shared_ptr<Chan<bool>>& wake, const std::function<bool(const Error&)>& stop);

}  // namespace cobble::relaycert

#endif  // COBBLE_CLI_SDK_INTERNAL_RELAYCERT_ADMIT_H_
