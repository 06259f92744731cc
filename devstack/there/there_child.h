// Test support: the devstack there program (COBBLE_DEVSTACK_THERE, defined by the test's build)
// as a child process, optionally under a prefix such as `ip netns exec NS`. Stopped with
// SIGTERM and reaped on destruction.
#ifndef COBBLE_DEVSTACK_THERE_THERE_CHILD_H_
#define COBBLE_DEVSTACK_THERE_THERE_CHILD_H_

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace cobble::devstack::testing {

class ThereChild {
 public:
  ThereChild() = default;
  ThereChild(const ThereChild&) = delete;
  ThereChild& operator=(const ThereChild&) = delete;
  ~ThereChild() {
    if (out_ >= 0) close(out_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

  // Empty once the there printed its "ready <udp port> <node key>" line, else what failed.
  std::string Start(std::vector<std::string> args, const std::vector<std::string>& prefix = {}) {
    int out[2];
    if (pipe(out) != 0) return "pipe";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    args.insert(args.begin(), COBBLE_DEVSTACK_THERE);
    args.insert(args.begin(), prefix.begin(), prefix.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    out_ = out[0];
    if (rc != 0) {
      pid_ = -1;
      return "spawn " + Join(args);
    }
    std::string line;
    while (line.find('\n') == std::string::npos) {
      struct pollfd pfd = {out_, POLLIN, 0};
      if (poll(&pfd, 1, 30000) <= 0) return "the there did not start";
      char buf[256];
      ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) return "the there exited before it was ready: " + Join(args);
      line.append(buf, static_cast<size_t>(n));
    }
    const size_t sp = line.find(' ', 6);
    if (line.rfind("ready ", 0) != 0 || sp == std::string::npos) return "unexpected: " + line;
    port_ = std::stoi(line.substr(6, sp - 6));
    node_key_ = line.substr(sp + 1, line.find('\n') - sp - 1);
    return "";
  }

  int port() const { return port_; }                         // its UDP port
  const std::string& node_key() const { return node_key_; }  // "nodekey:..."

 private:
  static std::string Join(const std::vector<std::string>& v) {
    std::string s;
    for (const std::string& a : v) s += (s.empty() ? "" : " ") + a;
    return s;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int port_ = 0;
  std::string node_key_;
};

}  // namespace cobble::devstack::testing

#endif  // COBBLE_DEVSTACK_THERE_THERE_CHILD_H_
