// A real OpenSSH client that trusts only what the registry says: strict host key checking with
// no known_hosts file at all, the there's host key coming from `cobble-ssh known-hosts %H` as
// its KnownHostsCommand, and cobble-ssh as its ProxyCommand, to a real sshd behind the devstack
// there's port forwarding. Skips when OpenSSH cannot run here.
#include <string>

#include "tests/e2e/openssh_fixture.h"

namespace cobble::e2e {
namespace {

using OpenSSHE2ETest = OpenSSHTest;

TEST_F(OpenSSHE2ETest, StrictCheckingWithNoKnownHostsFileTrustsTheRegistrysKey) {
  ReportHostKey(KeyOf(ssh_dir_ + "/host_key.pub"));
  // The first run fetches the endpoint from the registry; the second is served from the cache.
  for (const char* word : {"first", "second"}) {
    SCOPED_TRACE(word);
    Child ssh;
    ASSERT_TRUE(
        ssh.Start(StrictSSH("box", std::string("echo strict-") + word), EnvWith(ProxyEnv())));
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
