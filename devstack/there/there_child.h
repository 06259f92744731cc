// Test support: programs as child processes that announce on their first output line that they
// are up, and the devstack there program as one.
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

// A program as a child process that says on its first line of standard output that it is up.
// Stopped with SIGTERM and reaped on destruction.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    if (out_ >= 0) close(out_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

  // Starts argv (argv[0] looked up on PATH) and waits up to timeout_ms for its first line,
  // returned in *line with its newline. Empty on success, else what failed: "spawn ..." when
  // it could not start, "no line" when nothing came in time, "exited" when it ended first.
  std::string Start(std::vector<std::string> argv, int timeout_ms, std::string* line) {
    int out[2];
    if (pipe(out) != 0) return "pipe";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    int rc = posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    out_ = out[0];
    if (rc != 0) {
      pid_ = -1;
      return "spawn " + Join(argv);
    }
    line->clear();
    while (line->find('\n') == std::string::npos) {
      struct pollfd pfd = {out_, POLLIN, 0};
      if (poll(&pfd, 1, timeout_ms) <= 0) return "no line";
      char buf[256];
      ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) return "exited";
      line->append(buf, static_cast<size_t>(n));
    }
    return "";
  }

  static std::string Join(const std::vector<std::string>& v) {
    std::string s;
    for (const std::string& a : v) s += (s.empty() ? "" : " ") + a;
    return s;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

#ifdef COBBLE_DEVSTACK_THERE
// The devstack there program (COBBLE_DEVSTACK_THERE, defined by the test's build) as a child
// process, optionally under a prefix such as `ip netns exec NS`.
class ThereChild {
 public:
  // Empty once the there printed its "ready <udp port> <node key>" line, else what failed.
  std::string Start(std::vector<std::string> args, const std::vector<std::string>& prefix = {}) {
    args.insert(args.begin(), COBBLE_DEVSTACK_THERE);
    args.insert(args.begin(), prefix.begin(), prefix.end());
    std::string line;
    std::string err = child_.Start(args, 30000, &line);
    if (err == "no line") return "the there did not start";
    if (err == "exited") return "the there exited before it was ready: " + ChildProcess::Join(args);
    if (!err.empty()) return err;
    const size_t sp = line.find(' ', 6);
    if (line.rfind("ready ", 0) != 0 || sp == std::string::npos) return "unexpected: " + line;
    port_ = std::stoi(line.substr(6, sp - 6));
    node_key_ = line.substr(sp + 1, line.find('\n') - sp - 1);
    return "";
  }

  int port() const { return port_; }                         // its UDP port
  const std::string& node_key() const { return node_key_; }  // "nodekey:..."

 private:
  ChildProcess child_;
  int port_ = 0;
  std::string node_key_;
};
#endif  // COBBLE_DEVSTACK_THERE

}  // namespace cobble::devstack::testing

#endif  // COBBLE_DEVSTACK_THERE_THERE_CHILD_H_
