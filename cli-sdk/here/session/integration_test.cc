// The session against the devstack stand-ins, all in this process on loopback: a registry over
// plain HTTP (dev mode) reached with the real registry client, a relay certificate manager that
// renews through it, two relays that admit (or refuse) the device, and theres with and without
// an admission service that carry an echo service through a real in-process tunnel.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/time.h"
#include "cli-sdk/here/platform/keystore.h"
#include "cli-sdk/here/platform/path.h"
#include "cli-sdk/here/regclient/client.h"
#include "cli-sdk/here/session/admit_there.h"
#include "cli-sdk/here/session/endpoint.h"
#include "cli-sdk/here/session/session.h"
#include "cli-sdk/internal/relaycert/manager.h"
#include "contracts/cobbleward/procedures.h"
#include "devstack/connectserver/connectserver.h"
#include "devstack/connectserver/testcerts.h"
#include "devstack/registry/ca.h"
#include "devstack/registry/config.h"
#include "devstack/registry/enroll.h"
#include "devstack/registry/registry.h"
#include "devstack/registry/testutil.h"
#include "devstack/relay/relay.h"
#include "devstack/there/there.h"
#include "platform-components/connect/connect.h"
#include "platform-components/tunneladdr/nodekey.h"
#include "tests/support/log_capture.h"

namespace cobble::session {
namespace {

// Generous: every wait below ends with its event long before this.
constexpr Duration kDeadline = 60 * kSecond;
constexpr uint16_t kEchoPort = 7;

// Collects every log line of the device side.
using LogLines = testsupport::LogCapture;

// The registry's answer turned into an endpoint the way the account does it, without the
// account's endpoint cache. Remembers every tunnel address it handed out.
class RegistryConnector : public Connector {
 public:
  RegistryConnector(regclient::Client* reg, std::string node_public)
      : reg_(reg), node_public_(std::move(node_public)) {}

  Result<Endpoint> Connect(const Context& ctx, const std::string& there,
                           const std::string& service) override {
    ASSIGN_OR_RETURN(regclient::registryv1::ConnectResponse resp,
                     reg_->Connect(ctx, there, /*by_id=*/false, service, node_public_));
    {
      MutexLock l(mu_);
      addresses_.push_back(resp.address());
    }
    return Endpoint{
        .Address = secret::Value(resp.address()),
        .ThereNodeKey = resp.there_node_key(),
        .ConnectionID = resp.connection_id(),
        .SSHHostKey = resp.ssh_host_key(),
        .Services = std::vector<std::string>(resp.services().begin(), resp.services().end()),
        .RelayRegion = resp.relay_region(),
    };
  }

  std::vector<std::string> Addresses() {
    MutexLock l(mu_);
    return addresses_;
  }

 private:
  regclient::Client* const reg_;
  const std::string node_public_;
  Mutex mu_;
  std::vector<std::string> addresses_ GUARDED_BY(mu_);
};

// The session's two views of one relay certificate manager, as the account adapts it.
struct ManagerAdmitter : RelayAdmitter {
  explicit ManagerAdmitter(std::shared_ptr<relaycert::Manager> m) : manager(std::move(m)) {}
  Error Admit(const Context& ctx, const std::vector<relaycert::Relay>& relays) override {
    return manager->Admit(ctx, relays);
  }
  std::shared_ptr<relaycert::Manager> manager;
};

struct ManagerCerts : Certs {
  explicit ManagerCerts(std::shared_ptr<relaycert::Manager> m) : manager(std::move(m)) {}
  Result<relaycert::Cert> Cert(const Context& ctx) override { return manager->Cert(ctx); }
  std::shared_ptr<relaycert::Manager> manager;
};

std::string NewPublicKey() {
  return tunneladdr::FormatPublicKey(*tunneladdr::PublicKeyOf(*tunneladdr::NewPrivateKey()));
}

// The full base64 lines of every PEM block in `pem` (a short last line is left out: it could
// match by accident).
std::vector<std::string> PEMBody(const std::string& pem) {
  std::vector<std::string> body;
  size_t start = 0;
  while (start < pem.size()) {
    size_t end = pem.find('\n', start);
    if (end == std::string::npos) end = pem.size();
    std::string line = pem.substr(start, end - start);
    if (line.size() >= 32 && !line.starts_with("-----")) body.push_back(line);
    start = end + 1;
  }
  return body;
}

// Writes `message` on a fresh echo connection and expects it back.
void ExpectEcho(const ConnPtr& conn, const std::string& message) {
  ASSERT_TRUE(conn->SetDeadline(std::chrono::steady_clock::now() + kDeadline).ok());
  ASSERT_TRUE(conn->Write(message.data(), message.size()).ok());
  std::string got;
  char buf[4096];
  while (got.size() < message.size()) {
    Result<size_t> n = conn->Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok()) << n.err().Text();
    ASSERT_GT(*n, 0u);
    got.append(buf, *n);
  }
  EXPECT_EQ(got, message);
}

// One devstack registry with one enrolled device, two relays, and two theres: "box" with the
// admission service, named with both relays in its tunnel address, and "plain" without the
// admission service and without relays. The device side is a real registry client on the
// enrolled app state.
class SessionIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::string> dir = testcerts::MakeTempDir("session-integ-");
    ASSERT_TRUE(dir.ok()) << dir.err().Text();
    dir_ = *dir;
    std::filesystem::create_directories(dir_ + "/tls");
    Result<testcerts::LocalhostFiles> tls = testcerts::WriteLocalhostPKI(dir_ + "/tls");
    ASSERT_TRUE(tls.ok()) << tls.err().Text();
    tls_ = *tls;

    Result<devstack::Enrolment> e = devstack::testing::StartAndEnrollDevice(server_, dir_);
    ASSERT_TRUE(e.ok()) << e.err().Text();
    base_ = e->base_url;
    Result<std::string> account = platform::ReadFile(e->account_dir + "/account.json");
    ASSERT_TRUE(account.ok()) << account.err().Text();
    Result<nlohmann::json> parsed = json::Parse(*account);
    ASSERT_TRUE(parsed.ok());
    Result<NodeKey> node = ParseNodeKey(secret::Value((*parsed)["node_key"].get<std::string>()));
    ASSERT_TRUE(node.ok()) << node.err().Text();
    node_ = *node;
    ASSERT_EQ(node_.Public, e->node_public_key);

    Result<std::unique_ptr<devstack::CA>> ca =
        devstack::CA::LoadOrCreate(dir_ + "/reg", Time::Now());
    ASSERT_TRUE(ca.ok()) << ca.err().Text();
    std::shared_ptr<const devstack::CA> registry_ca = std::move(ca).value();
    const std::string ca_file = dir_ + "/reg/" + std::string(devstack::kCACertFile);

    for (std::unique_ptr<devrelay::Relay>* relay : {&relay_a_, &relay_b_}) {
      Result<std::unique_ptr<devrelay::Relay>> r = devrelay::Relay::Start(
          {.cert_file = tls_.cert_file, .key_file = tls_.key_file, .registry_ca_file = ca_file});
      ASSERT_TRUE(r.ok()) << r.err().Text();
      *relay = std::move(r).value();
    }

    Result<devstack::RegistryConfig> rc =
        devstack::LoadConfig(dir_ + "/reg/" + std::string(devstack::kConfigFile));
    ASSERT_TRUE(rc.ok()) << rc.err().Text();
    struct ThereSpec {
      const char* name;
      bool admission;
      std::unique_ptr<devstack::There>* there;
    };
    for (const ThereSpec& spec :
         {ThereSpec{"box", true, &box_}, ThereSpec{"plain", false, &plain_}}) {
      Result<tunneladdr::Key> key = tunneladdr::NewPrivateKey();
      ASSERT_TRUE(key.ok());
      Result<std::unique_ptr<devstack::There>> t =
          devstack::There::Start({.name = spec.name,
                                  .private_key = *key,
                                  .sink_port = 0,
                                  .admission = spec.admission,
                                  .ca_file = ca_file});
      ASSERT_TRUE(t.ok()) << t.err().Text();
      *spec.there = std::move(t).value();
      devstack::ThereEntry entry{
          .name = spec.name,
          .node_key = tunneladdr::FormatPublicKey((*spec.there)->public_key()),
          .endpoints = {(*spec.there)->endpoint()},
          .services = {"tcp:7"}};
      if (spec.admission) {
        for (const auto* relay : {&relay_a_, &relay_b_}) {
          entry.relays.push_back({.host = "127.0.0.1", .port = (*relay)->port(), .insecure = true});
        }
      }
      rc->theres.push_back(entry);
    }

    devstack::Registry::Options opts;
    opts.ca = registry_ca;
    opts.config = *rc;
    opts.audiences = {base_};
    Result<std::unique_ptr<devstack::Registry>> reg = devstack::Registry::New(std::move(opts));
    ASSERT_TRUE(reg.ok()) << reg.err().Text();
    registry_ = std::move(reg).value();
    registry_->Register(server_);

    Result<std::unique_ptr<regclient::Client>> client = regclient::Client::New({
        .BaseURL = base_,
        .Dev = true,
        .DeviceID = "dev-1",
        .Keys = std::make_shared<platform::FileKeyStore>(dir_ + "/app/keys"),
        .Logger = logs_.Logger(),
    });
    ASSERT_TRUE(client.ok()) << client.err().Text();
    reg_ = std::move(client).value();
    connector_ = std::make_shared<RegistryConnector>(reg_.get(), node_.Public);
  }

  void TearDown() override {
    for (const std::shared_ptr<Session>& s : sessions_) s->Close().Ignore();
    sessions_.clear();
    reg_.reset();  // drops the registry client's idle connections
    if (registry_) registry_->Shutdown();
    server_.Stop();
    if (box_) box_->Close();
    if (plain_) plain_->Close();
    if (relay_a_) relay_a_->Stop();
    if (relay_b_) relay_b_->Stop();
    testcerts::RemoveAll(dir_);
  }

  // A relay certificate manager for `node_key` that renews through the registry client and
  // trusts the relays' TLS certificate; `renew` off leaves it without any certificate.
  std::shared_ptr<relaycert::Manager> Manager(const std::string& node_key, bool renew = true) {
    relaycert::Config cfg{
        .NodeKey = node_key,
        .HTTPClient =
            std::make_shared<connect::HTTPClient>(connect::HTTPConfig{.ca_file = tls_.ca_file}),
        .Logger = logs_.Logger(),
    };
    if (renew) {
      regclient::Client* reg = reg_.get();
      cfg.Renew = [reg](const Context& ctx, const std::string& key) -> Result<std::string> {
        ASSIGN_OR_RETURN(auto resp, reg->RenewRelayCert(ctx, key));
        return resp.relay_cert_pem();
      };
    }
    managers_.push_back(std::make_shared<relaycert::Manager>(std::move(cfg)));
    return managers_.back();
  }

  std::shared_ptr<Session> NewSession(const std::string& there,
                                      const std::shared_ptr<relaycert::Manager>& manager) {
    sessions_.push_back(Session::New({
        .There = there,
        .Connector = connector_,
        .NodeKey = node_.Private,
        .Admitter = std::make_shared<ManagerAdmitter>(manager),
        .Certs = std::make_shared<ManagerCerts>(manager),
        .Logger = logs_.Logger(),
    }));
    return sessions_.back();
  }

  Result<ConnPtr> Dial(const std::shared_ptr<Session>& s, uint16_t port) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), kDeadline);
    Result<ConnPtr> conn = s->DialThere(ctx, port);
    if (!conn.ok()) errors_.push_back(conn.err().Text());
    return conn;
  }

  // No credential of this run reaches a log line or an error text: not the access token, not
  // the body of any relay certificate the managers hold, not a tunnel address the registry
  // handed out, not the node private key.
  void ExpectNoCredentialsLeaked() {
    auto [ctx, cancel] = WithTimeout(Context::Background(), kDeadline);
    Result<std::string> token = reg_->AccessToken(ctx);  // the cached one the run used
    ASSERT_TRUE(token.ok()) << token.err().Text();
    struct Secret {
      std::string what;
      std::string text;
    };
    std::vector<Secret> secrets = {
        {"access token", *token},
        {"node private key hex", node_.Private.Reveal().substr(std::string("privkey:").size())},
    };
    for (const std::shared_ptr<relaycert::Manager>& m : managers_) {
      Result<relaycert::Cert> cert = m->Cert(ctx);
      if (!cert.ok()) continue;
      secrets.push_back({"PEM", cert->PEM});
      for (const std::string& line : PEMBody(cert->PEM)) secrets.push_back({"PEM body", line});
    }
    const std::vector<std::string> addresses = connector_->Addresses();
    ASSERT_FALSE(addresses.empty());
    for (const std::string& a : addresses) secrets.push_back({"tunnel address", a});

    std::vector<std::string> texts = logs_.Lines();
    ASSERT_FALSE(texts.empty());
    texts.insert(texts.end(), errors_.begin(), errors_.end());
    for (const Secret& s : secrets) {
      ASSERT_GE(s.text.size(), 32u) << s.what;  // long enough that a match is no accident
      for (const std::string& text : texts) {
        EXPECT_EQ(text.find(s.text), std::string::npos) << s.what << " in: " << text;
      }
    }
  }

  std::string dir_;
  testcerts::LocalhostFiles tls_;
  connectserver::Server server_;
  std::unique_ptr<devstack::Registry> registry_;  // stopped after the server
  std::string base_;
  NodeKey node_;
  std::unique_ptr<devrelay::Relay> relay_a_, relay_b_;
  std::unique_ptr<devstack::There> box_, plain_;
  std::unique_ptr<regclient::Client> reg_;
  std::shared_ptr<RegistryConnector> connector_;
  std::vector<std::shared_ptr<relaycert::Manager>> managers_;
  std::vector<std::shared_ptr<Session>> sessions_;
  LogLines logs_;
  std::vector<std::string> errors_;
};

TEST_F(SessionIntegrationTest, RenewsIsAdmittedByRelaysAndThereAndMovesData) {
  relay_b_->SetRefuse("maintenance");
  std::shared_ptr<relaycert::Manager> manager = Manager(node_.Public);
  std::shared_ptr<Session> s = NewSession("box", manager);

  Result<ConnPtr> conn = Dial(s, kEchoPort);
  ASSERT_TRUE(conn.ok()) << conn.err().Text();
  ExpectEcho(*conn, "through the tunnel and back");
  (*conn)->Close().Ignore();

  // One renewal through the registry, presented to both relays and to the there.
  EXPECT_EQ(registry_->Calls(contracts::kDeviceServiceRenewRelayCert), 1);
  EXPECT_EQ(logs_.With({"msg=\"relay certificate renewed\""}).size(), 1u);
  relaycert::Status status = manager->Status();
  EXPECT_TRUE(status.Admitted);
  EXPECT_EQ(status.LastError, "");
  EXPECT_EQ(status.RenewError, "");
  EXPECT_NE(status.CertNotAfter, Time());
  EXPECT_TRUE(status.Until.After(Time::Now()));

  // The refusing relay is named with its reason in one warning; the other one admitted.
  const std::vector<std::string> warnings =
      logs_.With({"level=WARN", "some relays refused this device"});
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find(relay_b_->BaseURL() + ": maintenance"), std::string::npos)
      << warnings[0];
  EXPECT_EQ(warnings[0].find(relay_a_->BaseURL()), std::string::npos) << warnings[0];
  EXPECT_TRUE(logs_.With({"relay admission failed"}).empty());

  EXPECT_EQ(logs_.With({"msg=\"there admitted this device\"", "there=box"}).size(), 1u);
  EXPECT_EQ(logs_.With({"msg=\"tunnel started\"", "there=box"}).size(), 1u);
  EXPECT_TRUE(s->Connected());

  // A second dial uses the held tunnel: no new renewal, admission or tunnel.
  Result<ConnPtr> again = Dial(s, kEchoPort);
  ASSERT_TRUE(again.ok()) << again.err().Text();
  ExpectEcho(*again, "second stream");
  (*again)->Close().Ignore();
  EXPECT_EQ(registry_->Calls(contracts::kDeviceServiceRenewRelayCert), 1);
  EXPECT_EQ(logs_.With({"msg=\"tunnel started\""}).size(), 1u);

  ExpectNoCredentialsLeaked();
}

TEST_F(SessionIntegrationTest, ThereRefusesACertificateForAnotherNodeKey) {
  // The manager asks for (and gets) a certificate for a key that is not the tunnel's. The
  // relays do not know which key is asking and admit it; the there sees the tunnel peer.
  const std::string other = NewPublicKey();
  std::shared_ptr<relaycert::Manager> manager = Manager(other);
  std::shared_ptr<Session> s = NewSession("box", manager);

  Result<ConnPtr> conn = Dial(s, kEchoPort);
  ASSERT_FALSE(conn.ok());
  const std::string reason =
      "certificate names node key \"" + other + "\", the tunnel peer is \"" + node_.Public + "\"";
  EXPECT_EQ(conn.err().Text(), "box: the there refused this device: " + reason);
  EXPECT_TRUE(Is(conn.err(), ErrThereRefused));
  const ThereRefusal* refusal = As<ThereRefusal>(conn.err());
  ASSERT_NE(refusal, nullptr);
  EXPECT_EQ(refusal->There, "box");
  EXPECT_EQ(refusal->Reason, reason);

  // Final: one connect, no retry, the refused tunnel is not held.
  EXPECT_EQ(registry_->Calls(contracts::kDeviceServiceConnect), 1);
  EXPECT_FALSE(s->Connected());
  EXPECT_TRUE(manager->Status().Admitted);
  EXPECT_EQ(logs_.With({"level=ERROR", "msg=\"there admission refused\"", "there=box"}).size(), 1u);
  EXPECT_TRUE(logs_.With({"msg=\"tunnel started\""}).empty());

  ExpectNoCredentialsLeaked();
}

TEST_F(SessionIntegrationTest, ThereWithoutAdmissionServiceAdmitsOnItsAllowlist) {
  struct Case {
    const char* name;
    bool certificate;
    std::vector<std::string> log;  // the debug line that says why the there counts as admitting
    int renewals;
  };
  const Case cases[] = {
      {"with a relay certificate",
       true,
       {"level=DEBUG", "msg=\"there has no admission port; it admits on its allowlist\"",
        "there=plain", "port=7446"},
       1},
      {"without a relay certificate",
       false,
       {"level=DEBUG",
        "msg=\"no relay certificate and the there has no admission port; it admits on its "
        "allowlist\"",
        "there=plain", "err=\"relaycert: no relay certificate\""},
       0},
  };
  int renewals = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t started = logs_.With({"msg=\"tunnel started\"", "there=plain"}).size();
    std::shared_ptr<Session> s = NewSession("plain", Manager(node_.Public, c.certificate));
    Result<ConnPtr> conn = Dial(s, kEchoPort);
    ASSERT_TRUE(conn.ok()) << conn.err().Text();
    ExpectEcho(*conn, std::string("echo ") + c.name);
    (*conn)->Close().Ignore();
    EXPECT_EQ(logs_.With(c.log).size(), 1u);
    EXPECT_EQ(logs_.With({"msg=\"tunnel started\"", "there=plain"}).size(), started + 1);
    renewals += c.renewals;
    EXPECT_EQ(registry_->Calls(contracts::kDeviceServiceRenewRelayCert), renewals);
    EXPECT_TRUE(s->Close().ok());
  }
  EXPECT_TRUE(logs_.With({"there admission refused"}).empty());
  EXPECT_TRUE(logs_.With({"there admitted this device"}).empty());

  ExpectNoCredentialsLeaked();
}

}  // namespace
}  // namespace cobble::session
