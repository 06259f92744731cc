// A real OpenSSH client through cobble-ssh to a real sshd behind the devstack there, over the
// relayed path only: the there registers at a devstack relay (in this process) and with the
// registry without any UDP endpoint, so the tunnel address the registry hands out names the
// relay region alone. cobble-ssh (and the tunnel broker it starts) trust the relay's TLS
// certificate, for the relay admission and for the tunnel, through COBBLE_RELAY_CA_FILE.
// Also the peer tunnel's developer tool as the proxy command, to the same kind of there directly.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "devstack/connectserver/testcerts.h"
#include "devstack/relay/relay.h"
#include "devstack/there/registration.h"
#include "platform-components/tunneladdr/nodekey.h"
#include "tests/e2e/e2e_util.h"

namespace cobble::e2e {
namespace {

class RelayE2ETest : public DevstackTest {
 protected:
  void TearDown() override {
    DevstackTest::TearDown();  // the runs' broker first: it holds a registration at the relay
    if (relay_) relay_->Stop();
  }

  std::unique_ptr<devrelay::Relay> relay_;
};

TEST_F(RelayE2ETest, OpenSSHOverTheRelayOnly) {
  const std::string ssh_dir = dir_ + "/ssh";
  uint16_t ssh_port = 0;
  if (std::string why = StartLoopbackSSHD(ssh_dir, &ssh_port); !why.empty()) GTEST_SKIP() << why;

  Result<tunneladdr::Key> there_key = tunneladdr::NewPrivateKey();
  ASSERT_TRUE(there_key.ok());
  Result<tunneladdr::Key> there_public = tunneladdr::PublicKeyOf(*there_key);
  ASSERT_TRUE(there_public.ok());

  const std::string pki_dir = dir_ + "/relay-pki";
  std::filesystem::create_directories(pki_dir);
  Result<testcerts::LocalhostFiles> pki = testcerts::WriteLocalhostPKI(pki_dir);
  ASSERT_TRUE(pki.ok()) << pki.err().Text();
  devrelay::Config rc;
  rc.cert_file = pki->cert_file;
  rc.key_file = pki->key_file;
  rc.registry_ca_file = reg_dir_ + "/ca.pem";
  // The relay knows the there's key; the device is admitted by its relay certificate, which
  // the session presents over HTTPS before it uses the tunnel.
  rc.there_keys = {*there_public};
  Result<std::unique_ptr<devrelay::Relay>> relay = devrelay::Relay::Start(rc);
  ASSERT_TRUE(relay.ok()) << relay.err().Text();
  relay_ = std::move(*relay);

  ASSERT_TRUE(there_.Start(
      {COBBLE_DEVSTACK_THERE, "--name", "box", "--listen", "127.0.0.1:0", "--registry-state",
       reg_dir_, "--key", tunneladdr::FormatPrivateKey(*there_key), "--relay",
       "127.0.0.1:" + std::to_string(relay_->port()), "--relay-ca", pki->ca_file, "--no-direct",
       "--forward", "22=127.0.0.1:" + std::to_string(ssh_port), "--services", "ssh"},
      EnvWith({})));
  ASSERT_NE(there_.WaitLine("ready "), "") << there_.err();
  {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 30 * kSecond);
    ASSERT_TRUE(relay_->WaitRegistered(ctx, *there_public)) << there_.err();
  }
  Result<devstack::RegistryConfig> reg = devstack::LoadConfig(reg_dir_ + "/registry.json");
  ASSERT_TRUE(reg.ok()) << reg.err().Text();
  ASSERT_EQ(reg->theres.size(), 1u);
  EXPECT_TRUE(reg->theres[0].endpoints.empty()) << "the registry hands out no direct path";
  ASSERT_EQ(reg->theres[0].relays.size(), 1u);

  std::map<std::string, std::string> env = ProxyEnv();
  env["COBBLE_RELAY_CA_FILE"] = pki->ca_file;
  for (const char* word : {"first", "second"}) {
    SCOPED_TRACE(word);
    Child ssh;
    ASSERT_TRUE(
        ssh.Start(SSHCommand(ssh_dir, "box", std::string("echo relayed-") + word), EnvWith(env)));
    ssh.Feed("");
    EXPECT_EQ(ssh.Wait(), 0) << ssh.err() << ReadAll(app_dir_ + "/run/tunnel-broker.log");
    EXPECT_EQ(ssh.out(), std::string("relayed-") + word + "\n") << ssh.err();
  }
  EXPECT_GT(relay_->stats().forwarded, 0u) << "the session's bytes went through the relay";
}

// Writes `value` to a new file readable by its owner only; empty on success.
std::string WriteSecret(const std::string& path, const std::string& value) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return "open " + path;
  bool ok = write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
  close(fd);
  return ok ? "" : "write " + path;
}

// The developer tool takes a tunnel address and a node key and nothing else of the service: no
// account, no registry call, no admission. Pointed at the tunnel address the there wrote to its
// state file, it carries a real ssh session to the sshd the there forwards port 22 to.
TEST_F(RelayE2ETest, DeveloperToolCarriesOpenSSHToTheThere) {
  const std::string ssh_dir = dir_ + "/ssh";
  uint16_t ssh_port = 0;
  if (std::string why = StartLoopbackSSHD(ssh_dir, &ssh_port); !why.empty()) GTEST_SKIP() << why;
  StartThere({"22=127.0.0.1:" + std::to_string(ssh_port)}, "ssh");
  devstack::ThereState state;
  ASSERT_TRUE(json::Unmarshal(ReadAll(reg_dir_ + "/there-box.json"), state).ok());
  ASSERT_NE(state.tunnel_address, "");
  Result<tunneladdr::Key> device_key = tunneladdr::NewPrivateKey();
  ASSERT_TRUE(device_key.ok());
  const std::string address_file = dir_ + "/there.address";
  const std::string key_file = dir_ + "/device.key";
  ASSERT_EQ(WriteSecret(address_file, state.tunnel_address), "");
  ASSERT_EQ(WriteSecret(key_file, tunneladdr::FormatPrivateKey(*device_key)), "");

  const std::string proxy = std::string(COBBLE_TUNNEL_DIAL) + " --address-file " + address_file +
                            " --key-file " + key_file + " %p";
  Child ssh;
  ASSERT_TRUE(ssh.Start(SSHCommand(ssh_dir, "box", "echo through-the-tool", proxy), EnvWith({})));
  ssh.Feed("");
  EXPECT_EQ(ssh.Wait(), 0) << ssh.err();
  EXPECT_EQ(ssh.out(), "through-the-tool\n") << ssh.err();
}

}  // namespace
}  // namespace cobble::e2e
