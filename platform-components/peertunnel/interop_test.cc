// The peer tunnel client against a stock WireGuard there: wireguard-go in a network namespace
// made by this test, joined to the host by a veth pair, configured from the keys alone (its
// interface address is the there's in-tunnel address, the device's is its peer's allowed IP),
// with a TCP echo on the there's address (a listener this test opens inside the namespace).
// Needs root, `ip netns`, wireguard-go and wg; skips with the reason otherwise. Namespaces left
// behind by an earlier run that died are removed at start.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform-components/peertunnel/client.h"
#include "platform-components/peertunnel/test_there.h"

extern char** environ;

namespace cobble::peertunnel {
namespace {

using testing::AddressText;
using testing::MustNewKey;
using testing::MustPublic;

constexpr uint16_t kEchoPort = 7;
constexpr char kNsPrefix[] = "cobblept";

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

// The namespace, veth pair, wireguard-go and the echo; all removed on destruction.
class StockThere {
 public:
  StockThere()
      : ns_(kNsPrefix + std::to_string(getpid())),
        veth_("cpt" + std::to_string(getpid() % 100000)),
        ifname_("wgpt0"),
        host_ip_("10.233." + std::to_string(getpid() % 250) + ".1"),
        peer_ip_("10.233." + std::to_string(getpid() % 250) + ".2") {}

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
    const std::string in = "ip netns exec " + ns_ + " ";
    if (Sh("ip netns add " + ns_)) return "ip netns add";
    if (Sh("ip link add " + veth_ + "a type veth peer name " + veth_ + "b") ||
        Sh("ip link set " + veth_ + "b netns " + ns_) ||
        Sh("ip addr add " + host_ip_ + "/30 dev " + veth_ + "a") ||
        Sh("ip link set " + veth_ + "a up") ||
        Sh(in + "ip addr add " + peer_ip_ + "/30 dev " + veth_ + "b") ||
        Sh(in + "ip link set " + veth_ + "b up") || Sh(in + "ip link set lo up")) {
      return "veth setup";
    }
    wg_pid_ = Spawn({"ip", "netns", "exec", ns_, "wireguard-go", "-f", ifname_});
    if (wg_pid_ <= 0) return "spawn wireguard-go";
    if (!WaitFor([&] { return Sh(in + "wg show " + ifname_) == 0; })) {
      return "wireguard-go did not start";
    }
    key_file_ = "/tmp/" + ns_ + ".key";
    psk_file_ = "/tmp/" + ns_ + ".psk";
    if (!WriteKey(key_file_, there_private) || !WriteKey(psk_file_, psk)) return "key files";
    const std::string there_ip = tunneladdr::TunnelIPv6Text(MustPublic(there_private));
    const std::string device_ip = tunneladdr::TunnelIPv6Text(device_public);
    if (Sh(in + "wg set " + ifname_ + " private-key " + key_file_ + " listen-port 51820 peer " +
           Base64(device_public) + " preshared-key " + psk_file_ + " allowed-ips " + device_ip +
           "/128") ||
        Sh(in + "ip link set " + ifname_ + " mtu 1420 up") ||
        Sh(in + "ip -6 addr add " + there_ip + "/128 dev " + ifname_ + " nodad") ||
        Sh(in + "ip -6 route add " + device_ip + "/128 dev " + ifname_)) {
      return "wg configuration";
    }
    if (std::string err = StartEcho(there_ip); !err.empty()) return err;
    return "";
  }

  std::string endpoint() const { return peer_ip_ + ":51820"; }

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

  static pid_t Spawn(std::vector<std::string> args_s) {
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

  static bool WriteKey(const std::string& path, const tunneladdr::Key& k) {
    std::ofstream f(path);
    f << Base64(k) << "\n";
    f.close();
    return chmod(path.c_str(), 0600) == 0 && f.good();
  }

  const std::string ns_, veth_, ifname_, host_ip_, peer_ip_;
  std::string key_file_, psk_file_;
  pid_t wg_pid_ = -1;
  std::unique_ptr<Listener> echo_;
  std::thread acceptor_;
};

class InteropTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    skip_ = SkipReason();
    if (!skip_.empty()) return;
    RemoveStaleNamespaces();
    there_key_ = MustNewKey();
    device_key_ = MustNewKey();
    psk_ = MustNewKey();
    there_ = new StockThere();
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

  static std::string Address() {
    return AddressText(MustPublic(there_key_), {there_->endpoint()}, psk_);
  }

  static std::shared_ptr<Client> MakeClient(const tunneladdr::Key& key) {
    Config cfg;
    cfg.address = Address();
    cfg.node_key = key;
    Result<std::shared_ptr<Client>> c = Client::Make(std::move(cfg));
    EXPECT_TRUE(c.ok()) << c.err().Text();
    return c.ok() ? *c : nullptr;
  }

  static ConnPtr MustDial(Client& c) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 20 * kSecond);
    Result<ConnPtr> conn = c.Dial(ctx, kEchoPort);
    cancel();
    EXPECT_TRUE(conn.ok()) << conn.err().Text();
    return conn.ok() ? *conn : nullptr;
  }

  static inline std::string skip_, setup_error_;
  static inline tunneladdr::Key there_key_, device_key_, psk_;
  static inline StockThere* there_ = nullptr;
};

TEST_F(InteropTest, SixtyFourMiBEachWayArriveIntact) {
  auto client = MakeClient(device_key_);
  ASSERT_TRUE(client);
  ConnPtr conn = MustDial(*client);
  ASSERT_TRUE(conn);
  constexpr size_t kBytes = 64 << 20;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(testing::EchoRoundTrip(*conn, kBytes, 7), "");
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("64 MiB each way through wireguard-go in %.2f s: %.0f Mbit/s per direction\n", secs,
              kBytes * 8 / secs / 1e6);
  EXPECT_TRUE(client->Close().ok());
}

TEST_F(InteropTest, SixteenStreamsAtOnce) {
  auto client = MakeClient(device_key_);
  ASSERT_TRUE(client);
  constexpr int kStreams = 16;
  std::vector<ConnPtr> conns(kStreams);
  std::vector<std::future<std::string>> results;
  for (int i = 0; i < kStreams; ++i) {
    results.push_back(std::async(std::launch::async, [&client, &conns, i] {
      conns[i] = MustDial(*client);
      if (!conns[i]) return std::string("dial failed");
      return testing::EchoRoundTrip(*conns[i], 4 << 20, static_cast<uint32_t>(100 + i));
    }));
  }
  for (int i = 0; i < kStreams; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(results[i].get(), "");
  }
  EXPECT_TRUE(client->Close().ok());
}

TEST_F(InteropTest, PingTellsTheDirectEndpoint) {
  auto client = MakeClient(device_key_);
  ASSERT_TRUE(client);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20 * kSecond);
  Result<PingResult> r = client->Ping(ctx);
  cancel();
  ASSERT_TRUE(r.ok()) << r.err().Text();
  EXPECT_EQ(r->endpoint, there_->endpoint());
  EXPECT_GT(r->latency_seconds, 0);
}

TEST_F(InteropTest, WrongNodeKeyNeverComesUp) {
  auto client = MakeClient(MustNewKey());
  ASSERT_TRUE(client);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 2 * kSecond);
  Result<ConnPtr> conn = client->Dial(ctx, kEchoPort);
  cancel();
  EXPECT_TRUE(Is(conn.err(), ErrDeadlineExceeded)) << conn.err().Text();
}

TEST_F(InteropTest, DialToolCopiesStdioThroughTheTunnel) {
  const std::string input = "through the tunnel and back\n";
  const std::string cmd = "printf '" + input.substr(0, input.size() - 1) + "\\n' | " +
                          COBBLE_TUNNEL_DIAL + " --address " + Address() + " --key " +
                          tunneladdr::FormatPrivateKey(device_key_) + " " +
                          std::to_string(kEchoPort);
  EXPECT_EQ(Output(cmd), input);
}

}  // namespace
}  // namespace cobble::peertunnel
