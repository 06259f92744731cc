/*
 * Asks a set of relays to admit the device and keeps that admission fresh. Manager::Admit gets one
 * certificate, hands it to each relay on a thread of its own through admitOne, and lets
 * recordAdmission fold the answers into one result and the status guarded by `mu`. One admitting
 * relay is enough for success. Keep is separate from Manager: it waits on a timer or a wake-up,
 * runs the caller's `admit`, and picks the next wait from the outcome.
 */
#include "cli-sdk/internal/relaycert/admit.h"

#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/format.h"
#include "cli-sdk/here/backoff/backoff.h"
#include "cli-sdk/internal/relaycert/manager.h"
#include "contracts/cobbleward/procedures.h"
#include "platform-components/connect/connect.h"

namespace cobble::relaycert {
namespace {

using cobbleward::relay::v1::AdmitRequest;
using cobbleward::relay::v1::AdmitResponse;

constexpr Duration kAdmitTimeout = 10 * kSecond;
// How long an admission counts when the relay names no end, and how often Keep re-admits.
constexpr Duration kAdmissionPeriod = 10 * kMinute;

std::string JoinMessages(const std::vector<Error>& errs, std::string_view sep) {
  std::string out;
  for (const Error& err : errs) {
    if (!out.empty()) out += sep;
    out += err.Text();
  }
  return out;
}

// Also flattens newlines inside a single relay's error, not just the ones between relays:
// "first\nsecond" becomes "first; second".
std::string ReplaceNewlines(std::string text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += "; ";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string URL(const Relay& relay) {
  std::string host = relay.Host;
  // Without brackets, the colons of an IPv6 address could not be told from the one before the
  // port.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  std::string url = "https://" + host;
  if (relay.Port != 0 && relay.Port != 443) url += ":" + std::to_string(relay.Port);
  return url;
}

std::string Refusal::Message() const {
  if (Err.ok()) return Relay + ": " + Reason;
  return Sprintf("%s: %s: %v", Relay, Reason, Err);
}

std::vector<Error> Refusal::Unwrap() const {
  if (Err.ok()) return {};
  return {Err};
}

Admitter ConnectAdmitter(std::shared_ptr<connect::HTTPClient> http) {
  return [http = std::move(http)](const Context& ctx, const Relay& relay,
                                  const AdmitRequest& req) -> Result<AdmitResponse> {
    connect::Client client(http, URL(relay), std::string(contracts::kRelayServiceAdmit),
                           connect::Codec::kJSON);
    AdmitResponse resp;
    if (Error err = client.CallUnary(ctx, req, &resp)) return err;
    return resp;
  };
}

Error Manager::Admit(const Context& ctx, const std::vector<Relay>& relays) {
  if (relays.empty()) return Error();
  // The type is qualified because inside Manager the plain name Cert finds the method.
  Result<relaycert::Cert> current = Cert(ctx);
  if (!current.ok()) {
    MutexLock lock(mu);
    status.Admitted = false;
    status.Until = Time();
    status.LastError = current.err().Text();
    return current.err();
  }
  // Indexed like `relays`, so refusals are reported in list order whichever thread finishes first.
  std::vector<answer> answers(relays.size());
  {
    // Each task writes only its own slot; the threads join when the vector goes.
    std::vector<std::jthread> tasks;
    tasks.reserve(relays.size());
    for (size_t i = 0; i < relays.size(); ++i) {
      tasks.emplace_back([this, &ctx, &relays, &answers, &current, i] {
        answers[i] = admitOne(ctx, relays[i], current->PEM);
      });
    }
  }
  Error result;
  recordAdmission(answers, &result);
  return result;
}

Manager::answer Manager::admitOne(const Context& ctx, const Relay& relay, const std::string& pem) {
  AdmitRequest req;
  req.set_cert_pem(pem);
  // The limit applies to each relay separately. As the calls run side by side, several silent
  // relays cost about 10 s together, not 10 s apiece.
  std::pair<Context, CancelFunc> call = WithTimeout(ctx, kAdmitTimeout);
  Result<AdmitResponse> resp = cfg.Admitter(call.first, relay, req);
  call.second();
  // A timeout or a cancelled context ends up here too, and is reported as "unreachable".
  if (!resp.ok()) return {Time(), Error::Make<Refusal>(URL(relay), "unreachable", resp.err())};
  if (!resp->admitted()) {
    std::string reason = resp->reason().empty() ? "refused" : resp->reason();
    return {Time(), Error::Make<Refusal>(URL(relay), std::move(reason))};
  }
  // Counted from the answer: one that arrives at 10:05 without an end lasts until 10:15.
  if (!resp->has_until()) return {cfg.Clock->Now().Add(kAdmissionPeriod), Error()};
  return {Time::Unix(resp->until().seconds(), resp->until().nanos()), Error()};
}

void Manager::recordAdmission(const std::vector<answer>& answers, Error* result) {
  std::vector<Error> refusals;
  bool admitted = false;
  Time until;
  for (const answer& a : answers) {
    // Keeps the earliest end: 12:00 and 11:30 give 11:30. The `!admitted` test stores the first
    // end, which has nothing to be compared with yet.
    if (a.refusal) {
      refusals.push_back(a.refusal);
    } else if (!admitted || a.until.Before(until)) {
      admitted = true;
      until = a.until;
    }
  }
  MutexLock lock(mu);
  // Refusals enter this error as text, so Is finds ErrRelayRefused in it but not a single relay's
  // cause.
  if (!admitted) {
    *result = Errorf("%w: %s", ErrRelayRefused, ReplaceNewlines(JoinMessages(refusals, "\n")));
    status.Admitted = false;
    status.Until = Time();
    status.LastError = result->Text();
    return;
  }
  status.Admitted = true;
  status.Until = until;
  status.LastError.clear();
  if (!refusals.empty()) {
    cfg.Logger.Warn("some relays refused this device",
                    {{"refusals", JoinMessages(refusals, "\n")}});
  }
}

Duration Backoff(int n) {
  Duration ceiling = 60 * kSecond;
  if (n <= 0) {
    ceiling = kSecond;
  } else if (n <= 5) {
    // The bound on n keeps the shift small however many failures pile up: n = 5 gives 32 s, n = 6
    // stays at 60 s.
    ceiling = kSecond * (int64_t{1} << n);
  }
  // For n = 3 the draw spans 7 s, giving 1 to 8 s; for n = 0 the span is zero.
  return kSecond + Duration(backoff::DefaultRand((ceiling - kSecond).count()));
}

namespace {

// Waits for the timer, a value on `wake` or the end of ctx; returns ctx's error when it ended.
Error WaitNext(const Context& ctx, Chan<Time>& timer, const std::shared_ptr<Chan<bool>>& wake) {
  if (!wake) {
    timer.Recv(ctx);
    return ctx.Err();
  }
  // Chan has no select: a watcher ends the timer wait when a wake-up arrives.
  std::pair<Context, CancelFunc> wait = WithCancel(ctx);
  Context wait_ctx = wait.first;
  CancelFunc cancel = wait.second;
  std::jthread watcher([&wake, wait_ctx, cancel] {
    if (wake->Recv(wait_ctx)) cancel();
  });
  timer.Recv(wait_ctx);
  // Releases the watcher from Recv when the timer fired first; otherwise the join would last until
  // the next wake-up.
  cancel();
  watcher.join();
  // Asks `ctx`, not `wait_ctx`, which is cancelled by now in any case. A wake-up therefore looks
  // the same as a fired timer.
  return ctx.Err();
}

}  // namespace

Error Keep(const Context& ctx, clock::Clock* clock, const log::Logger& logger,
           const std::function<Error(const Context&)>& admit,
           const std::shared_ptr<Chan<bool>>& wake, const std::function<bool(const Error&)>& stop) {
  clock::Clock& clk = clock != nullptr ? *clock : clock::RealClock();
  std::shared_ptr<Chan<Time>> timer = clk.After(kAdmissionPeriod);
  int failures = 0;
  for (;;) {
    if (Error err = WaitNext(ctx, *timer, wake)) return err;
    timer.reset();  // abandon a timer a wake-up cut short
    Error err = admit(ctx);
    // Checked before `err`, so an attempt that failed because the context ended is neither logged
    // nor retried.
    if (Error done = ctx.Err()) return done;
    if (err.ok()) {
      failures = 0;
      timer = clk.After(kAdmissionPeriod);
      continue;
    }
    if (stop && stop(err)) return err;
    // Uses the count before this failure is added, so the first one gets Backoff(0), exactly 1 s.
    Duration delay = Backoff(failures);
    logger.Error("relay admission failed; retrying", {{"delay", delay}, {"err", err}});
    timer = clk.After(delay);
    ++failures;
  }
}

}  // namespace cobble::relaycert
