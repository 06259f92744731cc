// libcurl is mapped by the first transfer that needs it and not before, so that a run which
// only talks over dialled connections (or not at all) never pays for loading it. The test has a
// binary of its own: no other test may have made a transfer in this process first.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <memory>

#include "base/conn.h"
#include "base/context.h"
#include "cobbleward/there/v1/admit.pb.h"
#include "devstack/connectserver/connectserver.h"
#include "platform-components/connect/connect.h"

namespace cobble::connect {
namespace {

using cobbleward::there::v1::AdmitRequest;
using cobbleward::there::v1::AdmitResponse;

constexpr const char* kAdmit = "/cobbleward.there.v1.ThereService/Admit";

bool CurlLoaded() {
  void* lib = dlopen("libcurl.so.4", RTLD_LAZY | RTLD_NOLOAD);
  if (lib != nullptr) dlclose(lib);  // gives back only the reference RTLD_NOLOAD took
  return lib != nullptr;
}

TEST(LazyCurl, OnlyATransferOverLibcurlLoadsIt) {
  ASSERT_FALSE(CurlLoaded()) << "libcurl is linked into the test program";
  connectserver::Server server;
  server.Handle<AdmitRequest, AdmitResponse>(
      kAdmit, [](const Context&, const AdmitRequest& req, AdmitResponse* resp,
                 const connectserver::RequestInfo&) {
        resp->set_admitted(true);
        resp->set_reason(req.cert_pem());
        return Error();
      });
  ASSERT_FALSE(server.Start());
  const uint16_t port = server.port();

  auto dialled = std::make_shared<HTTPClient>(
      HTTPConfig{.dial = [port](const Context& ctx) { return DialTCP(ctx, "127.0.0.1", port); }});
  auto http = std::make_shared<HTTPClient>();
  AdmitRequest req;
  req.set_cert_pem("over a dialled connection");
  AdmitResponse resp;
  ASSERT_FALSE(Client(dialled, "http://there.test:7446", kAdmit, Codec::kProto)
                   .CallUnary(Context::Background(), req, &resp));
  EXPECT_EQ(resp.reason(), "over a dialled connection");
  EXPECT_FALSE(CurlLoaded()) << "made clients or a dialled call loaded libcurl";

  req.set_cert_pem("through libcurl");
  ASSERT_FALSE(Client(http, server.BaseURL(), kAdmit, Codec::kProto)
                   .CallUnary(Context::Background(), req, &resp));
  EXPECT_EQ(resp.reason(), "through libcurl");
  EXPECT_TRUE(CurlLoaded());
}

}  // namespace
}  // namespace cobble::connect
