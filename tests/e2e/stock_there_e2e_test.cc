// A first connection and a real ssh login through cobble-ssh to a stock WireGuard there:
// wireguard-go in a network namespace made by this test, joined to the host by a veth pair and
// configured from the keys alone (its interface address is the there's in-tunnel address, the
// device's is its peer's allowed IP), an sshd inside the namespace on the there's tunnel
// address, and the devstack registry handing out the there's key and veth endpoint. A stock
// peer has no admission service, so its refused admission port counts as admitting.
// Needs root, `ip netns`, wireguard-go, wg and OpenSSH; skips with the reason otherwise.
// Namespaces left behind by an earlier run that died are removed at start.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform-components/tunneladdr/nodekey.h"
#include "tests/e2e/e2e_util.h"

namespace cobble::e2e {
namespace {

constexpr char kNsPrefix[] = "cobblee2e";

int Sh(const std::string& cmd) {
  int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string Output(const std::string& cmd) {
  std::string out;
  FILE* f = popen((cmd + " 2>/dev/null").c_str(), "r");
  if (f == nullptr) return out;
  char buf[512];
  while (fgets(buf, sizeof buf, f)) out += buf;
  pclose(f);
  return out;
}

std::string Base64(const tunneladdr::Key& k) {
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

std::string Hex(const tunneladdr::Key& k) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : k) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Namespaces of earlier runs whose process is gone, with whatever still runs inside them.
void RemoveStaleNamespaces() {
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

std::string SkipReason() {
  if (geteuid() != 0) return "needs root to make a network namespace";
  for (const char* tool : {"wireguard-go", "wg", "ip"}) {
    if (Sh(std::string("command -v ") + tool)) return std::string(tool) + " is not installed";
  }
  std::string probe = std::string(kNsPrefix) + "probe";
  if (Sh("ip netns add " + probe)) return "ip netns does not work here";
  Sh("ip netns del " + probe);
  return "";
}

bool WriteKey(const std::string& path, const tunneladdr::Key& k) {
  std::ofstream f(path);
  f << Base64(k) << "\n";
  f.close();
  return chmod(path.c_str(), 0600) == 0 && f.good();
}

class StockThereE2ETest : public DevstackTest {
 protected:
  StockThereE2ETest()
      : ns_(kNsPrefix + std::to_string(getpid())),
        veth_("cte" + std::to_string(getpid() % 100000)),
        host_ip_("10.234." + std::to_string(getpid() % 250) + ".1"),
        peer_ip_("10.234." + std::to_string(getpid() % 250) + ".2") {}

  void SetUp() override {
    std::string why = SkipReason();
    if (!why.empty()) GTEST_SKIP() << why;
    RemoveStaleNamespaces();
    DevstackTest::SetUp();
  }

  void TearDown() override {
    DevstackTest::TearDown();
    if (wg_pid_ > 0) {
      kill(wg_pid_, SIGTERM);
      waitpid(wg_pid_, nullptr, 0);
    }
    if (made_ns_) {
      Sh("ip netns pids " + ns_ + " | xargs -r kill -9");
      Sh("ip netns del " + ns_);  // takes both veth ends with it
      Sh("ip link del " + veth_ + "a");
    }
  }

  // The namespace, the veth pair and wireguard-go holding `there_private`, with the device's
  // node key as its one peer. Empty on success, else what failed.
  std::string StartStockThere(const tunneladdr::Key& there_private, const tunneladdr::Key& psk,
                              const tunneladdr::Key& device_public) {
    const std::string in = "ip netns exec " + ns_ + " ";
    if (Sh("ip netns add " + ns_)) return "ip netns add";
    made_ns_ = true;
    if (Sh("ip link add " + veth_ + "a type veth peer name " + veth_ + "b") ||
        Sh("ip link set " + veth_ + "b netns " + ns_) ||
        Sh("ip addr add " + host_ip_ + "/30 dev " + veth_ + "a") ||
        Sh("ip link set " + veth_ + "a up") ||
        Sh(in + "ip addr add " + peer_ip_ + "/30 dev " + veth_ + "b") ||
        Sh(in + "ip link set " + veth_ + "b up") || Sh(in + "ip link set lo up")) {
      return "veth setup";
    }
    wg_pid_ = Spawn({"ip", "netns", "exec", ns_, "wireguard-go", "-f", kIfName});
    if (wg_pid_ <= 0) return "spawn wireguard-go";
    if (!Eventually([&] { return Sh(in + "wg show " + kIfName) == 0; })) {
      return "wireguard-go did not start";
    }
    std::string key_file = dir_ + "/there.key", psk_file = dir_ + "/there.psk";
    if (!WriteKey(key_file, there_private) || !WriteKey(psk_file, psk)) return "key files";
    Result<tunneladdr::Key> there_public = tunneladdr::PublicKeyOf(there_private);
    if (!there_public.ok()) return there_public.err().Text();
    const std::string there_ip = tunneladdr::TunnelIPv6Text(*there_public);
    const std::string device_ip = tunneladdr::TunnelIPv6Text(device_public);
    if (Sh(in + "wg set " + kIfName + " private-key " + key_file + " listen-port 51820 peer " +
           Base64(device_public) + " preshared-key " + psk_file + " allowed-ips " + device_ip +
           "/128") ||
        Sh(in + "ip link set " + kIfName + " mtu 1420 up") ||
        Sh(in + "ip -6 addr add " + there_ip + "/128 dev " + kIfName + " nodad") ||
        Sh(in + "ip -6 route add " + device_ip + "/128 dev " + kIfName)) {
      return "wg configuration";
    }
    return "";
  }

  static pid_t Spawn(std::vector<std::string> args_s) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args = CStrings(args_s);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
  }

  static constexpr char kIfName[] = "wge2e0";
  const std::string ns_, veth_, host_ip_, peer_ip_;
  bool made_ns_ = false;
  pid_t wg_pid_ = -1;
};

TEST_F(StockThereE2ETest, FirstConnectionAndSSHLoginInsideTheNamespace) {
  Result<tunneladdr::Key> there_private = tunneladdr::NewPrivateKey();
  Result<tunneladdr::Key> psk = tunneladdr::NewPrivateKey();  // 32 random bytes
  Result<tunneladdr::Key> device_public = tunneladdr::ParsePublicKey(node_key_);
  ASSERT_TRUE(there_private.ok() && psk.ok());
  ASSERT_TRUE(device_public.ok()) << device_public.err().Text();
  Result<tunneladdr::Key> there_public = tunneladdr::PublicKeyOf(*there_private);
  ASSERT_TRUE(there_public.ok());
  ASSERT_EQ(StartStockThere(*there_private, *psk, *device_public), "");

  std::string ssh_dir = dir_ + "/ssh";
  std::filesystem::create_directories(ssh_dir);
  std::string why = StartSSHD(ssh_dir, tunneladdr::TunnelIPv6Text(*there_public), 22, sshd_,
                              {"ip", "netns", "exec", ns_});
  if (!why.empty()) GTEST_SKIP() << why;

  EditRegistry([&](devstack::RegistryConfig& cfg) {
    cfg.theres.push_back({.name = "box",
                          .node_key = tunneladdr::FormatPublicKey(*there_public),
                          .endpoints = {peer_ip_ + ":51820"},
                          .preshared_key = Hex(*psk),
                          .services = {"ssh"}});
  });

  // The namespace's identity as the kernel names it, and this process's for contrast.
  struct stat ns_file;
  ASSERT_EQ(::stat(("/run/netns/" + ns_).c_str(), &ns_file), 0);
  std::string inside = "net:[" + std::to_string(ns_file.st_ino) + "]\n";
  ASSERT_NE(Output("readlink /proc/self/ns/net"), inside);

  Child ssh;
  ASSERT_TRUE(ssh.Start(SSHCommand(ssh_dir, "box", "readlink /proc/self/ns/net"),
                        EnvWith(ProxyEnv(/*debug=*/true))));
  ssh.Feed("");
  EXPECT_EQ(ssh.Wait(), 0) << ssh.err();
  EXPECT_EQ(ssh.out(), inside) << ssh.err();
  // The stock peer refuses the admission port, which the device takes as admission.
  EXPECT_NE(ssh.err().find("there has no admission port; it admits on its allowlist"),
            std::string::npos)
      << ssh.err();
  EXPECT_EQ(ssh.err().find("there admission refused"), std::string::npos) << ssh.err();

  // The first connection started the broker and cached the registry's endpoint.
  EXPECT_NE(BrokerSocket(), "");
  Result<here::accountState> st = AccountState();
  ASSERT_TRUE(st.ok()) << st.err().Text();
  ASSERT_EQ(st->Theres.count("box"), 1u);
  EXPECT_EQ(st->Theres["box"].ThereNodeKey, tunneladdr::FormatPublicKey(*there_public));
}

}  // namespace
}  // namespace cobble::e2e
