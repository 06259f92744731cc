// The registry client over the real Connect transport, against a local Connect server on
// loopback (plain HTTP to localhost, so the client runs in dev mode).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "base/format.h"
#include "cli-sdk/here/regclient/client.h"
#include "contracts/cobbleward/procedures.h"
#include "devstack/connectserver/connectserver.h"
#include "tests/support/temp_dir.h"

namespace cobble::regclient {
namespace {

using connect::Code;
using connectserver::RequestInfo;

// Builds the failure a handler returns: a CallError with one detail, the serialized ErrorDetail
// under its bare type name. The detail text "scripted" differs from the message "scripted
// failure", so a test can tell the client's Detail from its Msg.
cobble::Error RegistryFailure(Code code, registryv1::Reason reason) {
  registryv1::ErrorDetail detail;
  detail.set_reason(reason);
  detail.set_detail("scripted");
  return cobble::Error::Make<connect::CallError>(
      code, "scripted failure",
      std::vector<connect::ErrorDetail>{
          {"cobbleward.registry.v1.ErrorDetail", detail.SerializeAsString()}});
}

class WireTest : public ::testing::Test {
 protected:
  // Handlers are registered before Start. A failed ASSERT here skips the test body, but gtest
  // still runs TearDown, so Stop is also reached when Start was not.
  void SetUp() override {
    auto store = platform::NewFileKeyStore(dir_ + "/keys");
    ASSERT_TRUE(store.ok()) << store.err().Text();
    keys_ = *store;

    server_.Handle<registryv1::ExchangeDeviceAssertionRequest,
                   registryv1::ExchangeDeviceAssertionResponse>(
        std::string(contracts::kAuthServiceExchangeDeviceAssertion),
        [this](const Context&, const registryv1::ExchangeDeviceAssertionRequest& req,
               registryv1::ExchangeDeviceAssertionResponse* resp, const RequestInfo& info) {
          // The exchange is what yields the access token, so the request must not already carry
          // one.
          if (!info.Header("Authorization").empty()) {
            return cobble::Error::New("exchange carried an Authorization header");
          }
          // Only the shape is checked: two dots mean three parts, so "a.b.c" passes and "a.b" is
          // refused as an invalid assertion.
          if (std::count(req.assertion().begin(), req.assertion().end(), '.') != 2) {
            return RegistryFailure(Code::kUnauthenticated, registryv1::REASON_ASSERTION_INVALID);
          }
          // Tokens are numbered from wire-1, and the Connect handler accepts wire-1 alone. A
          // client that exchanged a second time would hold wire-2 and be refused.
          resp->set_access_token(Sprintf("wire-%d", ++exchanges_));
          resp->mutable_expires_at()->set_seconds(Time::Now().UnixSec() + 3600);
          return cobble::Error();
        });
    server_.Handle<registryv1::ConnectRequest, registryv1::ConnectResponse>(
        std::string(contracts::kDeviceServiceConnect),
        [this](const Context&, const registryv1::ConnectRequest& req,
               registryv1::ConnectResponse* resp, const RequestInfo& info) {
          // Counted before the checks, so refused attempts are included in the total.
          ++connects_;
          // The tests pass a plain Context(), so the limit has to come from the client and reach
          // the server with the request. A missing timeout fails, as does one above 10 seconds.
          if (!info.timeout.has_value() || *info.timeout > 10 * kSecond) {
            return cobble::Error::New("attempt without its own deadline");
          }
          if (info.Header("Authorization") != "Bearer wire-1") {
            return RegistryFailure(Code::kUnauthenticated, registryv1::REASON_TOKEN_EXPIRED);
          }
          // Fails the first attempt only. On the second, connects_ is 2 and the request falls
          // through to success.
          if (req.there_name() == "offline" && connects_ == 1) {
            return RegistryFailure(Code::kUnavailable, registryv1::REASON_THERE_OFFLINE);
          }
          if (req.there_name() == "revoked") {
            return RegistryFailure(Code::kUnauthenticated, registryv1::REASON_DEVICE_REVOKED);
          }
          resp->set_connection_id("conn-" + req.there_name());
          return cobble::Error();
        });
    ASSERT_TRUE(server_.Start().ok());
  }
  void TearDown() override { server_.Stop(); }

  // Needs a started server, because the port is part of the base URL. The machine key is created
  // under that same base before the client exists. ASSERT cannot be used in a function that
  // returns a value, so failure is reported with EXPECT and a null pointer, which each test
  // checks.
  std::unique_ptr<Client> NewClient() {
    const std::string base = Sprintf("http://localhost:%d", static_cast<int>(server_.port()));
    EXPECT_TRUE(keys_->Create(base).ok());
    auto client = Client::New({.BaseURL = base,
                               .Dev = true,
                               .DeviceID = "dev-1",
                               .Keys = keys_,
                               .Rand = [](int64_t) { return int64_t{0}; },  // no retry waits
                               .OnDeviceRevoked = [this] { ++revoked_; }});
    EXPECT_TRUE(client.ok()) << client.err().Text();
    return client.ok() ? std::move(*client) : nullptr;
  }

  // Must stay ahead of dir_, which is initialized from it; members are built in declaration order
  // and destroyed in reverse.
  testsupport::TempDir tmp_{"regclient_wire.", "/tmp"};
  const std::string dir_ = tmp_.path();
  std::shared_ptr<platform::FileKeyStore> keys_;
  connectserver::Server server_;
  std::atomic<int> exchanges_{0};
  std::atomic<int> connects_{0};
  std::atomic<int> revoked_{0};
};

// Attempt 1 fails as unavailable with REASON_THERE_OFFLINE, which maps to ActionRetry, and attempt
// 2 succeeds. Two connects against one exchange show that the retry reused the token.
TEST_F(WireTest, ConnectRetriesRegistryDetailFromErrorBody) {
  auto client = NewClient();
  ASSERT_NE(client, nullptr);
  Result<registryv1::ConnectResponse> resp =
      client->Connect(Context(), "offline", false, "ssh", "nodekey:00");
  ASSERT_TRUE(resp.ok()) << resp.err().Text();
  EXPECT_EQ(resp->connection_id(), "conn-offline");
  EXPECT_EQ(connects_, 2);
  EXPECT_EQ(exchanges_, 1);
}

// The code is unauthenticated, as for an expired token, but the reason selects ActionReenroll, so
// the outcome depends on the detail surviving the wire.
TEST_F(WireTest, RevocationOverTheWireWipesKey) {
  auto client = NewClient();
  ASSERT_NE(client, nullptr);
  Result<registryv1::ConnectResponse> resp =
      client->Connect(Context(), "revoked", false, "ssh", "nodekey:00");
  ASSERT_FALSE(resp.ok());
  const Error* reg = As<Error>(resp.err());
  ASSERT_NE(reg, nullptr) << resp.err().Text();
  EXPECT_EQ(reg->Reason, registryv1::REASON_DEVICE_REVOKED);
  EXPECT_EQ(reg->Detail, "scripted");
  EXPECT_EQ(resp.err().Text(), "registry: unauthenticated (device_revoked): scripted failure");
  // Revocation has three effects: the callback fires once, the key stored under the client's base
  // is gone, and a later token request fails with ErrNoDevice.
  EXPECT_EQ(revoked_, 1);
  EXPECT_TRUE(Is(keys_->MachineKey(client->base()).err(), platform::ErrNoMachineKey));
  EXPECT_TRUE(Is(client->AccessToken(Context()).err(), ErrNoDevice));
}

}  // namespace
}  // namespace cobble::regclient
