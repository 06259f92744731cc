// A real OpenSSH client that trusts only what the registry says: strict host key checking with
// no known_hosts file at all, the there's host key coming from `cobble-ssh known-hosts %H` as
// its KnownHostsCommand, and cobble-ssh as its ProxyCommand, to a real sshd behind the devstack
// there's port forwarding. Skips when OpenSSH cannot run here.
#include <string>
#include <vector>

#include "tests/e2e/e2e_util.h"

namespace cobble::e2e {
namespace {

// The first two fields of a public key file: what a registry reports as a host key.
std::string KeyOf(const std::string& pub_file) {
  std::istringstream line(ReadAll(pub_file));
  std::string type, key;
  line >> type >> key;
  return type + " " + key;
}

class OpenSSHE2ETest : public DevstackTest {
 protected:
  void SetUp() override {
    DevstackTest::SetUp();
    if (HasFatalFailure()) return;
    ssh_dir_ = dir_ + "/ssh";
    std::filesystem::create_directories(ssh_dir_);
    uint16_t port = FreePort();
    ASSERT_NE(port, 0);
    std::string why = StartSSHD(ssh_dir_, "127.0.0.1", port, sshd_);
    if (!why.empty()) GTEST_SKIP() << why;
    StartThere({"22=127.0.0.1:" + std::to_string(port)}, "ssh");
  }

  // Makes the registry report `key` as the there's SSH host key.
  void ReportHostKey(const std::string& key) {
    EditRegistry([&](devstack::RegistryConfig& cfg) {
      for (devstack::ThereEntry& t : cfg.theres) {
        if (t.name == "box") t.ssh_host_key = key;
      }
    });
  }

  // ssh to `host` running `command`, checking host keys strictly against the registry only.
  std::vector<std::string> StrictSSH(const std::string& host, const std::string& command,
                                     const std::vector<std::string>& options = {}) {
    std::vector<std::string> argv = SSHCommand(ssh_dir_, host, command);
    for (std::string& a : argv) {
      if (a == "StrictHostKeyChecking=no") a = "StrictHostKeyChecking=yes";
    }
    std::vector<std::string> extra = {
        "-o", "GlobalKnownHostsFile=/dev/null", "-o",
        "KnownHostsCommand=" + std::string(COBBLE_SSH_BINARY) + " known-hosts %H"};
    for (const std::string& o : options) {
      extra.push_back("-o");
      extra.push_back(o);
    }
    argv.insert(argv.end() - 2, extra.begin(), extra.end());  // before the host and command
    return argv;
  }

  std::string ssh_dir_;
};

TEST_F(OpenSSHE2ETest, StrictCheckingWithNoKnownHostsFileTrustsTheRegistrysKey) {
  ReportHostKey(KeyOf(ssh_dir_ + "/host_key.pub"));
  // The first run fetches the endpoint from the registry; the second is served from the cache.
  for (const char* word : {"first", "second"}) {
    SCOPED_TRACE(word);
    Child ssh;
    ASSERT_TRUE(ssh.Start(StrictSSH("box", std::string("echo strict-") + word),
                          EnvWith(ProxyEnv())));
    ssh.Feed("");
    EXPECT_EQ(ssh.Wait(), 0) << ssh.err();
    EXPECT_EQ(ssh.out(), std::string("strict-") + word + "\n") << ssh.err();
  }

  // What ssh was told, as the command prints it.
  Child known;
  ASSERT_TRUE(known.Start({COBBLE_SSH_BINARY, "known-hosts", "box"}, EnvWith(ProxyEnv())));
  known.Feed("");
  ASSERT_EQ(known.Wait(), 0) << known.err();
  EXPECT_EQ(known.out(), "box " + KeyOf(ssh_dir_ + "/host_key.pub") + "\n");
}

TEST_F(OpenSSHE2ETest, AKeyTheRegistryDidNotReportIsRefused) {
  Child keygen;
  ASSERT_TRUE(keygen.Start(
      {"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", ssh_dir_ + "/other_key"},
      EnvWith({})));
  ASSERT_EQ(keygen.Wait(), 0) << keygen.err();
  ReportHostKey(KeyOf(ssh_dir_ + "/other_key.pub"));

  Child ssh;
  ASSERT_TRUE(ssh.Start(StrictSSH("box", "echo must-not-run"), EnvWith(ProxyEnv())));
  ssh.Feed("");
  EXPECT_EQ(ssh.Wait(), 255) << ssh.err();
  EXPECT_EQ(ssh.out(), "");
  EXPECT_TRUE(ssh.err().find("REMOTE HOST IDENTIFICATION HAS CHANGED") != std::string::npos ||
              ssh.err().find("Host key verification failed") != std::string::npos)
      << ssh.err();
}

}  // namespace
}  // namespace cobble::e2e
