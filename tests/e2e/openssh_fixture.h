// The OpenSSH end-to-end fixture: the devstack with a real sshd behind the there "box" (tunnel
// port 22 forwarded to it), and ssh command lines that check host keys strictly against what
// the registry reported only (no known_hosts file; `cobble-ssh known-hosts %H` as the
// KnownHostsCommand). Also finds the cobble-ssh processes of the test's app state directory.
//
// Thread-safety: test-thread only.
#ifndef COBBLE_TESTS_E2E_OPENSSH_FIXTURE_H_
#define COBBLE_TESTS_E2E_OPENSSH_FIXTURE_H_

#include <dirent.h>

#include <string>
#include <vector>

#include "tests/e2e/e2e_util.h"

namespace cobble::e2e {

// The NUL-separated fields of /proc/<pid>/<file>; empty when the process is gone.
inline std::vector<std::string> ProcFields(const std::string& pid, const char* file) {
  std::string text = ReadAll("/proc/" + pid + "/" + file);
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The cobble-ssh processes whose COBBLE_STATE_DIR is `state_dir`: with `broker`, tunnel brokers;
// otherwise proxy runs.
inline std::vector<pid_t> CobbleProcesses(const std::string& state_dir, bool broker) {
  std::vector<pid_t> pids;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return pids;
  while (struct dirent* e = ::readdir(proc)) {
    std::string pid = e->d_name;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::vector<std::string> argv = ProcFields(pid, "cmdline");
    if (argv.size() < 2 || argv[0] != COBBLE_SSH_BINARY) continue;
    if ((argv[1] == "tunnel-broker") != broker || argv[1] == "known-hosts") continue;
    for (const std::string& kv : ProcFields(pid, "environ")) {
      if (kv == "COBBLE_STATE_DIR=" + state_dir) pids.push_back(std::stoi(pid));
    }
  }
  ::closedir(proc);
  return pids;
}

// The first two fields of a public key file: what a registry reports as a host key.
inline std::string KeyOf(const std::string& pub_file) {
  std::istringstream line(ReadAll(pub_file));
  std::string type, key;
  line >> type >> key;
  return type + " " + key;
}

class OpenSSHTest : public DevstackTest {
 protected:
  void SetUp() override {
    DevstackTest::SetUp();
    if (HasFatalFailure()) return;
    ssh_dir_ = dir_ + "/ssh";
    uint16_t port = 0;
    if (std::string why = StartLoopbackSSHD(ssh_dir_, &port); !why.empty()) GTEST_SKIP() << why;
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
  // `proxy` is the ProxyCommand, `options` more -o options.
  std::vector<std::string> StrictSSH(const std::string& host, const std::string& command,
                                     const std::vector<std::string>& options = {},
                                     const std::string& proxy = std::string(COBBLE_SSH_BINARY) +
                                                                " %h %p") {
    std::vector<std::string> argv = SSHCommand(ssh_dir_, host, command, proxy);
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

}  // namespace cobble::e2e

#endif  // COBBLE_TESTS_E2E_OPENSSH_FIXTURE_H_
