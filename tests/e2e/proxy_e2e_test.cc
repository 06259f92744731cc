// The real programs on loopback: the devstack registry and there as child processes, a device
// enrolled into a fresh app state directory, and cobble-ssh run as a user's SSH client would
// run it. The first run starts the tunnel broker and caches the endpoint; later runs reuse the
// broker, also with the registry gone. When OpenSSH's server can run here, a real ssh command
// goes through cobble-ssh as its ProxyCommand to an sshd behind the there's port forwarding.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <errno.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/conn.h"
#include "base/context.h"
#include "base/json.h"
#include "cli-sdk/here/session/broker.h"
#include "cli-sdk/here/state.h"
#include "gtest/gtest.h"

extern char** environ;

namespace cobble {
namespace {

using Clock = std::chrono::steady_clock;

// This process's environment with `extra` set over it.
std::vector<std::string> EnvWith(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    std::string key = kv.substr(0, kv.find('='));
    if (extra.count(key) == 0) env.push_back(kv);
  }
  for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
  return env;
}

std::vector<char*> CStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (std::string& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// A child process with pipes on its standard streams; killed and reaped on destruction.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { Kill(SIGKILL); }

  bool Start(std::vector<std::string> argv, std::vector<std::string> env) {
    int in[2], out[2], err[2];
    if (pipe(in) || pipe(out) || pipe(err)) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) {
      posix_spawn_file_actions_addclose(&fa, fd);
    }
    std::vector<char*> args = CStrings(argv);
    std::vector<char*> envp = CStrings(env);
    int rc = posix_spawn(&pid_, argv[0].c_str(), &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    if (rc != 0) pid_ = -1;
    return rc == 0;
  }

  // Writes `data` to the child's standard input and closes it.
  void Feed(const std::string& data) {
    if (!data.empty() && ::write(in_, data.data(), data.size()) < 0) return;
    ::close(in_);
    in_ = -1;
  }

  // Reads standard output until a line starting with `prefix` arrives; that line, or "".
  std::string WaitLine(const std::string& prefix,
                       Clock::duration limit = std::chrono::seconds(60)) {
    auto until = Clock::now() + limit;
    for (;;) {
      size_t nl;
      while ((nl = out_buf_.find('\n')) != std::string::npos) {
        std::string line = out_buf_.substr(0, nl);
        out_buf_.erase(0, nl + 1);
        if (line.rfind(prefix, 0) == 0) return line;
      }
      if (!ReadSome(until)) return "";
    }
  }

  // Waits for the exit (killing the child after `limit`); the exit status, -1 when killed.
  // Collects everything the child wrote.
  int Wait(Clock::duration limit = std::chrono::seconds(90)) {
    auto until = Clock::now() + limit;
    while (ReadSome(until)) {
    }
    if (Clock::now() >= until) Kill(SIGKILL);
    int status = 0;
    if (pid_ > 0 && waitpid(pid_, &status, 0) == pid_) pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  void Kill(int sig) {
    if (in_ >= 0) ::close(in_), in_ = -1;
    if (pid_ > 0) {
      ::kill(pid_, sig);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (out_ >= 0) ::close(out_), out_ = -1;
    if (err_ >= 0) ::close(err_), err_ = -1;
  }

  const std::string& out() const { return out_buf_; }
  const std::string& err() const { return err_buf_; }

 private:
  // Reads what is there from stdout and stderr; false once both ended or time ran out.
  bool ReadSome(Clock::time_point until) {
    if (out_ < 0 && err_ < 0) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return false;
    struct pollfd pfds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (poll(pfds, 2, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    for (int i = 0; i < 2; i++) {
      int& fd = i == 0 ? out_ : err_;
      if (fd < 0 || pfds[i].revents == 0) continue;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fd);
        fd = -1;
        continue;
      }
      (i == 0 ? out_buf_ : err_buf_).append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string out_buf_, err_buf_;
};

std::string ReadAll(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

bool WaitForFile(const std::string& path) {
  auto until = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < until) {
    if (std::filesystem::exists(path) && !ReadAll(path).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A free loopback TCP port (closed again at once).
uint16_t FreePort() {
  Result<std::unique_ptr<Listener>> l = ListenTCP("127.0.0.1", 0);
  if (!l.ok()) return 0;
  std::string addr = (*l)->Addr();
  (*l)->Close().Ignore();
  return static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
}

bool WaitForTCP(uint16_t port) {
  auto until = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < until) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), kSecond);
    Result<ConnPtr> c = DialTCP(ctx, "127.0.0.1", port);
    cancel();
    if (c.ok()) {
      (*c)->Close().Ignore();
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

class ProxyE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::testing::TempDir() + "cobble-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(dir_.data()), nullptr);
    reg_dir_ = dir_ + "/reg";
    app_dir_ = dir_ + "/app";
    std::filesystem::create_directories(reg_dir_);
    ASSERT_TRUE(registry_.Start(
        {COBBLE_DEVSTACK_REGISTRY, "serve", "--listen", "127.0.0.1:0", "--state", reg_dir_},
        EnvWith({})));
    ASSERT_TRUE(WaitForFile(reg_dir_ + "/base_url")) << registry_.err();
    base_url_ = ReadAll(reg_dir_ + "/base_url");
    while (!base_url_.empty() && std::isspace(static_cast<unsigned char>(base_url_.back()))) {
      base_url_.pop_back();
    }
    Child enroll;
    ASSERT_TRUE(
        enroll.Start({COBBLE_DEVSTACK_REGISTRY, "enroll", "--state", reg_dir_, "--app-state",
                      app_dir_, "--base-url", base_url_, "--device-id", "dev-1"},
                     EnvWith({})));
    ASSERT_EQ(enroll.Wait(), 0) << enroll.err();
    std::istringstream words(enroll.out());
    words >> account_dir_ >> node_key_;
    ASSERT_FALSE(node_key_.empty()) << enroll.out();
  }

  void TearDown() override {
    // The broker started by the runs would otherwise idle on for a while.
    std::string socket = BrokerSocket();
    if (!socket.empty()) {
      auto [ctx, cancel] = WithTimeout(Context::Background(), 5 * kSecond);
      session::StopBroker(ctx, socket).Ignore();
      cancel();
    }
    sshd_.Kill(SIGTERM);
    there_.Kill(SIGTERM);
    registry_.Kill(SIGTERM);
    std::filesystem::remove_all(dir_);
  }

  // Starts the there with the echo service on tunnel port 7 and, when `ssh_port` is set, port 22
  // forwarded to 127.0.0.1:ssh_port; it registers itself with the registry.
  void StartThere(uint16_t ssh_port) {
    std::vector<std::string> argv = {COBBLE_DEVSTACK_THERE,
                                     "--name",
                                     "box",
                                     "--listen",
                                     "127.0.0.1:0",
                                     "--registry-state",
                                     reg_dir_,
                                     "--echo-port",
                                     "7",
                                     "--services",
                                     "ssh,tcp:7"};
    if (ssh_port != 0) {
      argv.push_back("--forward");
      argv.push_back("22=127.0.0.1:" + std::to_string(ssh_port));
    }
    ASSERT_TRUE(there_.Start(argv, EnvWith({})));
    ASSERT_NE(there_.WaitLine("ready "), "") << there_.err();
  }

  std::map<std::string, std::string> ProxyEnv() {
    return {{"COBBLE_STATE_DIR", app_dir_}, {"COBBLE_SERVER", ""}, {"COBBLE_DEBUG", ""}};
  }

  // Runs cobble-ssh box <port> with `input` on its standard input.
  int RunProxy(const std::string& port, const std::string& input, Child& run) {
    if (!run.Start({COBBLE_SSH_BINARY, "box", port}, EnvWith(ProxyEnv()))) return -2;
    run.Feed(input);
    return run.Wait();
  }

  // The one broker socket under the app's "run" directory, "" when there is none.
  std::string BrokerSocket() {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(app_dir_ + "/run", ec)) {
      if (e.path().extension() == ".sock") return e.path().string();
    }
    return "";
  }

  Result<here::accountState> AccountState() {
    return here::stateFile({.Dir = account_dir_}).load();
  }

  std::string dir_, reg_dir_, app_dir_, base_url_, account_dir_, node_key_;
  Child registry_, there_, sshd_;
};

TEST_F(ProxyE2ETest, RunsStartTheBrokerThenReuseItAlsoWithoutTheRegistry) {
  StartThere(0);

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

// An sshd on 127.0.0.1 with its own host key and one authorized key, all in `dir`.
std::string StartSSHD(const std::string& dir, uint16_t port, Child& sshd) {
  if (::access("/usr/sbin/sshd", X_OK) != 0 || ::access("/usr/bin/ssh", X_OK) != 0 ||
      ::access("/usr/bin/ssh-keygen", X_OK) != 0) {
    return "OpenSSH client or server is not installed";
  }
  // sshd run as root needs its privilege separation directory; a fresh machine may not have it
  // until the service has run once, so make it as the service would.
  if (::geteuid() == 0 && !std::filesystem::is_directory("/run/sshd") &&
      ::mkdir("/run/sshd", 0755) != 0 && errno != EEXIST) {
    return "sshd run as root needs its privilege separation directory /run/sshd";
  }
  for (const char* name : {"host_key", "user_key"}) {
    Child keygen;
    if (!keygen.Start(
            {"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir + "/" + name},
            EnvWith({})) ||
        keygen.Wait() != 0) {
      return "ssh-keygen failed: " + keygen.err();
    }
  }
  std::filesystem::copy_file(dir + "/user_key.pub", dir + "/authorized_keys");
  std::ofstream(dir + "/sshd_config")
      << "Port " << port << "\nListenAddress 127.0.0.1\nHostKey " << dir << "/host_key\n"
      << "AuthorizedKeysFile " << dir << "/authorized_keys\nPidFile " << dir << "/sshd.pid\n"
      << "StrictModes no\nUsePAM no\nPasswordAuthentication no\n"
      << "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\n";
  if (!sshd.Start({"/usr/sbin/sshd", "-D", "-e", "-f", dir + "/sshd_config"}, EnvWith({}))) {
    return "sshd did not start";
  }
  if (!WaitForTCP(port)) return "sshd did not listen: " + sshd.err();
  return "";
}

TEST_F(ProxyE2ETest, OpenSSHThroughCobbleSSH) {
  std::string ssh_dir = dir_ + "/ssh";
  std::filesystem::create_directories(ssh_dir);
  uint16_t port = FreePort();
  ASSERT_NE(port, 0);
  std::string why = StartSSHD(ssh_dir, port, sshd_);
  if (!why.empty()) GTEST_SKIP() << why;
  StartThere(port);

  for (const char* word : {"first", "second"}) {
    SCOPED_TRACE(word);
    Child ssh;
    ASSERT_TRUE(ssh.Start({"/usr/bin/ssh", "-F", "/dev/null", "-i", ssh_dir + "/user_key", "-o",
                           "IdentitiesOnly=yes", "-o", "BatchMode=yes", "-o",
                           "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
                           std::string("ProxyCommand=") + COBBLE_SSH_BINARY + " %h %p", "box",
                           std::string("echo ssh-") + word},
                          EnvWith(ProxyEnv())));
    ssh.Feed("");
    EXPECT_EQ(ssh.Wait(), 0) << ssh.err();
    EXPECT_EQ(ssh.out(), std::string("ssh-") + word + "\n") << ssh.err();
  }
  EXPECT_NE(BrokerSocket(), "");
}

}  // namespace
}  // namespace cobble
