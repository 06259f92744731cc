// The registry path against real peers on loopback: the devstack registry program, serving
// plain HTTP/1.1, behind nginx as the HTTPS front (TLS 1.3 only, HTTP/2), reached by the
// registry client over the Connect transport and by curl as an independent Connect client.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "cli-sdk/here/platform/keystore.h"
#include "cli-sdk/here/platform/path.h"
#include "cli-sdk/here/regclient/client.h"
#include "cli-sdk/internal/relaycert/cert.h"
#include "cobbleward/registry/v1/errors.pb.h"
#include "contracts/cobbleward/procedures.h"
#include "devstack/connectserver/testcerts.h"
#include "devstack/registry/config.h"
#include "devstack/registry/enroll.h"
#include "platform-components/connect/connect.h"
#include "platform-components/tunneladdr/address.h"
#include "platform-components/tunneladdr/nodekey.h"
#include "tests/interop/child.h"
#include "tests/interop/nginx_front.h"

namespace cobble::interop {
namespace {

namespace pb = ::cobbleward::registry::v1;
using platform::JoinPath;
using ::testing::ElementsAre;

// Bounds one curl run, or one client context: in the first test the three calls share a single 30
// seconds.
constexpr Duration kCallLimit = 30 * kSecond;
constexpr Duration kProcessLimit = 20 * kSecond;
constexpr char kDeviceID[] = "dev-1";
constexpr char kThereEndpoint[] = "127.0.0.1:51820";
constexpr char kHostKey[] = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIInteropHostKey";

// The absolute path of `name` in $PATH; "" when it is not there.
std::string FindProgram(const std::string& name) {
  // An unset PATH falls back to the two usual directories. A PATH that is set but empty yields no
  // directory, so the result is "".
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::string candidate = JoinPath({dir, name});
    // Empty entries are skipped: "/usr/bin::/bin" tries /usr/bin, then /bin.
    if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Mirrors the log_format in the front's configuration. The protocol is fixed, so a request that
// fell back to HTTP/1.1 fails the comparison too.
std::string LogLine(std::string_view procedure, int status) {
  return "HTTP/2.0 POST " + std::string(procedure) + " " + std::to_string(status);
}

// The devstack registry program, its state in dir/registry, the nginx front before it, and
// one device enrolled in dir/app under the front's URL, so that its assertions name the
// front as audience. The registry knows one there, "box", with service "ssh".
class RegistryFrontTest : public ::testing::Test {
 protected:
  // The order matters: nginx needs the certificate files and the registry's address, and enrolment
  // needs the front's URL, whose port is known only after nginx has started.
  void SetUp() override {
    if (access(kNginxBinary, X_OK) != 0)
      GTEST_SKIP() << kNginxBinary << " is not installed (Debian package nginx-light)";
    Result<std::string> dir = testcerts::MakeTempDir("cobble-interop-");
    ASSERT_TRUE(dir.ok()) << dir.err().Text();
    dir_ = *dir;
    Result<testcerts::LocalhostFiles> pki = testcerts::WriteLocalhostPKI(dir_);
    ASSERT_TRUE(pki.ok()) << pki.err().Text();
    pki_ = *pki;
    // A fatal assertion inside a helper returns from the helper only; this wrapper makes SetUp
    // stop as well.
    ASSERT_NO_FATAL_FAILURE(StartRegistry());
    ASSERT_TRUE(platform::MkdirAll(JoinPath({dir_, "nginx"}), 0700).ok());
    Result<std::unique_ptr<NginxFront>> front = NginxFront::Start({
        .dir = JoinPath({dir_, "nginx"}),
        .cert_file = pki_.cert_file,
        .key_file = pki_.key_file,
        .upstream = registry_address_,
    });
    ASSERT_TRUE(front.ok()) << front.err().Text();
    front_ = std::move(*front);
    ASSERT_NO_FATAL_FAILURE(EnrollAndConfigure());
  }

  // Runs even when SetUp failed or skipped, so either process may be null and dir_ may be empty.
  // Both processes end before the directory they write into is removed.
  void TearDown() override {
    front_.reset();
    registry_.reset();
    if (!dir_.empty()) testcerts::RemoveAll(dir_);
  }

  // Leaves registry_ running and registry_address_ filled in; SetUp passes the address to nginx as
  // the upstream.
  void StartRegistry() {
    const std::string state = JoinPath({dir_, "registry"});
    ASSERT_TRUE(platform::MkdirAll(state, 0700).ok());
    // Port 0 lets the registry bind a port of the kernel's choice itself, so there is no gap in
    // which another process could take it. The real port is learned from the address file.
    Result<std::unique_ptr<Child>> child = Child::Start(
        {COBBLE_DEVSTACK_REGISTRY, "serve", "--listen", "127.0.0.1:0", "--state", state},
        JoinPath({dir_, "registry.log"}));
    ASSERT_TRUE(child.ok()) << child.err().Text();
    registry_ = std::move(*child);
    // "address" is written once the registry accepts calls.
    Error err = WaitForFile(state, "address", *registry_, kProcessLimit);
    ASSERT_FALSE(err) << err.Text() << "\n" << RegistryLog();
    Result<std::string> address = platform::ReadFile(JoinPath({state, "address"}));
    ASSERT_TRUE(address.ok()) << address.err().Text();
    // The text goes straight into nginx's proxy_pass directive, so a trailing newline must not
    // come along.
    registry_address_ = Trim(*address);
  }

  // Enrols the device with the registry's helper, then names the front as an audience and adds
  // the there. The running registry rereads its configuration before the next call.
  void EnrollAndConfigure() {
    const std::string state = JoinPath({dir_, "registry"});
    Result<devstack::Enrolment> enrolment = devstack::Enroll({
        .app_state_dir = JoinPath({dir_, "app"}),
        .base_url = front_->URL(),
        .device_id = kDeviceID,
        .registry_state_dir = state,
    });
    ASSERT_TRUE(enrolment.ok()) << enrolment.err().Text();
    enrolment_ = *enrolment;

    // Only the public half is kept. The tests compare this key in the answers and open no tunnel
    // to it, so the private half can go when this function returns.
    Result<tunneladdr::Key> there_private = tunneladdr::NewPrivateKey();
    ASSERT_TRUE(there_private.ok());
    Result<tunneladdr::Key> there_public = tunneladdr::PublicKeyOf(*there_private);
    ASSERT_TRUE(there_public.ok());
    there_key_ = tunneladdr::FormatPublicKey(*there_public);

    const std::string config_path = JoinPath({state, std::string(devstack::kConfigFile)});
    // Loaded and changed rather than built afresh, so the settings already in the file survive;
    // only the two lists below are replaced.
    Result<devstack::RegistryConfig> cfg = devstack::LoadConfig(config_path);
    ASSERT_TRUE(cfg.ok()) << cfg.err().Text();
    cfg->audiences = {front_->URL()};
    cfg->theres = {{
        .name = "box",
        .id = "there-box",
        .node_key = there_key_,
        .endpoints = {kThereEndpoint},
        .ssh_host_key = kHostKey,
        .services = {"ssh"},
    }};
    Error err = devstack::SaveConfig(config_path, *cfg);
    ASSERT_FALSE(err) << err.Text();
  }

  std::string RegistryLog() const {
    return platform::ReadFile(JoinPath({dir_, "registry.log"})).value_or("");
  }

  // Opens the key store under dir/app, the directory the device was enrolled in. ASSERT macros
  // need a function returning void, so failures are recorded with EXPECT and reported as a null
  // pointer, which callers must check before use.
  std::unique_ptr<regclient::Client> NewClient() {
    Result<std::shared_ptr<platform::FileKeyStore>> keys =
        platform::NewFileKeyStore(JoinPath({dir_, "app", "keys"}));
    EXPECT_TRUE(keys.ok()) << keys.err().Text();
    if (!keys.ok()) return nullptr;
    // The front's certificate comes from the PKI made for this test, so the client has to be given
    // its CA file.
    auto http = std::make_shared<connect::HTTPClient>(connect::HTTPConfig{.ca_file = pki_.ca_file});
    Result<std::unique_ptr<regclient::Client>> client = regclient::Client::New({
        .BaseURL = front_->URL(),
        .DeviceID = kDeviceID,
        .Keys = *keys,
        .HTTPClient = http,
    });
    EXPECT_TRUE(client.ok()) << client.err().Text();
    return client.ok() ? std::move(*client) : nullptr;
  }

  // Stays empty until the temporary directory exists; TearDown relies on that.
  std::string dir_;
  testcerts::LocalhostFiles pki_;
  std::unique_ptr<Child> registry_;  // declared before front_: nginx stops first
  std::string registry_address_;
  std::unique_ptr<NginxFront> front_;
  devstack::Enrolment enrolment_;
  // The formatted public key of "box", compared later with the key in the registry's answers.
  std::string there_key_;
};

// Makes three calls with one client, checks each answer against what EnrollAndConfigure stored,
// then uses nginx's log to prove which requests were really sent.
TEST_F(RegistryFrontTest, ClientExchangesConnectsAndRenewsThroughTheHTTP2Front) {
  {
    std::unique_ptr<regclient::Client> client = NewClient();
    ASSERT_NE(client, nullptr);
    auto [ctx, cancel] = WithTimeout(Context(), kCallLimit);

    // Fetches the token on its own first, so that a failed exchange shows up here with both logs.
    // Connect and RenewRelayCert below must then reuse this token, as the log check at the end
    // demands.
    Result<std::string> token = client->AccessToken(ctx);
    ASSERT_TRUE(token.ok()) << token.err().Text() << "\nregistry log:\n"
                            << RegistryLog() << "\nnginx error log:\n"
                            << front_->ErrorLog();
    EXPECT_FALSE(token->empty());

    Result<pb::ConnectResponse> endpoint =
        client->Connect(ctx, "box", false, "ssh", enrolment_.node_public_key);
    ASSERT_TRUE(endpoint.ok()) << endpoint.err().Text();
    // This key was saved after the registry had started, so a match also shows that the running
    // process picked up the new configuration.
    EXPECT_EQ(endpoint->there_node_key(), there_key_);
    EXPECT_EQ(endpoint->ssh_host_key(), kHostKey);
    EXPECT_THAT(endpoint->services(), ElementsAre("ssh"));
    EXPECT_FALSE(endpoint->connection_id().empty());
    // The address arrives intact: it names the there's key and endpoint.
    Result<tunneladdr::Address> address = tunneladdr::Parse(endpoint->address());
    ASSERT_TRUE(address.ok()) << address.err().Text();
    EXPECT_EQ(tunneladdr::FormatPublicKey(address->server_key), there_key_);
    // Fatal, because the next line indexes element 0.
    ASSERT_EQ(address->endpoints.size(), 1u);
    EXPECT_EQ(address->endpoints[0].String(), kThereEndpoint);

    Result<pb::RenewRelayCertResponse> renewed =
        client->RenewRelayCert(ctx, enrolment_.node_public_key);
    ASSERT_TRUE(renewed.ok()) << renewed.err().Text();
    Result<relaycert::Cert> cert = relaycert::Parse(renewed->relay_cert_pem());
    ASSERT_TRUE(cert.ok()) << cert.err().Text();
    EXPECT_EQ(cert->DeviceID, kDeviceID);
    EXPECT_EQ(cert->OrgID, "org-dev");
    // The certificate must be bound to the node key sent in the request, and be usable with that
    // key at the present time.
    EXPECT_EQ(cert->NodeKey, enrolment_.node_public_key);
    EXPECT_TRUE(cert->Usable(Time::Now(), enrolment_.node_public_key));
  }
  // Every call went through the front over HTTP/2, and the token was exchanged once.
  Result<std::vector<std::string>> log = front_->StopAndReadAccessLog();
  ASSERT_TRUE(log.ok()) << log.err().Text();
  // ElementsAre checks order and count as well: a second token exchange or a repeated call would
  // add a line and fail here.
  EXPECT_THAT(*log, ElementsAre(LogLine(contracts::kAuthServiceExchangeDeviceAssertion, 200),
                                LogLine(contracts::kDeviceServiceConnect, 200),
                                LogLine(contracts::kDeviceServiceRenewRelayCert, 200)));
}

struct CurlReply {
  std::string http_version;  // as curl's %{http_version} writes it: "2" for HTTP/2
  int status = 0;
  std::string body;
};

// POSTs `body` as a Connect JSON unary request with curl, HTTP/2 over TLS, trusting `ca_file`
// only, with no proxy.
Result<CurlReply> CurlPost(const std::string& curl, const std::string& dir,
                           const std::string& ca_file, const std::string& url,
                           const std::string& body, const std::string& token) {
  // Child sends standard output and error to one file, so this holds the -w text, and curl's
  // message on failure. The response body goes to a file of its own to keep the two apart.
  const std::string out = JoinPath({dir, "curl.out"});
  const std::string body_file = JoinPath({dir, "curl.body"});
  // Child appends to its log, so leftovers would corrupt the next reply: "2 401" followed by
  // another "2 401" reads as "2 4012 401", which parses as status 4012. An old body file could
  // likewise be taken for the new answer.
  std::remove(out.c_str());
  std::remove(body_file.c_str());
  // -s drops the progress meter, which would land in the same file as the -w text, and -S keeps
  // error messages.
  std::vector<std::string> argv = {curl, "--http2", "-sS", "--noproxy", "*", "--cacert", ca_file};
  argv.insert(argv.end(), {"-H", "Content-Type: application/json"});
  argv.insert(argv.end(), {"-H", "Connect-Protocol-Version: 1"});
  if (!token.empty()) argv.insert(argv.end(), {"-H", "Authorization: Bearer " + token});
  // --data-binary makes the request a POST and sends the text unchanged. A body starting with "@"
  // would be read as a file name; the JSON bodies here start with "{".
  argv.insert(argv.end(), {"--data-binary", body, "-o", body_file});
  argv.insert(argv.end(), {"-w", "%{http_version} %{http_code}", url});
  ASSIGN_OR_RETURN(std::unique_ptr<Child> child, Child::Start(argv, out));
  int status = child->Wait(kCallLimit);
  std::string printed = platform::ReadFile(out).value_or("");
  // curl exits with 0 for an HTTP 401 too, since --fail is not given, so this catches transport
  // and TLS failures and a run killed at the limit, not error answers.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return Errorf("curl: %s: %s", StatusText(status), printed);
  CurlReply reply;
  // "2 200" splits into version "2" and status 200.
  std::istringstream in(printed);
  in >> reply.http_version >> reply.status;
  reply.body = platform::ReadFile(body_file).value_or("");
  return reply;
}

// The registry reason in a Connect error body's details: REASON_UNSPECIFIED when none, -1
// when the body is no Connect error body.
int ReasonIn(const std::string& body) {
  std::optional<connect::CallError> err = connect::DecodeErrorBody(body);
  if (!err.has_value()) return -1;
  for (const connect::ErrorDetail& d : err->details()) {
    pb::ErrorDetail detail;
    // Details of another type, or that do not parse, are passed over; the first that fits decides.
    if (d.type == "cobbleward.registry.v1.ErrorDetail" && detail.ParseFromString(d.value))
      return detail.reason();
  }
  return pb::REASON_UNSPECIFIED;
}

TEST_F(RegistryFrontTest, CurlGetsConnectAnswersAndErrorsThroughTheHTTP2Front) {
  const std::string curl = FindProgram("curl");
  if (curl.empty()) GTEST_SKIP() << "curl is not installed";
  // The pipeline's status is grep's, so a result other than 0 means the word HTTP2 was not found
  // among curl's features.
  if (std::system((curl + " -V | grep -qw HTTP2").c_str()) != 0)
    GTEST_SKIP() << "this curl has no HTTP/2 support";

  // A token the registry issued, for the call that should succeed.
  std::string token;
  {
    std::unique_ptr<regclient::Client> client = NewClient();
    ASSERT_NE(client, nullptr);
    auto [ctx, cancel] = WithTimeout(Context(), kCallLimit);
    Result<std::string> t = client->AccessToken(ctx);
    ASSERT_TRUE(t.ok()) << t.err().Text();
    token = *t;
  }
  // Joined without escaping, so the key must hold no quote or backslash. It asks for the same
  // there, service and node key as the client test does.
  const std::string connect_body =
      "{\"thereName\":\"box\",\"service\":\"ssh\",\"nodePublicKey\":\"" +
      enrolment_.node_public_key + "\"}";
  struct Case {
    const char* name;
    std::string_view procedure;
    std::string body;
    bool with_token;
    int status;
    const char* code;  // the error body's "code"; nullptr for a success
    // Compared for error cases only; the success row's 0 is never looked at.
    int reason;
  };
  // The first two rows both expect 401 but differ in the detail: a bad assertion carries a
  // registry reason, while a missing token gives a valid Connect error without one. ReasonIn
  // returns -1 for a malformed body, so that cannot pass as REASON_UNSPECIFIED.
  const Case cases[] = {
      {"assertion that is no token", contracts::kAuthServiceExchangeDeviceAssertion,
       "{\"assertion\":\"not.a.token\"}", false, 401, "unauthenticated",
       pb::REASON_ASSERTION_INVALID},
      {"connect without a token", contracts::kDeviceServiceConnect, connect_body, false, 401,
       "unauthenticated", pb::REASON_UNSPECIFIED},
      {"connect with a token", contracts::kDeviceServiceConnect, connect_body, true, 200, nullptr,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<CurlReply> reply =
        CurlPost(curl, dir_, pki_.ca_file, front_->URL() + std::string(c.procedure), c.body,
                 c.with_token ? token : "");
    // Fatal inside the loop, so a failed curl run ends the whole test, leaving the remaining rows
    // untried.
    ASSERT_TRUE(reply.ok()) << reply.err().Text();
    EXPECT_EQ(reply->http_version, "2");
    EXPECT_EQ(reply->status, c.status) << reply->body;
    Result<nlohmann::json> body = json::Parse(reply->body);
    ASSERT_TRUE(body.ok()) << reply->body;
    ASSERT_TRUE(body->is_object()) << reply->body;
    // A success has no error code to compare, so it is recognised by the there's key and by the
    // absence of "code".
    if (c.code == nullptr) {
      EXPECT_EQ(body->value("thereNodeKey", ""), there_key_) << reply->body;
      EXPECT_FALSE(body->contains("code")) << reply->body;
      continue;
    }
    EXPECT_EQ(body->value("code", ""), c.code) << reply->body;
    EXPECT_EQ(ReasonIn(reply->body), c.reason) << reply->body;
  }
}

}  // namespace
}  // namespace cobble::interop
