// Test and benchmark helper: stock WireGuard peers (wireguard-go) in network namespaces made by
// the running program, joined to the host or to each other by veth pairs and configured from the
// keys alone (an interface's address is the in-tunnel address of its own key, each peer's is its
// allowed IP). StockThere is the common case: one namespace on a veth from the host, one
// wireguard-go holding the there's key, and a TCP echo on the there's address.
//
// Needs root, `ip netns`, wireguard-go and wg; SkipReason tells why not. Every name made here
// (namespaces, interfaces, wg(8) control sockets, key files) carries the owning process's id, so
// that programs running at once never collide and one left behind by a run that died can be
// found and removed (RemoveStaleNamespaces).
//
// Thread-safety: one object is used from one thread at a time; the free functions may be called
// from any thread.
#ifndef COBBLE_PLATFORM_COMPONENTS_PEERTUNNEL_INTEROP_NETNS_H_
#define COBBLE_PLATFORM_COMPONENTS_PEERTUNNEL_INTEROP_NETNS_H_

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/conn.h"
#include "base/time.h"
#include "platform-components/peertunnel/test_there.h"
#include "platform-components/tunneladdr/address.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace cobble::peertunnel::testing {

// The cobble-tunnel-dial arguments naming `address` and `key`: the tool reads credentials from
// files (mode 0600, in a temporary directory that goes away with this object), never from its
// command line. Keep the object until the tool has run.
class DialToolArgs {
 public:
  DialToolArgs(const std::string& address, const std::string& key) : dir_("cobble-dial-") {
    for (const auto& [name, value] : {std::pair{"address", address}, std::pair{"key", key}}) {
      const std::string path = dir_.Join(name);
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0 || ::write(fd, value.data(), value.size()) != static_cast<ssize_t>(value.size())) {
        std::abort();
      }
      ::close(fd);
    }
  }
  std::string text() const {
    return " --address-file " + dir_.Join("address") + " --key-file " + dir_.Join("key");
  }

 private:
  testsupport::TempDir dir_;
};

inline constexpr uint16_t kEchoPort = 7;
// What one stream's whole echo may take: far beyond what any takes on a loaded machine, and
// well within the test's own timeout, so that a stream that stalls fails with how far it got
// instead of holding the test until ctest kills it.
inline constexpr Duration kStreamLimit = 120 * kSecond;
// Namespace names are this prefix, the owner's process id, then an optional tag.
inline constexpr char kNsPrefix[] = "cobblept";
// The UDP port every wireguard-go made here listens on (each in its own namespace).
inline constexpr uint16_t kWireguardPort = 51820;

// Runs a shell command, its output discarded; its exit status, -1 when it did not exit.
int Sh(const std::string& cmd);

// The standard output of a shell command; empty when it could not run.
std::string Output(const std::string& cmd);

// A key as wg(8) takes it.
std::string Base64(const tunneladdr::Key& k);

// Namespaces of earlier runs whose process is gone, with whatever still runs inside them, and
// the wg(8) control sockets their killed wireguard-go processes left behind.
void RemoveStaleNamespaces();

// Empty when stock peers can be made here, else why not.
std::string SkipReason();

// Starts a program (looked up in PATH) with standard output and error sent to /dev/null; its
// pid, -1 on failure.
pid_t SpawnQuiet(std::vector<std::string> args);

// Polls a condition of another process (there is no event to wait on) for up to 20 s; whether it
// came true.
bool WaitFor(const std::function<bool()>& ready);

// A network namespace named kNsPrefix + pid + `tag`. Create makes it; the destructor kills what
// still runs inside and deletes it, which takes the veth ends inside with it.
class Namespace {
 public:
  explicit Namespace(const std::string& tag = "");
  ~Namespace();
  Namespace(const Namespace&) = delete;
  Namespace& operator=(const Namespace&) = delete;

  // Empty on success, else what failed.
  std::string Create();

  const std::string& name() const { return name_; }
  // The prefix that runs a shell command inside the namespace.
  std::string In() const { return "ip netns exec " + name_ + " "; }
  // Runs `fn` on a thread that joined the namespace (sockets it makes belong there, and keep
  // working after the thread ends), and waits for it. False, without running `fn`, when the
  // thread could not join.
  bool Run(const std::function<void()>& fn) const;

 private:
  const std::string name_;
  bool made_ = false;
};

// Joins `inner` to `outer` (null: the host) by a veth pair, `name` + "a" on the outer side
// holding `outer_ip`/30 and `name` + "b" inside holding `inner_ip`/30, both up, and brings up
// the inner loopback. `name` is at most 14 characters. Empty on success, else what failed.
std::string JoinByVeth(const Namespace* outer, const Namespace& inner, const std::string& name,
                       const std::string& outer_ip, const std::string& inner_ip);

// One wireguard-go interface in a namespace; stopped, and its key files removed, on destruction.
class WireguardGo {
 public:
  struct Peer {
    tunneladdr::Key public_key{};
    tunneladdr::Key preshared_key{};
    // "ip:port" the interface sends to first; empty: it learns the peer's from its handshake.
    std::string endpoint{};
  };

  // `ifname` is at most 15 characters and unique on the machine (wg(8) finds the daemon by a
  // socket named after the interface in /var/run/wireguard, which every namespace shares).
  WireguardGo(const Namespace& ns, std::string ifname);
  ~WireguardGo();
  WireguardGo(const WireguardGo&) = delete;
  WireguardGo& operator=(const WireguardGo&) = delete;

  // Starts the daemon and waits until wg(8) reaches it; then gives the interface
  // `private_key`, listen port `port`, MTU 1420 and the key's in-tunnel address, and adds
  // `peers`. Empty on success, else what failed.
  std::string Start(const tunneladdr::Key& private_key, const std::vector<Peer>& peers,
                    uint16_t port = kWireguardPort);
  // Ends the daemon (its interface, sessions and routes go with it); Start may follow.
  void Stop();
  // Adds a peer (its in-tunnel address as allowed IP, a route to it), or updates its endpoint.
  std::string AddPeer(const Peer& peer);
  std::string SetEndpoint(const tunneladdr::Key& peer_public, const std::string& endpoint);

  const std::string& ifname() const { return ifname_; }
  // The interface's in-tunnel address; set by Start.
  const std::string& address() const { return address_; }

 private:
  // Writes `k` to a fresh mode 0600 file removed on destruction; its path, empty on failure.
  std::string KeyFile(const tunneladdr::Key& k);

  const Namespace& ns_;
  const std::string ifname_;
  std::string address_;
  std::vector<std::string> files_;
  pid_t pid_ = -1;
};

// Accepts TCP connections on a listener opened inside a namespace and hands each to `serve` on
// a thread of its own. Stops accepting on destruction (connections being served run on).
class NamespaceServer {
 public:
  NamespaceServer() = default;
  ~NamespaceServer();
  NamespaceServer(const NamespaceServer&) = delete;
  NamespaceServer& operator=(const NamespaceServer&) = delete;

  // Empty on success, else what failed.
  std::string Start(const Namespace& ns, const std::string& ip, uint16_t port,
                    std::function<void(ConnPtr)> serve);

 private:
  std::unique_ptr<Listener> listener_;
  std::thread acceptor_;
};

// Echoes until the end of the stream, then ends its own sending side.
void Echo(ConnPtr c);

// A there in namespace kNsPrefix + pid + `tag`, on a veth pair from the host whose /30 is
// 10.<subnet>.<pid % 250>.0 (so that programs running at once pick different ones), with
// wireguard-go and the echo on kEchoPort; all removed on destruction. `tag` (at most three
// characters, as interface names are short) tells apart several in one program.
class StockThere {
 public:
  explicit StockThere(int subnet = 233, const std::string& tag = "");
  // Deletes the veth pair at once: the namespace it sits in may outlive this object for a moment
  // (its processes are killed, not waited for), and the next StockThere of this process takes
  // the same names.
  ~StockThere();

  // The there holds `there_private` and has the device (`device_public`, with `psk`) as its
  // peer. Empty on success, else what failed.
  std::string Start(const tunneladdr::Key& there_private, const tunneladdr::Key& psk,
                    const tunneladdr::Key& device_public);

  // A restart of the there with the same key and peer: wireguard-go ends (with every session
  // it held) and starts again listening on `port`. Empty on success, else what failed.
  std::string Restart(uint16_t port = kWireguardPort);

  std::string endpoint() const { return peer_ip_ + ":" + std::to_string(port_); }
  // The prefix that runs a command inside the namespace.
  std::string InNamespace() const { return ns_.In(); }
  const std::string& ns() const { return ns_.name(); }
  const Namespace& netns() const { return ns_; }
  const std::string& ifname() const { return wg_.ifname(); }
  WireguardGo& wireguard() { return wg_; }
  // The namespace's end of the veth pair, which carries the tunnel's UDP, and its address.
  std::string veth_inside() const { return veth_ + "b"; }
  const std::string& veth_ip() const { return peer_ip_; }
  // The there's in-tunnel address; set by Start.
  const std::string& there_ip() const { return wg_.address(); }

  // Polls a condition of another process for up to 20 s (see the free WaitFor).
  template <class F>
  static bool WaitFor(F ready) {
    return testing::WaitFor(std::function<bool()>(std::move(ready)));
  }

 private:
  // Members go in reverse: the echo first, then wireguard-go, then the namespace.
  Namespace ns_;
  const std::string veth_, host_ip_, peer_ip_;
  WireguardGo wg_;
  NamespaceServer echo_;
  tunneladdr::Key there_private_{}, psk_{}, device_public_{};
  uint16_t port_ = kWireguardPort;
};

// Definitions.

namespace netns_internal {

inline constexpr char kWireguardRunDir[] = "/var/run/wireguard/";

// The owner's process id in a name made here (prefix, pid, optional tag); 0 when `name` is not
// one of ours.
inline pid_t OwnerOf(const std::string& name, const std::string& prefix) {
  if (name.rfind(prefix, 0) != 0) return 0;
  return static_cast<pid_t>(std::atoi(name.c_str() + prefix.size()));
}

inline bool Gone(pid_t owner) { return owner > 0 && kill(owner, 0) != 0; }

}  // namespace netns_internal

inline int Sh(const std::string& cmd) {
  int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

inline std::string Output(const std::string& cmd) {
  std::string out;
  FILE* f = popen((cmd + " 2>/dev/null").c_str(), "r");
  if (f == nullptr) return out;
  char buf[512];
  while (fgets(buf, sizeof buf, f)) out += buf;
  pclose(f);
  return out;
}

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

inline void RemoveStaleNamespaces() {
  std::istringstream list(Output("ip netns list"));
  for (std::string line; std::getline(list, line);) {
    std::string name = line.substr(0, line.find(' '));
    if (!netns_internal::Gone(netns_internal::OwnerOf(name, kNsPrefix))) continue;
    Sh("ip netns pids " + name + " | xargs -r kill -9");
    Sh("ip netns del " + name);
  }
  // A wireguard-go killed with its namespace leaves its control socket behind.
  if (DIR* dir = opendir(netns_internal::kWireguardRunDir)) {
    while (dirent* e = readdir(dir)) {
      const std::string name = e->d_name;
      if (netns_internal::Gone(netns_internal::OwnerOf(name, "wgpt")))
        unlink((netns_internal::kWireguardRunDir + name).c_str());
    }
    closedir(dir);
  }
}

inline std::string SkipReason() {
  if (geteuid() != 0) return "needs root to make a network namespace";
  for (const char* tool : {"wireguard-go", "wg", "ip"}) {
    if (Sh(std::string("command -v ") + tool)) return std::string(tool) + " is not installed";
  }
  // Named after this process, so that a program running at once neither collides with it nor
  // takes it for a stale one.
  const std::string probe = kNsPrefix + std::to_string(getpid()) + "probe";
  if (Sh("ip netns add " + probe)) return "ip netns does not work here";
  Sh("ip netns del " + probe);
  return "";
}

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

inline bool WaitFor(const std::function<bool()>& ready) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

inline Namespace::Namespace(const std::string& tag)
    : name_(kNsPrefix + std::to_string(getpid()) + tag) {}

inline Namespace::~Namespace() {
  if (!made_) return;
  Sh("ip netns pids " + name_ + " | xargs -r kill -9");
  Sh("ip netns del " + name_);
}

inline std::string Namespace::Create() {
  if (Sh("ip netns add " + name_)) return "ip netns add " + name_;
  made_ = true;
  return "";
}

inline bool Namespace::Run(const std::function<void()>& fn) const {
  bool joined = false;
  std::thread([&] {
    int fd = open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0 && setns(fd, CLONE_NEWNET) == 0) {
      joined = true;
      fn();
    }
    if (fd >= 0) close(fd);
  }).join();
  return joined;
}

inline std::string JoinByVeth(const Namespace* outer, const Namespace& inner,
                              const std::string& name, const std::string& outer_ip,
                              const std::string& inner_ip) {
  const std::string out = outer ? outer->In() : "", in = inner.In();
  const std::string a = name + "a", b = name + "b";
  if (Sh(out + "ip link add " + a + " type veth peer name " + b)) return "veth add " + name;
  if (Sh(out + "ip link set " + b + " netns " + inner.name())) {
    Sh(out + "ip link del " + a);  // takes its peer with it
    return "veth move " + name;
  }
  if (Sh(out + "ip addr add " + outer_ip + "/30 dev " + a) ||
      Sh(out + "ip link set " + a + " up") || Sh(in + "ip addr add " + inner_ip + "/30 dev " + b) ||
      Sh(in + "ip link set " + b + " up") || Sh(in + "ip link set lo up")) {
    return "veth addresses " + name;
  }
  return "";
}

inline WireguardGo::WireguardGo(const Namespace& ns, std::string ifname)
    : ns_(ns), ifname_(std::move(ifname)) {}

inline WireguardGo::~WireguardGo() {
  Stop();
  for (const std::string& f : files_) unlink(f.c_str());
}

inline void WireguardGo::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
  // The daemon removes its interface on the way out; a stale control socket would make the
  // next Start think it is reachable already.
  WaitFor([&] { return Sh(ns_.In() + "ip link show " + ifname_) != 0; });
  unlink((netns_internal::kWireguardRunDir + ifname_ + ".sock").c_str());
}

inline std::string WireguardGo::Start(const tunneladdr::Key& private_key,
                                      const std::vector<Peer>& peers, uint16_t port) {
  const std::string in = ns_.In();
  pid_ = SpawnQuiet({"ip", "netns", "exec", ns_.name(), "wireguard-go", "-f", ifname_});
  if (pid_ <= 0) return "spawn wireguard-go";
  if (!WaitFor([&] { return Sh(in + "wg show " + ifname_) == 0; })) {
    return "wireguard-go did not start";
  }
  const std::string key_file = KeyFile(private_key);
  if (key_file.empty()) return "key file";
  address_ = tunneladdr::TunnelIPv6Text(MustPublic(private_key));
  if (Sh(in + "wg set " + ifname_ + " private-key " + key_file + " listen-port " +
         std::to_string(port)) ||
      Sh(in + "ip link set " + ifname_ + " mtu 1420 up") ||
      Sh(in + "ip -6 addr add " + address_ + "/128 dev " + ifname_ + " nodad")) {
    return "wg configuration";
  }
  for (const Peer& p : peers) {
    if (std::string err = AddPeer(p); !err.empty()) return err;
  }
  return "";
}

inline std::string WireguardGo::AddPeer(const Peer& peer) {
  const std::string in = ns_.In();
  const std::string psk_file = KeyFile(peer.preshared_key);
  if (psk_file.empty()) return "key file";
  const std::string ip = tunneladdr::TunnelIPv6Text(peer.public_key);
  const std::string endpoint = peer.endpoint.empty() ? "" : " endpoint " + peer.endpoint;
  if (Sh(in + "wg set " + ifname_ + " peer " + Base64(peer.public_key) + " preshared-key " +
         psk_file + endpoint + " allowed-ips " + ip + "/128") ||
      Sh(in + "ip -6 route replace " + ip + "/128 dev " + ifname_)) {
    return "wg peer configuration";
  }
  return "";
}

inline std::string WireguardGo::SetEndpoint(const tunneladdr::Key& peer_public,
                                            const std::string& endpoint) {
  if (Sh(ns_.In() + "wg set " + ifname_ + " peer " + Base64(peer_public) + " endpoint " +
         endpoint)) {
    return "wg endpoint";
  }
  return "";
}

inline std::string WireguardGo::KeyFile(const tunneladdr::Key& k) {
  const std::string path = "/tmp/" + ifname_ + "-" + std::to_string(files_.size()) + ".key";
  files_.push_back(path);
  std::ofstream f(path);
  f << Base64(k) << "\n";
  f.close();
  return chmod(path.c_str(), 0600) == 0 && f.good() ? path : "";
}

inline NamespaceServer::~NamespaceServer() {
  if (listener_) listener_->Close().Ignore();
  if (acceptor_.joinable()) acceptor_.join();
}

inline std::string NamespaceServer::Start(const Namespace& ns, const std::string& ip, uint16_t port,
                                          std::function<void(ConnPtr)> serve) {
  std::string err;
  bool joined = ns.Run([&] {
    if (auto l = ListenTCP(ip, port); l.ok()) {
      listener_ = std::move(*l);
    } else {
      err = l.err().Text();
    }
  });
  if (!joined) return "listener: setns";
  if (!listener_) return "listener: " + err;
  acceptor_ = std::thread([l = listener_.get(), serve = std::move(serve)] {
    for (;;) {
      Result<ConnPtr> c = l->Accept();
      if (!c.ok()) return;
      std::thread(serve, *c).detach();
    }
  });
  return "";
}

inline void Echo(ConnPtr c) {
  Copy(*c, *c).err().Ignore();  // until the end of the stream or the first failure
  c->CloseWrite().Ignore();
  c->Close().Ignore();
}

inline StockThere::StockThere(int subnet, const std::string& tag)
    : ns_(tag),
      veth_("cpt" + std::to_string(getpid() % 100000) + tag),
      host_ip_("10." + std::to_string(subnet) + "." + std::to_string(getpid() % 250) + ".1"),
      peer_ip_("10." + std::to_string(subnet) + "." + std::to_string(getpid() % 250) + ".2"),
      wg_(ns_, "wgpt" + std::to_string(getpid()) + tag) {}

inline std::string StockThere::Start(const tunneladdr::Key& there_private,
                                     const tunneladdr::Key& psk,
                                     const tunneladdr::Key& device_public) {
  there_private_ = there_private;
  psk_ = psk;
  device_public_ = device_public;
  if (std::string err = ns_.Create(); !err.empty()) return err;
  if (std::string err = JoinByVeth(nullptr, ns_, veth_, host_ip_, peer_ip_); !err.empty()) {
    return err;
  }
  if (std::string err = wg_.Start(there_private, {{device_public, psk, ""}}); !err.empty()) {
    return err;
  }
  if (std::string err = echo_.Start(ns_, there_ip(), kEchoPort, Echo); !err.empty()) {
    return "echo " + err;
  }
  return "";
}

inline StockThere::~StockThere() { Sh("ip link del " + veth_ + "a"); }

inline std::string StockThere::Restart(uint16_t port) {
  wg_.Stop();
  port_ = port;
  return wg_.Start(there_private_, {{device_public_, psk_, ""}}, port);
}

// A test suite sharing one StockThere on 10.<kSubnet>/16 that admits one device key (a fresh there
// key, device key and pre-shared key per suite). Tests skip, saying why, where namespaces or
// wireguard-go are missing; they fail when the there could not be set up. Two suites that may
// run at once take different subnets.
template <int kSubnet>
class StockThereSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    skip_ = SkipReason();
    if (!skip_.empty()) return;
    RemoveStaleNamespaces();
    there_key_ = MustNewKey();
    device_key_ = MustNewKey();
    psk_ = MustNewKey();
    there_ = new StockThere(kSubnet);
    setup_error_ = there_->Start(there_key_, psk_, MustPublic(device_key_));
  }
  static void TearDownTestSuite() {
    delete there_;
    there_ = nullptr;
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_EQ(setup_error_, "");
  }

  // The there's tunnel address: its key, its endpoint and the pre-shared key.
  static std::string Address() {
    return AddressText(MustPublic(there_key_), {there_->endpoint()}, psk_);
  }

  static inline std::string skip_, setup_error_;
  static inline tunneladdr::Key there_key_, device_key_, psk_;
  static inline StockThere* there_ = nullptr;
};

}  // namespace cobble::peertunnel::testing

#endif  // COBBLE_PLATFORM_COMPONENTS_PEERTUNNEL_INTEROP_NETNS_H_
