/*
 * Tests relay admission in three layers: the pure helpers (URL, Refusal, Backoff), Manager::Admit
 * against scripted relays, and the Keep loop on a thread of its own. Time comes from a manual
 * clock that starts at kTen, so ends and delays are compared exactly. AdmitTest replaces the
 * Admitter with a function that looks up each host's scripted answer and records the request.
 * KeepTest steps the clock from the test thread and meets the loop through channels; a step has to
 * wait until Keep has armed its timer.
 */
#include "cli-sdk/internal/relaycert/admit.h"

#include <gmock/gmock.h>
#include <google/protobuf/util/time_util.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/mutex.h"
#include "cli-sdk/internal/relaycert/manager.h"
#include "cli-sdk/internal/relaycert/testing/certs.h"
#include "contracts/lib/clock/manual.h"
#include "tests/support/log_capture.h"

namespace cobble {
// Failure messages show times as text.
inline void PrintTo(const Time& t, std::ostream* os) { *os << t.RFC3339Nano(); }
}  // namespace cobble

namespace cobble::relaycert {
namespace {

using cobbleward::relay::v1::AdmitRequest;
using cobbleward::relay::v1::AdmitResponse;
using ::testing::HasSubstr;

const Time kTen = Time::Unix(1767261600, 0);  // 2026-01-01T10:00:00Z
// The end of the certificates minted here, and so the moment at which the manager's certificate
// stops being usable.
const Time kTwelve = kTen.Add(2 * kHour);
const std::string kNode = "nodekey:" + std::string(64, 'a');

std::string Mint(Time from, Time to) {
  // Built on the first call and shared by later ones. It is never deleted, so no destructor runs
  // at exit. Its validity, from a day before kTen to 400 days after, encloses the certificates
  // issued below.
  static const certs::CA* ca = [] {
    Result<certs::CA> made =
        certs::CA::New("relaycert test CA", kTen.Add(-24 * kHour), kTen.Add(400 * 24 * kHour));
    EXPECT_TRUE(made.ok()) << made.err().Text();
    return new certs::CA(std::move(made).value());
  }();
  Result<std::string> pem = certs::IssueRelayCert(*ca, "dev1", "org1", kNode, from, to);
  EXPECT_TRUE(pem.ok()) << pem.err().Text();
  return pem.value_or("");
}

using LogSink = testsupport::LogCapture;

TEST(URLTest, FormatsHostAndPort) {
  struct Case {
    const char* name;
    Relay relay;
    const char* url;
  };
  const Case cases[] = {
      {"default port", {"relay.example", 0}, "https://relay.example"},
      {"port 443 left out", {"relay.example", 443}, "https://relay.example"},
      {"other port", {"relay.example", 8443}, "https://relay.example:8443"},
      {"IPv4 address", {"192.0.2.1", 8443}, "https://192.0.2.1:8443"},
      {"IPv6 with port", {"2001:db8::1", 8443}, "https://[2001:db8::1]:8443"},
      {"IPv6 with 443", {"2001:db8::1", 443}, "https://[2001:db8::1]"},
      {"test flag changes nothing", {"relay.example", 0, true}, "https://relay.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(URL(c.relay), c.url);
  }
}

TEST(RefusalTest, TextAndCause) {
  Error cause = Error::New("connection refused");
  Error answered = Error::Make<Refusal>("https://a", "revoked");
  Error unreachable = Error::Make<Refusal>("https://b:8443", "unreachable", cause);
  EXPECT_EQ(answered.Text(), "https://a: revoked");
  EXPECT_TRUE(answered.Unwrap().empty());
  EXPECT_EQ(unreachable.Text(), "https://b:8443: unreachable: connection refused");
  EXPECT_TRUE(Is(unreachable, cause));
  // One more %w layer on top shows that As reaches a Refusal inside another error.
  const Refusal* r = As<Refusal>(Errorf("wrapped: %w", unreachable));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Relay, "https://b:8443");
  EXPECT_EQ(r->Reason, "unreachable");
}

// What one fake relay answers.
struct Script {
  // Takes precedence: when it is set, the fake relay returns it and the other fields are not
  // looked at.
  Error err;  // a failed call when set
  bool admitted = false;
  std::string reason;
  Time until;  // no until when zero
};
Script Admits(Time until = Time()) { return Script{Error(), true, "", until}; }
// A refusal can carry an end as well, which lets a test show that Admit ignores it.
Script Refuses(std::string reason, Time until = Time()) {
  return Script{Error(), false, std::move(reason), until};
}
Script Fails(Error err) { return Script{std::move(err), false, "", Time()}; }

// The manager from NewManager points back into this fixture for its clock, certificate and call
// records, so it must be destroyed before the fixture. The tests ensure that by holding it in a
// local variable.
class AdmitTest : public ::testing::Test {
 protected:
  // A manager holding a fresh certificate, whose relays answer from `scripts` by host.
  std::unique_ptr<Manager> NewManager(std::map<std::string, Script> scripts) {
    pem = Mint(kTen, kTwelve);
    Config cfg;
    cfg.NodeKey = kNode;
    cfg.Load = [this] {
      ++loads;
      return pem;
    };
    cfg.Clock = &clock;
    cfg.Logger = logs.Logger();
    // Runs on several relay threads at once. `scripts` is the lambda's own copy and is just read,
    // so it needs no lock; the two record lists change and are guarded by `mu`.
    cfg.Admitter = [this, scripts](const Context& ctx, const Relay& relay,
                                   const AdmitRequest& req) -> Result<AdmitResponse> {
      {
        MutexLock lock(mu);
        calls.push_back(relay.Host);
        // Wrong requests are collected here and checked in the test body once the relay threads
        // have joined.
        if (req.cert_pem() != pem) bad_requests.push_back(relay.Host + ": certificate");
        if (!ctx.Deadline()) bad_requests.push_back(relay.Host + ": no deadline");
      }
      // Each host a test passes to Admit needs a script: at() throws for an unknown one, and
      // nothing on the relay's thread catches it.
      const Script& s = scripts.at(relay.Host);
      if (s.err) return s.err;
      AdmitResponse resp;
      resp.set_admitted(s.admitted);
      resp.set_reason(s.reason);
      // Leaves the field unset for a zero time, which sends admitOne down its path for an
      // admission without an end.
      if (!s.until.IsZero()) {
        *resp.mutable_until() =
            google::protobuf::util::TimeUtil::SecondsToTimestamp(s.until.UnixSec());
      }
      return resp;
    };
    return Manager::New(std::move(cfg));
  }

  clock::Manual clock{kTen};
  LogSink logs;
  std::string pem;
  int loads = 0;
  Mutex mu;
  std::vector<std::string> calls GUARDED_BY(mu);
  std::vector<std::string> bad_requests GUARDED_BY(mu);
};

TEST_F(AdmitTest, SucceedsWhenOneRelayAdmitsAndKeepsTheEarliestExpiry) {
  auto m = NewManager({
      {"a", Admits(kTwelve)},
      {"b", Admits(kTen.Add(90 * kMinute))},
      {"c", Refuses("device revoked")},
      {"d", Fails(Error::New("connection refused"))},
  });
  std::vector<Relay> relays = {{"a", 0}, {"b", 0}, {"c", 8443}, {"d", 0}};
  ASSERT_TRUE(m->Admit(Context::Background(), relays).ok());
  Status status = m->Status();
  EXPECT_TRUE(status.Admitted);
  // Of the two admissions, 12:00 and 11:30, the earlier end wins although it comes second in the
  // list.
  EXPECT_EQ(status.Until, kTen.Add(90 * kMinute));
  EXPECT_EQ(status.LastError, "");
  // The certificate's own end is reported separately and is not shortened by the admissions.
  EXPECT_EQ(status.CertNotAfter, kTwelve);
  std::vector<std::string> warnings;
  for (const std::string& line : logs.Lines()) {
    if (line.find("some relays refused this device") != std::string::npos) warnings.push_back(line);
  }
  ASSERT_EQ(warnings.size(), 1u);
  // Joined in list order, c before d, although the calls ran in parallel. The newline between them
  // appears escaped in the log line.
  EXPECT_THAT(warnings[0], HasSubstr("level=WARN msg=\"some relays refused this device\" "
                                     "refusals=\"https://c:8443: device revoked\\nhttps://d: "
                                     "unreachable: connection refused\""));
  // The relay threads have ended by now; the lock is here because the lists are declared
  // GUARDED_BY(mu).
  MutexLock lock(mu);
  EXPECT_EQ(calls.size(), 4u);
  // The streamed part is evaluated only when the check fails, so indexing an empty list cannot
  // happen.
  EXPECT_TRUE(bad_requests.empty()) << bad_requests[0];
}

TEST_F(AdmitTest, FailsWithTheJoinedRefusalsWhenNoRelayAdmits) {
  // Its text spans two lines, which exercises the replacement of newlines within one relay's
  // error.
  Error multi = Join(Error::New("first"), Error::New("second"));
  auto m = NewManager({
      {"a", Refuses("")},
      {"b", Fails(multi)},
      {"c", Refuses("not today", kTwelve)},
      {"ok", Admits(kTwelve)},
  });
  // An earlier success must not survive a failed admission.
  ASSERT_TRUE(m->Admit(Context::Background(), {{"ok", 0}}).ok());
  ASSERT_TRUE(m->Status().Admitted);

  // Three ways to fail in one call: a refusal without a reason, a call that failed, and a refusal
  // that carries an end.
  Error err = m->Admit(Context::Background(), {{"a", 0}, {"b", 444}, {"c", 0}});
  ASSERT_FALSE(err.ok());
  // The empty reason became "refused", and "first" and "second" are split by the same "; " that
  // separates relays.
  EXPECT_EQ(err.Text(),
            "relay refused this device: https://a: refused; https://b:444: unreachable: first; "
            "second; https://c: not today");
  EXPECT_TRUE(Is(err, ErrRelayRefused));
  Status status = m->Status();
  EXPECT_FALSE(status.Admitted);
  EXPECT_TRUE(status.Until.IsZero());
  EXPECT_EQ(status.LastError, err.Text());
}

TEST_F(AdmitTest, AnAdmissionWithoutEndLastsTenMinutesFromTheAnswer) {
  auto m = NewManager({{"a", Admits()}});
  // Moved after the manager was made, so that counting from its creation (10:10) and from the
  // answer (10:15) give different results.
  clock.Set(kTen.Add(5 * kMinute));
  ASSERT_TRUE(m->Admit(Context::Background(), {{"a", 0}}).ok());
  EXPECT_EQ(m->Status().Until, kTen.Add(15 * kMinute));
}

TEST_F(AdmitTest, AnEmptyListTouchesNothing) {
  auto m = NewManager({});
  ASSERT_TRUE(m->Admit(Context::Background(), {}).ok());
  // Not even the certificate is loaded, since the check for an empty list comes first.
  EXPECT_EQ(loads, 0);
  EXPECT_EQ(m->Status(), Status{});
  MutexLock lock(mu);
  EXPECT_TRUE(calls.empty());
}

TEST_F(AdmitTest, ACertificateFailureIsReturnedUnchangedAndRecorded) {
  auto m = NewManager({{"a", Admits()}});
  // Succeeds first, so that the cleared fields below show a change rather than the initial state.
  ASSERT_TRUE(m->Admit(Context::Background(), {{"a", 0}}).ok());
  clock.Set(kTwelve);  // expired, and no renewer
  Error err = m->Admit(Context::Background(), {{"a", 0}});
  // Cert's own error comes back without ErrRelayRefused around it, because no relay was asked.
  EXPECT_TRUE(err.SameAs(ErrNoCert)) << err.Text();
  Status status = m->Status();
  EXPECT_FALSE(status.Admitted);
  EXPECT_TRUE(status.Until.IsZero());
  EXPECT_EQ(status.LastError, "relaycert: no relay certificate");
}

TEST_F(AdmitTest, AsksEveryRelayAtOnce) {
  constexpr int kRelays = 5;
  Mutex barrier_mu;
  CondVar arrived;
  int waiting = 0;
  pem = Mint(kTen, kTwelve);
  Config cfg;
  cfg.NodeKey = kNode;
  cfg.Load = [this] { return pem; };
  cfg.Clock = &clock;
  // Every call waits for all the others; calls made one after another would never meet.
  cfg.Admitter = [&](const Context& ctx, const Relay&,
                     const AdmitRequest&) -> Result<AdmitResponse> {
    MutexLock lock(barrier_mu);
    // Only ever goes up, so a call that wakes late still sees that all five have arrived.
    ++waiting;
    arrived.SignalAll();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The deadline uses real time, because the manual clock stands still here. Calls made one at a
    // time would each run into it and return an error instead of hanging.
    while (waiting < kRelays && !ctx.Done() && std::chrono::steady_clock::now() < deadline) {
      arrived.WaitUntil(barrier_mu, deadline);
    }
    if (waiting < kRelays) return Error::New("relays were asked one at a time");
    AdmitResponse resp;
    resp.set_admitted(true);
    return resp;
  };
  Manager m(std::move(cfg));
  std::vector<Relay> relays;
  for (int i = 0; i < kRelays; ++i) relays.push_back({"r" + std::to_string(i), 0});
  Error err = m.Admit(Context::Background(), relays);
  EXPECT_TRUE(err.ok()) << err.Text();
  EXPECT_THAT(logs.All(), Not(HasSubstr("refused")));
}

TEST(BackoffTest, DelaysStayWithinTheirCeilings) {
  // Covers both sides of the switch at n = 6, where doubling would give 64 s but the ceiling is 60
  // s.
  for (int n = 0; n < 10; ++n) {
    SCOPED_TRACE(n);
    Duration ceiling = n >= 6 ? 60 * kSecond : kSecond * (int64_t{1} << n);
    // Many draws for each n, because a single one would rarely show a delay outside the range. The
    // ceiling itself is excluded.
    for (int draw = 0; draw < 200; ++draw) {
      Duration d = Backoff(n);
      if (n == 0) {
        ASSERT_EQ(d, kSecond);
      } else {
        ASSERT_GE(d, kSecond);
        ASSERT_LT(d, ceiling);
      }
    }
  }
}

// Runs Keep on a thread of its own against the manual clock. Each attempt reports the clock's
// time on `attempts` and answers from the script, failing with "relay down" once it runs out.
class KeepTest : public ::testing::Test {
 protected:
  // Cancels before joining, since Keep would otherwise go on waiting and the join would hang. The
  // thread uses the fixture's members, so it has to end before they go; after WaitResult it is
  // already joined.
  ~KeepTest() override {
    cancel_();
    if (runner_.joinable()) runner_.join();
  }

  void Start(std::vector<Error> script, std::shared_ptr<Chan<bool>> wake = nullptr,
             std::function<bool(const Error&)> stop = nullptr) {
    script_ = std::move(script);
    runner_ = std::thread([this, wake, stop] {
      auto admit = [this](const Context&) {
        size_t i = next_++;
        // Reported before the attempt returns, so a test can see it while Keep has yet to log the
        // outcome or arm the next timer.
        attempts_->Send(clock_.Now());
        return i < script_.size() ? script_[i] : Error::New("relay down");
      };
      // Written before the signal on `done_` and read only after the join, so `result_` needs no
      // lock.
      result_ = Keep(ctx_, &clock_, logs_.Logger(), admit, wake, stop);
      done_->Send(true);
    });
  }

  // The time of the next attempt; the zero time when none came within a generous deadline.
  Time NextAttempt() {
    std::pair<Context, CancelFunc> wait = WithTimeout(Context::Background(), 30 * kSecond);
    std::optional<Time> t = attempts_->Recv(wait.first);
    wait.second();
    return t.value_or(Time());
  }

  // Moves the clock to the armed timer's deadline, `d` from now, checking that it does not
  // fire a nanosecond earlier.
  void AdvanceExactly(Duration d) {
    // Keep arms its timer on another thread. Advancing before that would make the wait start from
    // the later time and shift the attempt. A failed ASSERT leaves just this helper, not the
    // calling test.
    ASSERT_TRUE(clock_.BlockUntilTimers(1, 30 * kSecond));
    clock_.Advance(d - kNanosecond);
    ASSERT_EQ(clock_.PendingTimers(), 1u) << "the timer fired before " << FormatDuration(d);
    clock_.Advance(kNanosecond);
  }

  // The "delay" of the retry lines logged so far, in order.
  std::vector<Duration> LoggedDelays() {
    std::vector<Duration> delays;
    for (const std::string& line : logs_.Lines()) {
      if (line.find("level=ERROR msg=\"relay admission failed; retrying\"") == std::string::npos) {
        continue;
      }
      EXPECT_THAT(line, HasSubstr("err=\"relay down\""));
      // The value starts 7 characters on, after " delay=", and ends at the next space: " delay=1s
      // err=" gives "1s". This relies on another field following the delay, here `err`.
      size_t at = line.find(" delay=");
      size_t end = line.find(' ', at + 1);
      Result<Duration> d = ParseDuration(line.substr(at + 7, end - at - 7));
      EXPECT_TRUE(d.ok()) << line;
      delays.push_back(d.value_or(Duration()));
    }
    return delays;
  }

  Error WaitResult() {
    std::pair<Context, CancelFunc> wait = WithTimeout(Context::Background(), 30 * kSecond);
    // The bounded wait comes first because join has no time limit. If Keep does not return, the
    // thread is left for the destructor.
    bool done = done_->Recv(wait.first).has_value();
    wait.second();
    if (!done) return Error::New("Keep did not return");
    runner_.join();
    return result_;
  }

  clock::Manual clock_{kTen};
  LogSink logs_;
  // Must stay above `ctx_` and `cancel_`, which are initialised from it in declaration order.
  std::pair<Context, CancelFunc> ctx_pair_ = WithCancel(Context::Background());
  Context ctx_ = ctx_pair_.first;
  CancelFunc cancel_ = ctx_pair_.second;
  std::vector<Error> script_;
  // Atomic because the runner thread counts while the test thread reads.
  std::atomic<size_t> next_{0};
  std::shared_ptr<Chan<Time>> attempts_ = std::make_shared<Chan<Time>>(16);
  // One slot lets the runner leave its signal and finish even when no test waits for it.
  std::shared_ptr<Chan<bool>> done_ = std::make_shared<Chan<bool>>(1);
  std::thread runner_;
  Error result_;
};

TEST_F(KeepTest, RetriesWithGrowingJitteredDelaysAndStartsOverAfterASuccess) {
  constexpr int kFailures = 9;
  // Nine failures take n from 0 to 8, past the last doubling and into the constant 60 s ceiling.
  std::vector<Error> script(kFailures, Error::New("relay down"));
  script.push_back(Error());  // then a success, then failures again
  Start(script);

  AdvanceExactly(10 * kMinute);
  Time last = NextAttempt();
  ASSERT_EQ(last, kTen.Add(10 * kMinute));
  for (int n = 0; n < kFailures; ++n) {
    SCOPED_TRACE(n);
    // Keep logs before it arms the timer, so once the timer is pending this failure's line is
    // certain to be there.
    ASSERT_TRUE(clock_.BlockUntilTimers(1, 30 * kSecond));
    std::vector<Duration> delays = LoggedDelays();
    ASSERT_EQ(delays.size(), static_cast<size_t>(n + 1));
    Duration d = delays.back();
    Duration ceiling = n >= 6 ? 60 * kSecond : kSecond * (int64_t{1} << n);
    if (n == 0) {
      EXPECT_EQ(d, kSecond);
    } else {
      EXPECT_GE(d, kSecond);
      EXPECT_LT(d, ceiling);
    }
    AdvanceExactly(d);
    Time next = NextAttempt();
    // The delay that was logged must be the one actually waited.
    ASSERT_EQ(next, last.Add(d));
    last = next;
  }
  // That attempt succeeded: the next comes 10 minutes later, and its failure waits 1 s again.
  AdvanceExactly(10 * kMinute);
  ASSERT_EQ(NextAttempt(), last.Add(10 * kMinute));
  ASSERT_TRUE(clock_.BlockUntilTimers(1, 30 * kSecond));
  EXPECT_EQ(LoggedDelays().back(), kSecond);
  // Ten lines: nine failures and the one after the success. The success itself adds none.
  EXPECT_EQ(LoggedDelays().size(), static_cast<size_t>(kFailures + 1));
  cancel_();
  EXPECT_TRUE(WaitResult().SameAs(ErrCanceled));
}

TEST_F(KeepTest, AWakeUpAttemptsAtOnceAndTheStopPredicateEndsTheLoop) {
  Error fatal = Error::New("device revoked");
  auto wake = std::make_shared<Chan<bool>>(1);
  Start({Error::New("relay down"), fatal}, wake, [&](const Error& err) { return Is(err, fatal); });
  // Makes sure that Keep has armed its ten-minute timer, so the wake-up has a wait to cut short.
  ASSERT_TRUE(clock_.BlockUntilTimers(1, 30 * kSecond));
  ASSERT_TRUE(wake->Send(true));
  EXPECT_EQ(NextAttempt(), kTen);  // no time passed
  // The first error is not accepted by the predicate: a retry after exactly 1 s.
  AdvanceExactly(kSecond);
  // AdvanceExactly also insisted on a single pending timer, so the one cut short by the wake-up
  // must no longer count.
  EXPECT_EQ(NextAttempt(), kTen.Add(kSecond));
  // The second attempt brings `fatal`, which the predicate accepts, and Keep hands that same error
  // back instead of retrying.
  EXPECT_TRUE(WaitResult().SameAs(fatal));
}

TEST_F(KeepTest, EndsWithTheContext) {
  Start({});
  // Lets Keep reach its first wait, so the cancellation interrupts the wait rather than the start.
  ASSERT_TRUE(clock_.BlockUntilTimers(1, 30 * kSecond));
  cancel_();
  EXPECT_TRUE(WaitResult().SameAs(ErrCanceled));
  // The ended wait returns directly, without a last attempt.
  EXPECT_EQ(next_.load(), 0u);
}

}  // namespace
}  // namespace cobble::relaycert
