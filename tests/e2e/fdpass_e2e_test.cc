// OpenSSH with `ProxyUseFdpass yes` and `ProxyCommand cobble-ssh --fdpass %h %p`: ssh takes the
// connection's descriptor from the proxy run and talks to the tunnel broker's socket itself, so
// no proxy process lives for the session. Through the in-process tunnel (a state directory too
// long for a broker socket) a worker process copies through a socket pair instead. Either way a
// session carries 64 MiB both ways intact, with host keys checked strictly against the registry.
// Skips when OpenSSH cannot run here.
#include <signal.h>
#include <unistd.h>

#include <random>
#include <string>
#include <thread>

#include "cli-sdk/here/client.h"
#include "tests/e2e/openssh_fixture.h"

namespace cobble::e2e {
namespace {

constexpr size_t kTransfer = 64u << 20;

std::string RandomBytes(size_t n) {
  std::mt19937_64 rng(0x5eed);
  std::string out(n, '\0');
  for (size_t i = 0; i + 8 <= n; i += 8) {
    uint64_t v = rng();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

class FdpassE2ETest : public OpenSSHTest {
 protected:
  void SetUp() override {
    OpenSSHTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // ssh exiting early must fail the test, not end it by SIGPIPE on its standard input.
    old_pipe_ = ::signal(SIGPIPE, SIG_IGN);
    ReportHostKey(KeyOf(ssh_dir_ + "/host_key.pub"));
  }
  void TearDown() override {
    ::signal(SIGPIPE, old_pipe_);
    OpenSSHTest::TearDown();
  }

  // A session through `cobble-ssh --fdpass` with state directory `state_dir`: once the remote
  // side says it is ready, `during` runs while the session is open and idle; then 64 MiB go up
  // and come back through `cat`.
  void SessionCarries64MiB(const std::string& state_dir, const std::function<void()>& during,
                           const std::string& tmpdir = "") {
    std::map<std::string, std::string> env = ProxyEnv();
    env["COBBLE_STATE_DIR"] = state_dir;
    if (!tmpdir.empty()) env["TMPDIR"] = tmpdir;
    Child ssh;
    ASSERT_TRUE(ssh.Start(StrictSSH("box", "echo ready; read go; exec cat", {"ProxyUseFdpass=yes"},
                                    std::string(COBBLE_SSH_BINARY) + " --fdpass %h %p"),
                          EnvWith(env)));
    ASSERT_EQ(ssh.WaitLine("ready"), "ready") << ssh.err();
    during();
    const std::string data = RandomBytes(kTransfer);
    // Written from another thread: ssh stops reading while its output waits to be read.
    std::thread writer([&] {
      ssh.Write("go\n");
      ssh.Feed(data);
    });
    int status = ssh.Wait(std::chrono::minutes(4));
    writer.join();
    EXPECT_EQ(status, 0) << ssh.err();
    EXPECT_EQ(ssh.out().size(), data.size()) << ssh.err();
    EXPECT_TRUE(ssh.out() == data) << "the bytes that came back differ from those sent";
  }

  void (*old_pipe_)(int) = SIG_DFL;
};

TEST_F(FdpassE2ETest, SshHoldsTheBrokerConnectionAndNoProxyRunLives) {
  // The first session starts the broker and fetches the endpoint; the second is served from
  // the cache, so its worker also has a background record to finish after the hand-off.
  for (const char* run : {"cold", "warm"}) {
    SCOPED_TRACE(run);
    SessionCarries64MiB(app_dir_, [&] {
      EXPECT_TRUE(Eventually([&] { return CobbleProcesses(app_dir_, /*broker=*/false).empty(); }))
          << "a proxy run is still alive during the session";
      EXPECT_EQ(CobbleProcesses(app_dir_, /*broker=*/true).size(), 1u)
          << "the broker carries the session";
    });
  }
  EXPECT_NE(BrokerSocket(), "");
}

TEST_F(FdpassE2ETest, InProcessTunnelIsCopiedThroughASocketPair) {
  // The same state directory by a name too long for a broker socket under it, and a temporary
  // directory too long for the short socket directory as well: tunnels then run in the proxy
  // run's own process.
  const std::string long_dir = dir_ + "/" + std::string(100, 'd');
  std::filesystem::create_directory_symlink(app_dir_, long_dir);
  ASSERT_GT(long_dir.size() + std::string("/run/tunnels-000000000000.sock").size(),
            here::kMaxBrokerSocketPath);

  SessionCarries64MiB(long_dir, [&] {
    EXPECT_EQ(CobbleProcesses(long_dir, /*broker=*/false).size(), 1u)
        << "one worker copies between the tunnel and the socket pair";
    EXPECT_TRUE(CobbleProcesses(long_dir, /*broker=*/true).empty());
  }, /*tmpdir=*/long_dir);
  // The worker ends with the session.
  EXPECT_TRUE(Eventually([&] { return CobbleProcesses(long_dir, /*broker=*/false).empty(); }));
  EXPECT_EQ(BrokerSocket(), "");
}

}  // namespace
}  // namespace cobble::e2e
