// Helpers for the end-to-end tests: child processes with piped standard streams, the devstack
// registry with one enrolled device in a fresh app state directory, devstack theres, an sshd
// with its own keys, and the account state the runs leave behind.
//
// Thread-safety: test-thread only.
#ifndef COBBLE_TESTS_E2E_E2E_UTIL_H_
#define COBBLE_TESTS_E2E_E2E_UTIL_H_

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/conn.h"
#include "base/context.h"
#include "cli-sdk/here/session/broker.h"
#include "cli-sdk/here/state.h"
#include "devstack/registry/config.h"
#include "gtest/gtest.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace cobble::e2e {

using Clock = std::chrono::steady_clock;

// This process's environment with `extra` set over it.
inline std::vector<std::string> EnvWith(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    std::string key = kv.substr(0, kv.find('='));
    if (extra.count(key) == 0) env.push_back(kv);
  }
  for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
  return env;
}

inline std::vector<char*> CStrings(std::vector<std::string>& v) {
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

  // Starts argv[0] (a path; with `search_path`, a name looked up in PATH). `closed_stream`
  // (0, 1 or 2) is a standard stream the child starts without.
  bool Start(std::vector<std::string> argv, std::vector<std::string> env,
             bool search_path = false, int closed_stream = -1) {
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
    if (closed_stream >= 0) posix_spawn_file_actions_addclose(&fa, closed_stream);
    std::vector<char*> args = CStrings(argv);
    std::vector<char*> envp = CStrings(env);
    int rc = search_path
                 ? posix_spawnp(&pid_, argv[0].c_str(), &fa, nullptr, args.data(), envp.data())
                 : posix_spawn(&pid_, argv[0].c_str(), &fa, nullptr, args.data(), envp.data());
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

  // Writes `data` to the child's standard input, keeping it open.
  bool Write(const std::string& data) {
    return in_ >= 0 && ::write(in_, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  }

  // Writes `data` to the child's standard input and closes it.
  void Feed(const std::string& data) {
    if (!data.empty()) Write(data);
    if (in_ >= 0) ::close(in_);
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

  // Reads until standard error contains `text`; false if it ended or time ran out first.
  bool WaitErr(const std::string& text, Clock::duration limit = std::chrono::seconds(60)) {
    auto until = Clock::now() + limit;
    while (err_buf_.find(text) == std::string::npos) {
      if (!ReadSome(until)) return false;
    }
    return true;
  }

  // Waits for the exit (killing the child after `limit`); the exit status, -1 when killed.
  // Collects everything the child wrote.
  int Wait(Clock::duration limit = std::chrono::seconds(90)) {
    auto until = Clock::now() + limit;
    while (ReadSome(until)) {
    }
    if (Clock::now() >= until) {
      Kill(SIGKILL);
      return -1;
    }
    int status = 0;
    if (pid_ <= 0 || waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Sends `sig` without waiting.
  void Signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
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

inline std::string ReadAll(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Polls a condition of another process, which offers no event to wait on, for up to 30 s.
inline bool Eventually(const std::function<bool()>& ready) {
  auto until = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < until) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ready();
}

inline bool WaitForFile(const std::string& path) {
  return Eventually([&] { return std::filesystem::exists(path) && !ReadAll(path).empty(); });
}

// A free loopback TCP port (closed again at once).
inline uint16_t FreePort() {
  Result<std::unique_ptr<Listener>> l = ListenTCP("127.0.0.1", 0);
  if (!l.ok()) return 0;
  std::string addr = (*l)->Addr();
  (*l)->Close().Ignore();
  return static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
}

// The port of a listener's "host:port" address.
inline uint16_t PortOf(const Listener& l) {
  std::string addr = l.Addr();
  return static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
}

// An sshd with its own host key and one authorized key, all in `dir`, listening on
// `listen_host` port `port`. `prefix` runs it under a wrapper (such as `ip netns exec NS`).
// Empty on success, else why it cannot run here.
inline std::string StartSSHD(const std::string& dir, const std::string& listen_host, uint16_t port,
                             Child& sshd, const std::vector<std::string>& prefix = {}) {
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
  std::string listen =
      listen_host.find(':') != std::string::npos ? "[" + listen_host + "]" : listen_host;
  std::ofstream(dir + "/sshd_config")
      << "Port " << port << "\nListenAddress " << listen << "\nHostKey " << dir << "/host_key\n"
      << "AuthorizedKeysFile " << dir << "/authorized_keys\nPidFile " << dir << "/sshd.pid\n"
      << "StrictModes no\nUsePAM no\nPasswordAuthentication no\n"
      << "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\n";
  std::vector<std::string> argv = prefix;
  for (std::string a : {"/usr/sbin/sshd", "-D", "-e", "-f"}) argv.push_back(a);
  argv.push_back(dir + "/sshd_config");
  if (!sshd.Start(argv, EnvWith({}), true)) return "sshd did not start";
  // sshd says so once its socket listens.
  if (!sshd.WaitErr("Server listening on", std::chrono::seconds(30))) {
    return "sshd did not listen: " + sshd.err();
  }
  return "";
}

// An ssh command line that logs in with the key StartSSHD made in `ssh_dir` and reaches `host`
// through cobble-ssh as its proxy command, running `command` there.
// `proxy` is the ProxyCommand; cobble-ssh as a user names it by default.
inline std::vector<std::string> SSHCommand(
    const std::string& ssh_dir, const std::string& host, const std::string& command,
    const std::string& proxy = std::string(COBBLE_SSH_BINARY) + " %h %p") {
  return {"/usr/bin/ssh",
          "-F",
          "/dev/null",
          "-i",
          ssh_dir + "/user_key",
          "-o",
          "IdentitiesOnly=yes",
          "-o",
          "BatchMode=yes",
          "-o",
          "StrictHostKeyChecking=no",
          "-o",
          "UserKnownHostsFile=/dev/null",
          "-o",
          "ProxyCommand=" + proxy,
          host,
          command};
}

// The devstack registry on loopback with device "dev-1" enrolled into a fresh app state
// directory; a devstack there on demand.
class DevstackTest : public ::testing::Test {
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
    // The registry says so on standard error once it has written its base URL and listens.
    ASSERT_TRUE(registry_.WaitErr("registry listening")) << registry_.err();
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
    if (!dir_.empty()) testsupport::RemoveAll(dir_);  // the broker may still be removing its socket
  }

  // Starts the there "box" with the echo service on tunnel port 7 and the given forwards
  // ("22=127.0.0.1:2222"), offering `services`; it registers itself with the registry.
  void StartThere(const std::vector<std::string>& forwards, const std::string& services) {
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
                                     services};
    for (const std::string& f : forwards) {
      argv.push_back("--forward");
      argv.push_back(f);
    }
    ASSERT_TRUE(there_.Start(argv, EnvWith({})));
    ASSERT_NE(there_.WaitLine("ready "), "") << there_.err();
  }

  // Starts sshd_ (StartSSHD) on a free loopback port, put in *port, with its files in `ssh_dir`,
  // which it makes. Empty, or why sshd cannot run here; a test failure too when no loopback
  // port is free.
  std::string StartLoopbackSSHD(const std::string& ssh_dir, uint16_t* port) {
    std::filesystem::create_directories(ssh_dir);
    *port = FreePort();
    if (*port == 0) {
      ADD_FAILURE() << "no free loopback port";
      return "no free loopback port";
    }
    return StartSSHD(ssh_dir, "127.0.0.1", *port, sshd_);
  }

  std::map<std::string, std::string> ProxyEnv(bool debug = false) {
    return {
        {"COBBLE_STATE_DIR", app_dir_}, {"COBBLE_SERVER", ""}, {"COBBLE_DEBUG", debug ? "1" : ""}};
  }

  // Starts cobble-ssh <there> <port> (the program in cobble_ssh_).
  bool StartProxy(const std::string& there, const std::string& port, Child& run,
                  bool debug = false, int closed_stream = -1) {
    return run.Start({cobble_ssh_, there, port}, EnvWith(ProxyEnv(debug)), false, closed_stream);
  }

  // Runs cobble-ssh box <port> with `input` on its standard input.
  int RunProxy(const std::string& port, const std::string& input, Child& run) {
    if (!StartProxy("box", port, run)) return -2;
    run.Feed(input);
    return run.Wait();
  }

  // The one broker socket under the app's "run" directory, "" when there is none.
  std::string BrokerSocket() {
    if (app_dir_.empty()) return "";
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(app_dir_ + "/run", ec)) {
      if (e.path().extension() == ".sock") return e.path().string();
    }
    return "";
  }

  Result<here::accountState> AccountState() {
    return here::stateFile({.Dir = account_dir_}).load();
  }

  // Changes the registry's configuration; the running registry rereads it on its next call.
  void EditRegistry(const std::function<void(devstack::RegistryConfig&)>& change) {
    std::string path = reg_dir_ + "/registry.json";
    Result<devstack::RegistryConfig> cfg = devstack::LoadConfig(path);
    ASSERT_TRUE(cfg.ok()) << cfg.err().Text();
    change(*cfg);
    Error err = devstack::SaveConfig(path, *cfg);
    ASSERT_FALSE(err) << err.Text();
  }

  std::string dir_, reg_dir_, app_dir_, base_url_, account_dir_, node_key_;
  // The cobble-ssh program the runs start: the build's, unless a test installed another.
  std::string cobble_ssh_ = COBBLE_SSH_BINARY;
  Child registry_, there_, sshd_;
};

}  // namespace cobble::e2e

#endif  // COBBLE_TESTS_E2E_E2E_UTIL_H_
