// A first connection and a real ssh login through cobble-ssh to a stock WireGuard there:
// wireguard-go in a network namespace made by this test, joined to the host by a veth pair and
// configured from the keys alone (its interface address is the there's in-tunnel address, the
// device's is its peer's allowed IP), an sshd inside the namespace on the there's tunnel
// address, and the devstack registry handing out the there's key and veth endpoint. A stock
// peer has no admission service, so its refused admission port counts as admitting.
// Needs root, `ip netns`, wireguard-go, wg and OpenSSH; skips with the reason otherwise.
// Namespaces left behind by an earlier run that died are removed at start.
#include <sys/stat.h>

#include <memory>
#include <string>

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

  // The peer tunnel interop tests use 10.233/16 and 10.234/16.
  std::unique_ptr<pt::StockThere> there_ = std::make_unique<pt::StockThere>(235);
};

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
