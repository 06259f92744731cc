// The real programs on loopback: the devstack registry and there as child processes, a device
// enrolled into a fresh app state directory, and cobble-ssh run as a user's SSH client would
// run it. The first run starts the tunnel broker and caches the endpoint; later runs reuse the
// broker, also with the registry gone. When OpenSSH's server can run here, a real ssh command
// goes through cobble-ssh as its ProxyCommand to an sshd behind the there's port forwarding.
// Overlapping runs on a state directory too long for the broker socket still share a broker.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e/e2e_util.h"

namespace cobble::e2e {
namespace {

using ProxyE2ETest = DevstackTest;

TEST_F(ProxyE2ETest, RunsStartTheBrokerThenReuseItAlsoWithoutTheRegistry) {
  StartThere({}, "ssh,tcp:7");

  Child first;
  ASSERT_EQ(RunProxy("7", "hello through the tunnel\n", first), 0) << first.err();
  EXPECT_EQ(first.out(), "hello through the tunnel\n");
  EXPECT_EQ(first.err(), "");

  // The run started a broker on the node key's socket and cached the endpoint.
  std::string socket = BrokerSocket();
  ASSERT_NE(socket, "") << ReadAll(app_dir_ + "/run/tunnel-broker.log");
  struct stat before;
  ASSERT_EQ(::stat(socket.c_str(), &before), 0);
  Result<here::accountState> st = AccountState();
  ASSERT_TRUE(st.ok()) << st.err().Text();
  ASSERT_EQ(st->Theres.count("box"), 1u);
  EXPECT_EQ(st->Theres["box"].Services, (std::vector<std::string>{"ssh", "tcp:7"}));
  EXPECT_FALSE(st->RelayCertPEM.empty()) << "the relay certificate was saved for later runs";

  // A port the there's services do not cover is refused before anything reaches the there.
  Child denied;
  EXPECT_EQ(RunProxy("2222", "", denied), 1);
  EXPECT_EQ(denied.err().rfind("cobble-ssh: box: registry: permission_denied (rule_denied): "
                               "session: port not in this device's allowlist entry",
                               0),
            0u)
      << denied.err();

  // With the registry gone, the cached endpoint and the running broker still serve.
  registry_.Kill(SIGTERM);
  Child second;
  ASSERT_EQ(RunProxy("7", "second run\n", second), 0) << second.err();
  EXPECT_EQ(second.out(), "second run\n");
  struct stat after;
  ASSERT_EQ(::stat(socket.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the second run reused the first run's broker";
  EXPECT_EQ(BrokerSocket(), socket);
}

// Sockets in `dir`.
std::vector<std::string> SocketsIn(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (e.is_socket()) out.push_back(e.path().string());
  }
  return out;
}

// Two runs at once with one node key must not each build a tunnel of their own: the there
// would see one peer at two endpoints and knock one run off. With a state directory whose
// broker socket path would be too long, the runs meet at one broker in a short private
// directory instead.
TEST_F(ProxyE2ETest, OverlappingRunsOnALongStateDirectoryShareOneBroker) {
  constexpr size_t kLongStateDir = 73;  // its socket path would be 103 bytes
  if (dir_.size() + 2 > kLongStateDir) GTEST_SKIP() << "temporary directory too long: " << dir_;
  const std::string long_dir = dir_ + "/" + std::string(kLongStateDir - dir_.size() - 1, 'p');
  std::filesystem::rename(app_dir_, long_dir);  // the app's files name no paths
  account_dir_ = long_dir + account_dir_.substr(app_dir_.size());
  app_dir_ = long_dir;
  ASSERT_EQ(app_dir_.size(), kLongStateDir);
  const std::string tmp = dir_ + "/tmp";
  std::filesystem::create_directory(tmp);
  const std::string short_dir = tmp + "/cobble-ssh-" + std::to_string(::geteuid());
  struct StopBrokers {
    std::string dir;
    ~StopBrokers() {
      for (const std::string& socket : SocketsIn(dir)) {
        auto [ctx, cancel] = WithTimeout(Context::Background(), 5 * kSecond);
        session::StopBroker(ctx, socket).Ignore();
        cancel();
      }
    }
  } stop{short_dir};
  StartThere({}, "ssh,tcp:7");
  std::map<std::string, std::string> env = ProxyEnv();
  env["TMPDIR"] = tmp;

  Child a, b;
  ASSERT_TRUE(a.Start({COBBLE_SSH_BINARY, "box", "7"}, EnvWith(env)));
  ASSERT_TRUE(a.Write("a0\n"));
  ASSERT_EQ(a.WaitLine("a0"), "a0") << a.err();
  ASSERT_TRUE(b.Start({COBBLE_SSH_BINARY, "box", "7"}, EnvWith(env)));
  ASSERT_TRUE(b.Write("b0\n"));
  ASSERT_EQ(b.WaitLine("b0"), "b0") << b.err();
  for (int i = 1; i <= 20; ++i) {
    const std::string la = "a" + std::to_string(i), lb = "b" + std::to_string(i);
    ASSERT_TRUE(a.Write(la + "\n"));
    ASSERT_TRUE(b.Write(lb + "\n"));
    ASSERT_EQ(a.WaitLine(la), la) << a.err();
    ASSERT_EQ(b.WaitLine(lb), lb) << b.err();
  }
  a.Feed("");
  b.Feed("");
  EXPECT_EQ(a.Wait(), 0) << a.err();
  EXPECT_EQ(b.Wait(), 0) << b.err();
  EXPECT_EQ(a.err(), "");
  EXPECT_EQ(b.err(), "");

  EXPECT_EQ(SocketsIn(short_dir).size(), 1u) << "one broker for both runs";
  EXPECT_TRUE(SocketsIn(app_dir_ + "/run").empty());
  struct stat st;
  ASSERT_EQ(::lstat(short_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Runs started all at once on a fresh state directory, as parallel configuration tools start
// ssh sessions: they start one broker between them, each is admitted by the there over the
// tunnel they share while the others dial and close their streams, and every run's bytes come
// back whole.
TEST_F(ProxyE2ETest, RunsStartedAtOnceThroughAFreshBrokerAllCarryTheirBytes) {
  StartThere({}, "ssh,tcp:7");
  // A run that ends before it is fed must fail the test, not end it by SIGPIPE (which would
  // leave the devstack running).
  struct IgnoreSIGPIPE {
    void (*old)(int) = ::signal(SIGPIPE, SIG_IGN);
    ~IgnoreSIGPIPE() { ::signal(SIGPIPE, old); }
  } ignore_sigpipe;
  constexpr int kRuns = 8;
  constexpr size_t kBytes = 16 * 1024;  // within a pipe's buffer: fed before anything is read
  std::vector<Child> runs(kRuns);
  std::vector<std::string> inputs;
  for (int i = 0; i < kRuns; ++i) {
    inputs.push_back("run " + std::to_string(i) + "\n" + std::string(kBytes, 'a' + i));
    ASSERT_TRUE(StartProxy("box", "7", runs[i])) << "run " << i;
  }
  for (int i = 0; i < kRuns; ++i) runs[i].Feed(inputs[i]);
  for (int i = 0; i < kRuns; ++i) {
    SCOPED_TRACE("run " + std::to_string(i));
    EXPECT_EQ(runs[i].Wait(std::chrono::seconds(120)), 0) << runs[i].err();
    EXPECT_TRUE(runs[i].out() == inputs[i])
        << runs[i].out().size() << " bytes came back of " << inputs[i].size();
  }
  EXPECT_EQ(SocketsIn(app_dir_ + "/run").size(), 1u) << "one broker for all the runs";
}

// A state directory named relative to the working directory: the broker child runs elsewhere,
// so the run must hand it a socket path that still names the same place.
TEST_F(ProxyE2ETest, RelativeStateDirectoryStillReachesTheBroker) {
  StartThere({}, "ssh,tcp:7");
  std::map<std::string, std::string> env = ProxyEnv();
  env["COBBLE_STATE_DIR"] = "app";
  Child run;
  ASSERT_TRUE(run.Start({"/bin/sh", "-c", "cd \"$1\" && exec \"$2\" box 7", "sh", dir_,
                         COBBLE_SSH_BINARY},
                        EnvWith(env)));
  run.Feed("through a relative state directory\n");
  ASSERT_EQ(run.Wait(), 0) << run.err() << ReadAll(app_dir_ + "/run/tunnel-broker.log");
  EXPECT_EQ(run.out(), "through a relative state directory\n");
  EXPECT_NE(BrokerSocket(), "");
}

TEST_F(ProxyE2ETest, OpenSSHThroughCobbleSSH) {
  std::string ssh_dir = dir_ + "/ssh";
  uint16_t port = 0;
  if (std::string why = StartLoopbackSSHD(ssh_dir, &port); !why.empty()) GTEST_SKIP() << why;
  StartThere({"22=127.0.0.1:" + std::to_string(port)}, "ssh,tcp:7");

  for (const char* word : {"first", "second"}) {
    SCOPED_TRACE(word);
    Child ssh;
    ASSERT_TRUE(ssh.Start(SSHCommand(ssh_dir, "box", std::string("echo ssh-") + word),
                          EnvWith(ProxyEnv())));
    ssh.Feed("");
    EXPECT_EQ(ssh.Wait(), 0) << ssh.err();
    EXPECT_EQ(ssh.out(), std::string("ssh-") + word + "\n") << ssh.err();
  }
  EXPECT_NE(BrokerSocket(), "");
}

}  // namespace
}  // namespace cobble::e2e
