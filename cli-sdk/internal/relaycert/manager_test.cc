#include "cli-sdk/internal/relaycert/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/mutex.h"
#include "cli-sdk/internal/relaycert/testing/certs.h"
#include "contracts/lib/clock/manual.h"

namespace cobble {
// Failure messages show times as text.
inline void PrintTo(const Time& t, std::ostream* os) { *os << t.RFC3339Nano(); }
}  // namespace cobble

namespace cobble::relaycert {
namespace {

using ::testing::HasSubstr;

const Time kTen = Time::Unix(1767261600, 0);  // 2026-01-01T10:00:00Z
// The midpoint of a certificate valid from kTen to kTwelve, and so the moment from which it is due
// for renewal.
const Time kEleven = kTen.Add(kHour);
const Time kTwelve = kTen.Add(2 * kHour);
const std::string kNode = "nodekey:" + std::string(64, 'a');
const std::string kOtherNode = "nodekey:" + std::string(64, 'b');

const certs::CA& TestCA() {
  // Made at the first call and kept for the whole process, so the tests share one CA key. Its
  // validity, from a day before kTen to 400 days after, spans every certificate minted here.
  static const certs::CA* ca = [] {
    Result<certs::CA> made =
        certs::CA::New("relaycert test CA", kTen.Add(-24 * kHour), kTen.Add(400 * 24 * kHour));
    EXPECT_TRUE(made.ok()) << made.err().Text();
    return new certs::CA(std::move(made).value());
  }();
  return *ca;
}

// An empty node leaves the node URI out of the certificate. If issuing fails, the test is marked
// failed and the result is "", which the manager would treat as nothing stored.
std::string Mint(Time from, Time to, const std::string& node = kNode) {
  Result<std::string> pem = certs::IssueRelayCert(TestCA(), "dev1", "org1", node, from, to);
  EXPECT_TRUE(pem.ok()) << pem.err().Text();
  return pem.value_or("");
}

// Collects the logger's lines.
class LogSink {
 public:
  // The callback keeps a pointer to this sink, so the sink must outlive every logger made from it.
  log::Logger Logger() {
    return log::Logger::TextTo(
        [this](std::string_view line) {
          MutexLock lock(mu_);
          lines_.emplace_back(line);
        },
        log::Level::kDebug);
  }
  // Lines are joined in the order they arrived, and nothing clears them between the cases of one
  // test.
  std::string Text() {
    MutexLock lock(mu_);
    std::string all;
    for (const std::string& line : lines_) all += line;
    return all;
  }

 private:
  Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

// A registry stand-in: answers renewals from a script (the last entry repeats) and counts them.
struct FakeRegistry {
  Mutex mu;
  std::vector<Result<std::string>> script GUARDED_BY(mu);
  int renewals GUARDED_BY(mu) = 0;
  std::string asked_key GUARDED_BY(mu);

  // Replaces the script but leaves the renewal count alone, and Renew picks its entry by that
  // count. After two renewals a new one-entry script is read at min(2, 0) = 0, so one-entry
  // scripts work at any point, while a longer one would not start at its first entry.
  void Answer(std::vector<Result<std::string>> answers) {
    MutexLock lock(mu);
    script = std::move(answers);
  }
  int Renewals() {
    MutexLock lock(mu);
    return renewals;
  }
  Renewer Renew() {
    return [this](const Context&, const std::string& node_key) -> Result<std::string> {
      MutexLock lock(mu);
      asked_key = node_key;
      // The script needs at least one entry by the time of the first renewal: size() - 1 is
      // unsigned and wraps on an empty one.
      size_t i = std::min(static_cast<size_t>(renewals), script.size() - 1);
      ++renewals;
      return script[i];
    };
  }
};

// The account state stand-in: what Load returns and what Save received.
struct FakeStore {
  explicit FakeStore(std::string text = "") : stored(std::move(text)) {}
  std::string stored;
  Error save_error;
  int loads = 0;
  std::vector<std::pair<std::string, Time>> saved;
};

class ManagerTest : public ::testing::Test {
 protected:
  // The callbacks read the fixture's members at call time, so a test may replace store or the
  // script after the manager is built.
  Config MakeConfig(bool with_renewer = true) {
    Config cfg;
    cfg.NodeKey = kNode;
    cfg.Load = [this] {
      ++store.loads;
      return store.stored;
    };
    // Saving leaves stored untouched, so a test can still compare a later result with the text
    // that was loaded.
    cfg.Save = [this](const std::string& pem, Time not_after) {
      store.saved.emplace_back(pem, not_after);
      return store.save_error;
    };
    if (with_renewer) cfg.Renew = registry.Renew();
    cfg.Clock = &clock;
    cfg.Logger = logs.Logger();
    // Set so that the defaults build no HTTP client; an admission attempted by mistake would fail
    // with this message.
    cfg.Admitter = [](const Context&, const Relay&, const cobbleward::relay::v1::AdmitRequest&)
        -> Result<cobbleward::relay::v1::AdmitResponse> { return Error::New("no relays here"); };
    return cfg;
  }

  clock::Manual clock{kTen};
  LogSink logs;
  FakeRegistry registry;
  FakeStore store;
};

TEST_F(ManagerTest, LoadsAtFirstUseOnlyAndPresentsAFreshCertificateAsStored) {
  store.stored = Mint(kTen, kTwelve);
  Manager m(MakeConfig());
  EXPECT_EQ(store.loads, 0);
  // Construction alone loads nothing, so there is no expiry to report yet.
  EXPECT_TRUE(m.Status().CertNotAfter.IsZero());
  // The second pass must be served from memory: one load in total and no renewal. The registry has
  // no script here, which is fine only because it is never asked.
  for (int i = 0; i < 2; ++i) {
    Result<Cert> cert = m.Cert(Context::Background());
    ASSERT_TRUE(cert.ok()) << cert.err().Text();
    EXPECT_EQ(cert->PEM, store.stored);
  }
  EXPECT_EQ(store.loads, 1);
  EXPECT_EQ(registry.Renewals(), 0);
  EXPECT_EQ(m.Status().CertNotAfter, kTwelve);
}

TEST_F(ManagerTest, RenewsAtHalfLifeAndPresentsTheOldOneUntilItExpires) {
  store.stored = Mint(kTen, kTwelve);
  Error down = Error::New("registry down");
  registry.Answer({down});
  Manager m(MakeConfig());

  // One nanosecond before the midpoint the certificate is still fresh, so the registry is left
  // alone.
  clock.Set(kEleven.Add(-kNanosecond));
  ASSERT_TRUE(m.Cert(Context::Background()).ok());
  EXPECT_EQ(registry.Renewals(), 0);

  // At 11:30 the certificate is past its midpoint but not its end: a renewal is tried, fails, and
  // the old one is returned.
  clock.Set(kEleven.Add(30 * kMinute));
  Result<Cert> old = m.Cert(Context::Background());
  ASSERT_TRUE(old.ok()) << old.err().Text();
  EXPECT_EQ(old->PEM, store.stored);
  EXPECT_EQ(registry.Renewals(), 1);
  EXPECT_EQ(m.Status().RenewError, "registry down");
  EXPECT_THAT(
      logs.Text(),
      HasSubstr("level=WARN msg=\"relay certificate renewal failed; presenting the current "
                "one until it expires\" expires=2026-01-01T12:00:00Z err=\"registry down\""));

  // The expiry instant itself no longer counts as usable, so the same registry failure now reaches
  // the caller.
  clock.Set(kTwelve);
  Result<Cert> gone = m.Cert(Context::Background());
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.err().Text(), "renew relay certificate: registry down");
  // The cause is wrapped and not just quoted, so callers can still match it.
  EXPECT_TRUE(Is(gone.err(), down));

  std::string renewed = Mint(kTwelve, kTwelve.Add(2 * kHour));
  registry.Answer({renewed});
  Result<Cert> fresh = m.Cert(Context::Background());
  ASSERT_TRUE(fresh.ok()) << fresh.err().Text();
  EXPECT_EQ(fresh->PEM, renewed);
  // Three renewals were asked for, but only the successful one reached Save.
  ASSERT_EQ(store.saved.size(), 1u);
  EXPECT_EQ(store.saved[0].first, renewed);
  EXPECT_EQ(store.saved[0].second, kTwelve.Add(2 * kHour));
  Status status = m.Status();
  EXPECT_EQ(status.RenewError, "");
  EXPECT_EQ(status.CertNotAfter, kTwelve.Add(2 * kHour));
  EXPECT_THAT(
      logs.Text(),
      HasSubstr("level=INFO msg=\"relay certificate renewed\" expires=2026-01-01T14:00:00Z"));
}

TEST_F(ManagerTest, RenewsAtTheFirstCallWhenNothingStoredIsUsable) {
  struct Case {
    const char* name;
    std::string stored;
    const char* log;  // expected in the log, or ""
  };
  // The expired case runs from 06:00 to 10:00 and the clock stands at 10:00, so it ends exactly
  // now. The cases with a wrong or absent node key are within their dates and fail on the key
  // alone.
  const Case cases[] = {
      {"nothing stored", "", ""},
      {"stored for another node key", Mint(kTen, kTwelve, kOtherNode), ""},
      {"stored without a node key", Mint(kTen, kTwelve, ""), ""},
      {"stored and expired", Mint(kTen.Add(-4 * kHour), kTen), ""},
      {"stored text unreadable", "not a certificate",
       "level=WARN msg=\"stored relay certificate unreadable; renewing\" "
       "err=\"relaycert: not a PEM certificate\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store resets the load and save records for each case. The registry's count runs on
    // across cases, which is why it is compared with the value taken before the call.
    store = FakeStore(c.stored);
    std::string renewed = Mint(kTen, kTwelve);
    registry.Answer({renewed});
    int before = registry.Renewals();
    Manager m(MakeConfig());
    Result<Cert> cert = m.Cert(Context::Background());
    ASSERT_TRUE(cert.ok()) << cert.err().Text();
    EXPECT_EQ(cert->PEM, renewed);
    EXPECT_EQ(registry.Renewals(), before + 1);
    EXPECT_EQ(store.saved.size(), 1u);
    if (*c.log != '\0') {
      EXPECT_THAT(logs.Text(), HasSubstr(c.log));
    }
  }
  MutexLock lock(registry.mu);
  EXPECT_EQ(registry.asked_key, kNode);
}

// A renewal that answers with a bad certificate is an error to the caller, unlike a renewal call
// that fails, which falls back to the current certificate.
TEST_F(ManagerTest, RefusesABadRenewalEvenWhileTheCurrentOneIsUsable) {
  struct Case {
    const char* name;
    std::string renewed;
    std::string error;
    // Status keeps the bare parse error, while the returned error adds a prefix. For a wrong node
    // key both texts are the same.
    std::string renew_error;
  };
  const std::string other_key_error =
      "renewed relay certificate names node key \"" + kOtherNode + "\", not this device's";
  const Case cases[] = {
      {"unreadable", "garbage", "renewed relay certificate: relaycert: not a PEM certificate",
       "relaycert: not a PEM certificate"},
      {"empty", "", "renewed relay certificate: relaycert: not a PEM certificate",
       "relaycert: not a PEM certificate"},
      {"another node key", Mint(kEleven, kTwelve.Add(kHour), kOtherNode), other_key_error,
       other_key_error},
      {"no node key", Mint(kEleven, kTwelve.Add(kHour), ""),
       "renewed relay certificate names node key \"\", not this device's",
       "renewed relay certificate names node key \"\", not this device's"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store = FakeStore(Mint(kTen, kTwelve));
    // Back to 10:00, as the previous case left the clock at 11:30; the first call must find the
    // certificate fresh so that it is held before the bad renewal.
    clock.Set(kTen);
    Manager m(MakeConfig());
    ASSERT_TRUE(m.Cert(Context::Background()).ok());

    clock.Set(kEleven.Add(30 * kMinute));
    registry.Answer({c.renewed});
    Result<Cert> cert = m.Cert(Context::Background());
    ASSERT_FALSE(cert.ok());
    EXPECT_EQ(cert.err().Text(), c.error);
    Status status = m.Status();
    EXPECT_EQ(status.RenewError, c.renew_error);
    // The refused certificate must not touch the held one: the expiry stays at 12:00, not the
    // 13:00 of the wrongly keyed ones.
    EXPECT_EQ(status.CertNotAfter, kTwelve);
    EXPECT_TRUE(store.saved.empty());

    // The current certificate stayed in place: a failed call falls back to it.
    registry.Answer({Error::New("registry down")});
    Result<Cert> current = m.Cert(Context::Background());
    ASSERT_TRUE(current.ok()) << current.err().Text();
    EXPECT_EQ(current->PEM, store.stored);
  }
}

TEST_F(ManagerTest, ASaveFailureIsLoggedAndTheRenewedCertificateStillUsed) {
  std::string renewed = Mint(kTen, kTwelve);
  registry.Answer({renewed});
  // Save still records the text in the store before it returns this error.
  store.save_error = Error::New("disk full");
  Manager m(MakeConfig());
  Result<Cert> cert = m.Cert(Context::Background());
  ASSERT_TRUE(cert.ok()) << cert.err().Text();
  EXPECT_EQ(cert->PEM, renewed);
  EXPECT_EQ(m.Status().CertNotAfter, kTwelve);
  EXPECT_THAT(logs.Text(), HasSubstr("level=WARN msg=\"relay certificate not saved; it is renewed "
                                     "again next start\" err=\"disk full\""));
  // Held in memory: no second renewal while fresh.
  ASSERT_TRUE(m.Cert(Context::Background()).ok());
  EXPECT_EQ(registry.Renewals(), 1);
}

TEST_F(ManagerTest, WithoutARenewerPresentsOnlyAUsableStoredCertificate) {
  struct Case {
    const char* name;
    std::string stored;
    bool with_load;
    bool ok;
  };
  // The first case runs from 08:30 to 10:30 with the clock at 10:00: its midpoint, 09:30, has
  // passed, yet without a renewer it is presented until it expires.
  const Case cases[] = {
      {"stale but usable", Mint(kTen.Add(-90 * kMinute), kTen.Add(30 * kMinute)), true, true},
      {"nothing stored", "", true, false},
      {"no load function", "", false, false},
      {"expired", Mint(kTen.Add(-2 * kHour), kTen), true, false},
      {"another node key", Mint(kTen, kTwelve, kOtherNode), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store = FakeStore(c.stored);
    Config cfg = MakeConfig(/*with_renewer=*/false);
    if (!c.with_load) cfg.Load = nullptr;
    Manager m(std::move(cfg));
    Result<Cert> cert = m.Cert(Context::Background());
    EXPECT_EQ(cert.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(cert->PEM, c.stored);
    } else {
      // The sentinel comes back as it is, not wrapped in a renewal message, because no renewal was
      // tried.
      EXPECT_TRUE(cert.err().SameAs(ErrNoCert)) << cert.err().Text();
    }
  }
}

TEST_F(ManagerTest, ConcurrentCallersShareOneRenewalAndStatusNeverWaits) {
  std::string renewed = Mint(kTen, kTwelve);
  Mutex mu;
  CondVar changed;
  int entered = 0;
  bool release = false;
  Config cfg = MakeConfig();
  // Holds the renewal open until the test sets release, and counts how many callers got in. The 30
  // s limit keeps a broken test from hanging for ever.
  cfg.Renew = [&](const Context&, const std::string&) -> Result<std::string> {
    MutexLock lock(mu);
    ++entered;
    changed.SignalAll();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!release && std::chrono::steady_clock::now() < deadline) changed.WaitUntil(mu, deadline);
    return renewed;
  };
  Manager m(std::move(cfg));

  // Each thread writes its own element and both are read only after the joins, so the vector needs
  // no lock.
  std::vector<Result<Cert>> results(2, Error::New("not run"));
  std::thread first([&] { results[0] = m.Cert(Context::Background()); });
  {
    // Once entered is 1 the first thread is inside the renewer and therefore holds the manager's
    // renewMu.
    MutexLock lock(mu);
    while (entered == 0) changed.Wait(mu);
  }
  // The renewal is in flight: Status answers at once.
  EXPECT_TRUE(m.Status().CertNotAfter.IsZero());
  std::thread second([&] { results[1] = m.Cert(Context::Background()); });
  {
    // Give a second renewal the chance to start; a correct manager never lets it.
    MutexLock lock(mu);
    // With correct locking entered stays 1 and the wait runs its full 200 ms; a second renewal
    // would end it early and fail the check below.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (entered == 1 && std::chrono::steady_clock::now() < until) changed.WaitUntil(mu, until);
    EXPECT_EQ(entered, 1);
    release = true;
    changed.SignalAll();
  }
  first.join();
  second.join();
  // The second caller gets its turn after the first has stored the result, finds it fresh and
  // returns it without renewing.
  for (const Result<Cert>& r : results) {
    ASSERT_TRUE(r.ok()) << r.err().Text();
    EXPECT_EQ(r->PEM, renewed);
  }
  MutexLock lock(mu);
  EXPECT_EQ(entered, 1);
}

// Zero times are still written out, as year 1; only the two message fields are dropped when empty.
TEST(StatusTest, JSONLeavesOutOnlyEmptyTexts) {
  Status empty;
  EXPECT_EQ(json::Marshal(empty),
            "{\"relay_admitted\":false,\"relay_admitted_until\":\"0001-01-01T00:00:00Z\","
            "\"relay_cert_not_after\":\"0001-01-01T00:00:00Z\"}");
  Status full{.Admitted = true,
              .Until = kEleven,
              .CertNotAfter = kTwelve,
              .LastError = "a",
              .RenewError = "b"};
  EXPECT_EQ(json::Marshal(full),
            "{\"relay_admitted\":true,\"relay_admitted_until\":\"2026-01-01T11:00:00Z\","
            "\"relay_cert_not_after\":\"2026-01-01T12:00:00Z\",\"relay_error\":\"a\","
            "\"relay_renew_error\":\"b\"}");
}

}  // namespace
}  // namespace cobble::relaycert
