// Test helper: a stock WireGuard there (wireguard-go) in a network namespace made by the test,
// joined to the host by a veth pair and configured from the keys alone (its interface address is
// the there's in-tunnel address, the device's is its peer's allowed IP), with a TCP echo on the
// there's address (a listener opened inside the namespace). Needs root, `ip netns`, wireguard-go
// and wg; SkipReason tells why not. Namespaces are named after the owning process, so that
// one left behind by a run that died can be found and removed.
#ifndef COBBLE_PLATFORM_COMPONENTS_PEERTUNNEL_INTEROP_NETNS_H_
#define COBBLE_PLATFORM_COMPONENTS_PEERTUNNEL_INTEROP_NETNS_H_

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/conn.h"
#include "platform-components/peertunnel/test_there.h"
#include "platform-components/tunneladdr/address.h"

extern char** environ;

namespace cobble::peertunnel::testing {

// The cobble-tunnel-dial arguments naming `address` and `key`: the tool reads credentials from
// files (mode 0600, in the test's temporary directory), never from its command line.
inline std::string DialToolArgs(const std::string& address, const std::string& key) {
  const std::string base =
      ::testing::TempDir() + "cobble-dial-" + std::to_string(::getpid()) + "-";
  for (const auto& [name, value] : {std::pair{"address", address}, std::pair{"key", key}}) {
    const std::string path = base + name;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::write(fd, value.data(), value.size()) != static_cast<ssize_t>(value.size())) {
      std::abort();
    }
    ::close(fd);
  }
  return " --address-file " + base + "address --key-file " + base + "key";
}

inline constexpr uint16_t kEchoPort = 7;
inline constexpr char kNsPrefix[] = "cobblept";

// Runs a shell command, its output discarded; its exit status, -1 when it did not exit.
inline int Sh(const std::string& cmd) {
  int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// The standard output of a shell command.
inline std::string Output(const std::string& cmd) {
  std::string out;
  FILE* f = popen((cmd + " 2>/dev/null").c_str(), "r");
  if (f == nullptr) return out;
  char buf[512];
  while (fgets(buf, sizeof buf, f)) out += buf;
  pclose(f);
  return out;
}

// A key as wg(8) takes it.
inline std::string Base64(const tunneladdr::Key& k) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < k.size(); i += 3) {
    uint32_t v = uint32_t{k[i]} << 16 | (i + 1 < k.size() ? uint32_t{k[i + 1]} << 8 : 0) |
                 (i + 2 < k.size() ? k[i + 2] : 0);
    out += abc[v >> 18 & 63];
    out += abc[v >> 12 & 63];
    out += i + 1 < k.size() ? abc[v >> 6 & 63] : '=';
    out += i + 2 < k.size() ? abc[v & 63] : '=';
  }
  return out;
}

// Namespaces of earlier runs whose process is gone, with whatever still runs inside them.
inline void RemoveStaleNamespaces() {
  std::istringstream list(Output("ip netns list"));
  for (std::string line; std::getline(list, line);) {
    std::string name = line.substr(0, line.find(' '));
    if (name.rfind(kNsPrefix, 0) != 0) continue;
    pid_t owner = static_cast<pid_t>(std::atoi(name.c_str() + sizeof kNsPrefix - 1));
    if (owner > 0 && kill(owner, 0) == 0) continue;
    Sh("ip netns pids " + name + " | xargs -r kill -9");
    Sh("ip netns del " + name);
  }
}

// Empty when a stock there can be made here, else why not.
inline std::string SkipReason() {
  if (geteuid() != 0) return "needs root to make a network namespace";
  for (const char* tool : {"wireguard-go", "wg", "ip"}) {
    if (Sh(std::string("command -v ") + tool)) return std::string(tool) + " is not installed";
  }
  // Named after this process (so that one running at once neither collides with it nor takes
  // it for a stale one).
  std::string probe = kNsPrefix + std::to_string(getpid()) + "probe";
  if (Sh("ip netns add " + probe)) return "ip netns does not work here";
  Sh("ip netns del " + probe);
  return "";
}

// Starts a program with standard output and error sent to /dev/null; its pid, -1 on failure.
inline pid_t SpawnQuiet(std::vector<std::string> args_s) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (auto& a : args_s) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// The namespace, veth pair, wireguard-go and the echo; all removed on destruction. The veth's
// /30 is 10.<subnet>.<pid % 250>.0, so that test programs running at once pick different ones.
class StockThere {
 public:
  explicit StockThere(int subnet = 233)
      : ns_(kNsPrefix + std::to_string(getpid())),
        veth_("cpt" + std::to_string(getpid() % 100000)),
        // wg(8) finds wireguard-go by a socket named after the interface in /var/run/wireguard,
        // which every namespace shares: a name per process keeps two test programs running at
        // once from configuring each other's there.
        ifname_("wgpt" + std::to_string(getpid())),
        host_ip_("10." + std::to_string(subnet) + "." + std::to_string(getpid() % 250) + ".1"),
        peer_ip_("10." + std::to_string(subnet) + "." + std::to_string(getpid() % 250) + ".2") {}

  ~StockThere() {
    if (echo_) echo_->Close().Ignore();
    if (acceptor_.joinable()) acceptor_.join();
    if (wg_pid_ > 0) {
      kill(wg_pid_, SIGTERM);
      waitpid(wg_pid_, nullptr, 0);
    }
    Sh("ip netns pids " + ns_ + " | xargs -r kill -9");
    Sh("ip netns del " + ns_);  // takes both veth ends with it
    Sh("ip link del " + veth_ + "a");
    if (!key_file_.empty()) unlink(key_file_.c_str());
    if (!psk_file_.empty()) unlink(psk_file_.c_str());
  }

  // Empty on success, else what failed.
  std::string Start(const tunneladdr::Key& there_private, const tunneladdr::Key& psk,
                    const tunneladdr::Key& device_public) {
    const std::string in = InNamespace();
    if (Sh("ip netns add " + ns_)) return "ip netns add";
    if (Sh("ip link add " + veth_ + "a type veth peer name " + veth_ + "b") ||
        Sh("ip link set " + veth_ + "b netns " + ns_) ||
        Sh("ip addr add " + host_ip_ + "/30 dev " + veth_ + "a") ||
        Sh("ip link set " + veth_ + "a up") ||
        Sh(in + "ip addr add " + peer_ip_ + "/30 dev " + veth_ + "b") ||
        Sh(in + "ip link set " + veth_ + "b up") || Sh(in + "ip link set lo up")) {
      return "veth setup";
    }
    wg_pid_ = SpawnQuiet({"ip", "netns", "exec", ns_, "wireguard-go", "-f", ifname_});
    if (wg_pid_ <= 0) return "spawn wireguard-go";
    if (!WaitFor([&] { return Sh(in + "wg show " + ifname_) == 0; })) {
      return "wireguard-go did not start";
    }
    key_file_ = "/tmp/" + ns_ + ".key";
    psk_file_ = "/tmp/" + ns_ + ".psk";
    if (!WriteKey(key_file_, there_private) || !WriteKey(psk_file_, psk)) return "key files";
    there_ip_ = tunneladdr::TunnelIPv6Text(MustPublic(there_private));
    const std::string device_ip = tunneladdr::TunnelIPv6Text(device_public);
    if (Sh(in + "wg set " + ifname_ + " private-key " + key_file_ + " listen-port 51820 peer " +
           Base64(device_public) + " preshared-key " + psk_file_ + " allowed-ips " + device_ip +
           "/128") ||
        Sh(in + "ip link set " + ifname_ + " mtu 1420 up") ||
        Sh(in + "ip -6 addr add " + there_ip_ + "/128 dev " + ifname_ + " nodad") ||
        Sh(in + "ip -6 route add " + device_ip + "/128 dev " + ifname_)) {
      return "wg configuration";
    }
    if (std::string err = StartEcho(there_ip_); !err.empty()) return err;
    return "";
  }

  std::string endpoint() const { return peer_ip_ + ":51820"; }
  // The prefix that runs a command inside the namespace.
  std::string InNamespace() const { return "ip netns exec " + ns_ + " "; }
  const std::string& ns() const { return ns_; }
  const std::string& ifname() const { return ifname_; }
  // The namespace's end of the veth pair, which carries the tunnel's UDP.
  std::string veth_inside() const { return veth_ + "b"; }
  // The there's in-tunnel address; set by Start.
  const std::string& there_ip() const { return there_ip_; }

  // Polls a condition of another process (there is no event to wait on) for up to 20 s.
  template <class F>
  static bool WaitFor(F ready) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      if (ready()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  // A socket belongs to the network namespace of the thread that made it, so a thread joins
  // the namespace just to open the listener; connections accepted on it stay in there.
  std::string StartEcho(const std::string& there_ip) {
    std::string err;
    std::thread([&] {
      int fd = open(("/var/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
        err = "setns";
      } else if (auto l = ListenTCP(there_ip, kEchoPort); !l.ok()) {
        err = l.err().Text();
      } else {
        echo_ = std::move(*l);
      }
      if (fd >= 0) close(fd);
    }).join();
    if (!err.empty()) return "echo listener: " + err;
    acceptor_ = std::thread([l = echo_.get()] {
      for (;;) {
        Result<ConnPtr> c = l->Accept();
        if (!c.ok()) return;
        std::thread(Echo, *c).detach();
      }
    });
    return "";
  }

  // Echoes until the end of the stream, then ends its own sending side.
  static void Echo(ConnPtr c) {
    std::vector<uint8_t> buf(64 * 1024);
    for (;;) {
      Result<size_t> n = c->Read(buf.data(), buf.size());
      if (!n.ok() || *n == 0) break;
      if (!c->Write(buf.data(), *n).ok()) break;
    }
    c->CloseWrite().Ignore();
    c->Close().Ignore();
  }

  static bool WriteKey(const std::string& path, const tunneladdr::Key& k) {
    std::ofstream f(path);
    f << Base64(k) << "\n";
    f.close();
    return chmod(path.c_str(), 0600) == 0 && f.good();
  }

  const std::string ns_, veth_, ifname_, host_ip_, peer_ip_;
  std::string key_file_, psk_file_, there_ip_;
  pid_t wg_pid_ = -1;
  std::unique_ptr<Listener> echo_;
  std::thread acceptor_;
};

}  // namespace cobble::peertunnel::testing

#endif  // COBBLE_PLATFORM_COMPONENTS_PEERTUNNEL_INTEROP_NETNS_H_
