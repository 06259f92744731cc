// The registry over the wire, called by curl as an independent Connect JSON client.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>

#include "base/json.h"
#include "cli-sdk/here/platform/path.h"
#include "devstack/connectserver/connectserver.h"
#include "devstack/registry/enroll.h"
#include "devstack/registry/registry.h"
#include "devstack/registry/testutil.h"
#include "tests/support/temp_dir.h"

namespace cobble::devstack {
namespace {

bool HaveCurl() { return std::system("curl --version >/dev/null 2>&1") == 0; }

// Runs curl with a JSON body and returns "<status>\n<body>".
std::string CurlPost(const std::string& url, const std::string& body) {
  // The -w format makes curl print a newline and the HTTP status after the body, so a 200 with
  // body {} comes back as "{}\n200". Body and URL sit inside single quotes in a shell command, so
  // neither may contain a single quote.
  std::string cmd =
      "curl --http1.1 -s -w '\\n%{http_code}' -X POST -H 'Content-Type: application/json' "
      "--data '" +
      body + "' '" + url + "'";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  // An empty string carries no status line, so a failed popen shows up as a failed ends_with check
  // in the test.
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

TEST(RegistryInteropTest, CurlExchangesAnAssertionForAToken) {
  if (!HaveCurl()) GTEST_SKIP() << "curl is not installed";
  testsupport::TempDir tmp("devregistry-interop-");
  const std::string dir = tmp.path();

  std::unique_ptr<Registry> registry;  // outlives the server's handler threads
  connectserver::Server server;
  Result<Enrolment> e = testing::StartAndEnrollDevice(server, dir);
  ASSERT_TRUE(e.ok()) << e.err().Text();
  const std::string base = e->base_url;

  Result<std::unique_ptr<CA>> ca = CA::Generate(Time::Now());
  ASSERT_TRUE(ca.ok());
  Registry::Options opts;
  opts.ca = std::move(ca).value();
  opts.config_path = dir + "/reg/" + std::string(kConfigFile);
  // The assertion below is made out to `base`, so `base` has to be among the accepted audiences.
  opts.audiences = {base};
  // opts.config is left empty, so the devices come from the file at config_path, which New reads
  // before it returns.
  Result<std::unique_ptr<Registry>> reg = Registry::New(std::move(opts));
  ASSERT_TRUE(reg.ok()) << reg.err().Text();
  registry = std::move(reg).value();
  registry->Register(server);

  platform::FileKeyStore keys(dir + "/app/keys");
  // The key is looked up under the same base URL the device was enrolled with; another spelling of
  // the URL would name another account.
  Result<platform::SignerPtr> key = keys.MachineKey(base);
  ASSERT_TRUE(key.ok()) << key.err().Text();
  int64_t now = Time::Now().UnixSec();
  std::string token = testing::SignToken(
      **key, testing::kES256Header, testing::Claims("dev-1", "dev-1", base, now, now + 60, "j1"));
  std::string url = "http://127.0.0.1:" + std::to_string(server.port()) +
                    "/cobbleward.registry.v1.AuthService/ExchangeDeviceAssertion";

  std::string ok = CurlPost(url, "{\"assertion\":\"" + token + "\"}");
  ASSERT_TRUE(ok.ends_with("\n200")) << ok;
  // The status is the last line, so cutting at the last newline leaves just the JSON body, even if
  // that body has newlines of its own.
  Result<nlohmann::json> body = json::Parse(ok.substr(0, ok.rfind('\n')));
  ASSERT_TRUE(body.ok()) << ok;
  // NewToken writes 32 random bytes as hex, two digits each, hence 64 characters.
  EXPECT_EQ((*body)["accessToken"].get<std::string>().size(), 64u);
  EXPECT_TRUE(body->contains("expiresAt"));

  // The same assertion again is a replay: a Connect error body with the registry's detail.
  std::string replay = CurlPost(url, "{\"assertion\":\"" + token + "\"}");
  ASSERT_TRUE(replay.ends_with("\n401")) << replay;
  Result<nlohmann::json> err = json::Parse(replay.substr(0, replay.rfind('\n')));
  ASSERT_TRUE(err.ok()) << replay;
  EXPECT_EQ((*err)["code"], "unauthenticated");
  ASSERT_TRUE((*err)["details"].is_array());
  // RegistryError attaches a single ErrorDetail when the reason is non-zero.
  ASSERT_EQ((*err)["details"].size(), 1u);
  EXPECT_EQ((*err)["details"][0]["type"], "cobbleward.registry.v1.ErrorDetail");
  server.Stop();
}

}  // namespace
}  // namespace cobble::devstack
