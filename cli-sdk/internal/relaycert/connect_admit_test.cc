// The production admission call against a Connect server on loopback HTTPS.
#include <gmock/gmock.h>
#include <google/protobuf/util/time_util.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "base/mutex.h"
#include "cli-sdk/internal/relaycert/manager.h"
#include "cli-sdk/internal/relaycert/testing/certs.h"
#include "contracts/cobbleward/procedures.h"
#include "devstack/connectserver/connectserver.h"
#include "devstack/connectserver/testcerts.h"
#include "platform-components/connect/connect.h"

namespace cobble::relaycert {
namespace {

using cobbleward::relay::v1::AdmitRequest;
using cobbleward::relay::v1::AdmitResponse;
using ::testing::StartsWith;

const std::string kNode = "nodekey:" + std::string(64, 'a');

// A relay stand-in on 127.0.0.1 with a certificate from a CA of its own, and a manager holding
// a fresh relay certificate.
class ConnectAdmitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::string> made = cobble::testcerts::MakeTempDir("relaycert-");
    ASSERT_TRUE(made.ok()) << made.err().Text();
    dir_ = *made;
    Result<cobble::testcerts::LocalhostFiles> pki = cobble::testcerts::WriteLocalhostPKI(dir_);
    ASSERT_TRUE(pki.ok()) << pki.err().Text();
    pki_ = *pki;
    server_ = std::make_unique<connectserver::Server>(
        connectserver::Config{.cert_file = pki_.cert_file, .key_file = pki_.key_file});
    // The handler records how it was called and then answers in a fixed order: a set answer_ wins,
    // an unknown certificate is refused, and anything else is admitted until until_.
    server_->Handle<AdmitRequest, AdmitResponse>(
        std::string(contracts::kRelayServiceAdmit),
        [this](const Context&, const AdmitRequest& req, AdmitResponse* resp,
               const connectserver::RequestInfo& info) -> Error {
          // Requests are handled outside the test body's control, so the recorded fields are
          // shared through mu_. pem_ needs no lock: SetUp is its one writer and is done before a
          // test sends a request.
          MutexLock lock(mu_);
          ++calls_;
          json_ = info.codec == connect::Codec::kJSON;
          timeout_ = info.timeout;
          if (answer_) return answer_;
          if (req.cert_pem() != pem_) {
            // A refusal is a successful call whose response leaves admitted at its default of
            // false, unlike answer_, which fails the call itself.
            resp->set_reason("unknown certificate");
            return Error();
          }
          resp->set_admitted(true);
          *resp->mutable_until() = google::protobuf::util::TimeUtil::SecondsToTimestamp(until_);
          return Error();
        });
    ASSERT_TRUE(server_->Start().ok());

    Time now = Time::Now();
    Result<certs::CA> ca = certs::CA::New("relay cert CA", now.Add(-kHour), now.Add(24 * kHour));
    ASSERT_TRUE(ca.ok()) << ca.err().Text();
    // The validity spans 61 minutes from a minute ago, so its middle is 29.5 minutes ahead and the
    // certificate stays fresh for the length of a test.
    Result<std::string> pem =
        certs::IssueRelayCert(*ca, "dev1", "org1", kNode, now.Add(-kMinute), now.Add(kHour));
    ASSERT_TRUE(pem.ok()) << pem.err().Text();
    pem_ = *pem;
  }

  void TearDown() override {
    // TearDown also runs after a failed ASSERT in SetUp, so the server and the directory may not
    // exist yet. The server stops before its certificate files are removed.
    if (server_) server_->Stop();
    if (!dir_.empty()) cobble::testcerts::RemoveAll(dir_);
  }

  // A manager whose admission calls go through `http` (the default client when null).
  std::unique_ptr<Manager> NewManager(std::shared_ptr<connect::HTTPClient> http) {
    // Load captures the fixture, so a manager must not outlive it; the tests keep theirs in local
    // variables.
    return Manager::New(
        Config{.NodeKey = kNode, .Load = [this] { return pem_; }, .HTTPClient = std::move(http)});
  }
  std::shared_ptr<connect::HTTPClient> TrustingClient() {
    // Trusts the CA that WriteLocalhostPKI made for the server, which is separate from the CA that
    // issues the relay certificate.
    return std::make_shared<connect::HTTPClient>(connect::HTTPConfig{.ca_file = pki_.ca_file});
  }
  Relay Local() const { return Relay{"127.0.0.1", server_->port()}; }
  int Calls() {
    MutexLock lock(mu_);
    return calls_;
  }

  std::string dir_;
  cobble::testcerts::LocalhostFiles pki_;
  std::unique_ptr<connectserver::Server> server_;
  std::string pem_;
  const int64_t until_ = 1893456000;  // 2030-01-01T00:00:00Z
  Mutex mu_;
  int calls_ GUARDED_BY(mu_) = 0;
  bool json_ GUARDED_BY(mu_) = false;
  std::optional<Duration> timeout_ GUARDED_BY(mu_);
  Error answer_ GUARDED_BY(mu_);
};

TEST_F(ConnectAdmitTest, AdmitsOverVerifiedTLSWithJSONBodiesAndADeadline) {
  auto m = NewManager(TrustingClient());
  Error err = m->Admit(Context::Background(), {Local()});
  ASSERT_TRUE(err.ok()) << err.Text();
  // The time must be the one the server sent, which shows that the response was read and not just
  // the call's success.
  EXPECT_EQ(m->Status().Until, Time::Unix(until_, 0));
  MutexLock lock(mu_);
  EXPECT_EQ(calls_, 1);
  EXPECT_TRUE(json_);
  ASSERT_TRUE(timeout_.has_value());
  // An upper bound and not an equality, as the test fixes no exact timeout.
  EXPECT_LE(*timeout_, 10 * kSecond);
}

TEST_F(ConnectAdmitTest, FailedCallsMakeTheRelayUnreachable) {
  struct Case {
    const char* name;
    bool trusted;
    Error answer;
    const char* after_url;
  };
  // The first case fails in the TLS handshake, so its answer is never used. Its text after
  // "unreachable: " is left open because it comes from the TLS layer, while the second case pins
  // the code and message the handler returned.
  const Case cases[] = {
      {"server certificate not trusted", false, Error(), ": unreachable: "},
      {"error status from the relay", true,
       Error::Make<connect::CallError>(connect::Code::kPermissionDenied, "go away"),
       ": unreachable: permission_denied: go away"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      MutexLock lock(mu_);
      answer_ = c.answer;
    }
    // The server and its counter live through both cases, so the count is compared with its value
    // before the call.
    int before = Calls();
    auto m = NewManager(c.trusted ? TrustingClient() : nullptr);
    Error err = m->Admit(Context::Background(), {Local()});
    ASSERT_FALSE(err.ok());
    EXPECT_TRUE(Is(err, ErrRelayRefused));
    EXPECT_THAT(err.Text(), StartsWith("relay refused this device: " + URL(Local()) + c.after_url));
    // An untrusted server must not see the request at all, so the count stays the same; the
    // trusted case adds exactly one, which also rules out a retry.
    EXPECT_EQ(Calls(), before + (c.trusted ? 1 : 0));
  }
}

}  // namespace
}  // namespace cobble::relaycert
