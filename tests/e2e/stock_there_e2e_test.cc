// A first connection and a real ssh login through cobble-ssh to a stock WireGuard there:
// wireguard-go in a network namespace made by this test, joined to the host by a veth pair and
// configured from the keys alone (its interface address is the there's in-tunnel address, the
// device's is its peer's allowed IP), an sshd inside the namespace on the there's tunnel
// address, and the devstack registry handing out the there's key and veth endpoint. A stock
// peer has no admission service, so its refused admission port counts as admitting.
// Needs root, `ip netns`, wireguard-go, wg and OpenSSH; skips with the reason otherwise.
// Namespaces left behind by an earlier run that died are removed at start.
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "platform-components/peertunnel/interop_netns.h"
#include "platform-components/tunneladdr/nodekey.h"
#include "tests/e2e/e2e_util.h"

namespace cobble::e2e {
namespace {

namespace pt = peertunnel::testing;

class StockThereE2ETest : public DevstackTest {
 protected:
  void SetUp() override {
    std::string why = pt::SkipReason();
    if (!why.empty()) GTEST_SKIP() << why;
    pt::RemoveStaleNamespaces();
    DevstackTest::SetUp();
  }

  void TearDown() override {
    DevstackTest::TearDown();
    there_.reset();
  }

  // Starts the stock there with fresh keys and registers it as "box", offering its echo port.
  void StartEchoBox() {
    Result<tunneladdr::Key> there_private = tunneladdr::NewPrivateKey();
    Result<tunneladdr::Key> psk = tunneladdr::NewPrivateKey();
    Result<tunneladdr::Key> device_public = tunneladdr::ParsePublicKey(node_key_);
    ASSERT_TRUE(there_private.ok() && psk.ok() && device_public.ok());
    ASSERT_EQ(there_->Start(*there_private, *psk, *device_public), "");
    Result<tunneladdr::Key> there_public = tunneladdr::PublicKeyOf(*there_private);
    ASSERT_TRUE(there_public.ok());
    EditRegistry([&](devstack::RegistryConfig& cfg) {
      cfg.theres.push_back({.name = "box",
                            .node_key = tunneladdr::FormatPublicKey(*there_public),
                            .endpoints = {there_->endpoint()},
                            .preshared_key = pt::Hex(*psk),
                            .services = {"tcp:" + std::to_string(pt::kEchoPort)}});
    });
  }

  // Has the registry answer with the there's current endpoint.
  void RegisterEndpoint() {
    EditRegistry([&](devstack::RegistryConfig& cfg) {
      for (auto& t : cfg.theres) {
        if (t.name == "box") t.endpoints = {there_->endpoint()};
      }
    });
  }

  // One run of cobble-ssh to the echo port: its exit status, and what it printed.
  void ExpectEcho(const std::string& text) {
    Child run;
    EXPECT_EQ(RunProxy(std::to_string(pt::kEchoPort), text, run), 0) << run.err();
    EXPECT_EQ(run.out(), text) << run.err();
  }

  int TunnelsStarted() {
    std::string log = ReadAll(app_dir_ + "/run/tunnel-broker.log");
    int n = 0;
    for (size_t at = 0; (at = log.find("msg=\"tunnel started\"", at)) != std::string::npos; ++at) {
      ++n;
    }
    return n;
  }

  // The peer tunnel interop tests use 10.233/16 and 10.234/16.
  std::unique_ptr<pt::StockThere> there_ = std::make_unique<pt::StockThere>(235);
};

// The stock there has no admission service: the refused admission port shows the tunnel works,
// so the broker keeps it, and two runs share one tunnel.
TEST_F(StockThereE2ETest, RunsToAThereWithoutAdmissionShareOneTunnel) {
  StartEchoBox();
  ExpectEcho("first run\n");
  ExpectEcho("second run\n");
  EXPECT_EQ(TunnelsStarted(), 1) << ReadAll(app_dir_ + "/run/tunnel-broker.log");
}

// The there restarts with the same key and port, forgetting the broker's session. The next run,
// once the there has been quiet past the keepalive timeout, handshakes afresh and gets through.
TEST_F(StockThereE2ETest, RunAfterTheThereRestartedOnTheSamePortGetsThrough) {
  StartEchoBox();
  ExpectEcho("before\n");
  // What is tested is the reaction to a quiet peer, so quiet time has to pass: first until the
  // tunnel has settled (a last acknowledgement of the run left unanswered makes WireGuard
  // handshake 15 s later by itself, which would mend a restart by luck), then the keepalive
  // timeout (10 s) after the restart.
  std::this_thread::sleep_for(std::chrono::seconds(16));
  ASSERT_EQ(there_->Restart(), "");
  std::this_thread::sleep_for(std::chrono::seconds(11));
  ExpectEcho("after the restart\n");
}

// The there comes back on another port and the registry says so; the cache still names the old
// endpoint. The run that finds the old one dead asks the registry again and gets through, the
// broker replaces the old tunnel, and later runs are not locked out.
TEST_F(StockThereE2ETest, RunsAfterTheThereMovedToAnotherPortGetThrough) {
  StartEchoBox();
  ExpectEcho("before\n");
  ASSERT_EQ(there_->Restart(pt::kWireguardPort + 1), "");
  RegisterEndpoint();
  ExpectEcho("after the move\n");
  ExpectEcho("and again\n");
}

TEST_F(StockThereE2ETest, FirstConnectionAndSSHLoginInsideTheNamespace) {
  Result<tunneladdr::Key> there_private = tunneladdr::NewPrivateKey();
  Result<tunneladdr::Key> psk = tunneladdr::NewPrivateKey();  // 32 random bytes
  Result<tunneladdr::Key> device_public = tunneladdr::ParsePublicKey(node_key_);
  ASSERT_TRUE(there_private.ok() && psk.ok());
  ASSERT_TRUE(device_public.ok()) << device_public.err().Text();
  Result<tunneladdr::Key> there_public = tunneladdr::PublicKeyOf(*there_private);
  ASSERT_TRUE(there_public.ok());
  ASSERT_EQ(there_->Start(*there_private, *psk, *device_public), "");

  std::string ssh_dir = dir_ + "/ssh";
  std::filesystem::create_directories(ssh_dir);
  std::string why = StartSSHD(ssh_dir, tunneladdr::TunnelIPv6Text(*there_public), 22, sshd_,
                              {"ip", "netns", "exec", there_->ns()});
  if (!why.empty()) GTEST_SKIP() << why;

  EditRegistry([&](devstack::RegistryConfig& cfg) {
    cfg.theres.push_back({.name = "box",
                          .node_key = tunneladdr::FormatPublicKey(*there_public),
                          .endpoints = {there_->endpoint()},
                          .preshared_key = pt::Hex(*psk),
                          .services = {"ssh"}});
  });

  // The namespace's identity as the kernel names it, and this process's for contrast.
  struct stat ns_file;
  ASSERT_EQ(::stat(("/run/netns/" + there_->ns()).c_str(), &ns_file), 0);
  std::string inside = "net:[" + std::to_string(ns_file.st_ino) + "]\n";
  ASSERT_NE(pt::Output("readlink /proc/self/ns/net"), inside);

  Child ssh;
  ASSERT_TRUE(ssh.Start(SSHCommand(ssh_dir, "box", "readlink /proc/self/ns/net"),
                        EnvWith(ProxyEnv(/*debug=*/true))));
  ssh.Feed("");
  EXPECT_EQ(ssh.Wait(), 0) << ssh.err();
  EXPECT_EQ(ssh.out(), inside) << ssh.err();
  // The stock peer refuses the admission port, which the device takes as admission.
  EXPECT_NE(ssh.err().find("there has no admission port; it admits on its allowlist"),
            std::string::npos)
      << ssh.err();
  EXPECT_EQ(ssh.err().find("there admission refused"), std::string::npos) << ssh.err();

  // The first connection started the broker and cached the registry's endpoint.
  EXPECT_NE(BrokerSocket(), "");
  Result<here::accountState> st = AccountState();
  ASSERT_TRUE(st.ok()) << st.err().Text();
  ASSERT_EQ(st->Theres.count("box"), 1u);
  EXPECT_EQ(st->Theres["box"].ThereNodeKey, tunneladdr::FormatPublicKey(*there_public));
}

}  // namespace
}  // namespace cobble::e2e
