// Peer tunnel throughput and start-up, each beside a stock WireGuard anchor measured in the same
// run.
//
// Set-up (all made here, removed at exit): namespace T holds the there, wireguard-go with the
// there's key and a kernel TCP server on its in-tunnel address. It is joined to the host by one
// veth pair (our tunnel runs in this process, on the host side) and to namespace A by another
// (the anchor: a second wireguard-go with kernel TCP). Both paths cross one veth pair into the
// same wireguard-go and the same server, so the ratio compares our WireGuard, lwIP and threads
// with wireguard-go and the kernel's TCP.
//
// Figures:
//   bulk     a transfer of --mib MiB each direction, ours and the anchor, and ours / anchor;
//   rtt      the same through a UDP relay that holds each datagram from the client for a set
//            time (tc netem needs a kernel module that not every kernel has), to show what a
//            64 KiB window does as the round trip grows; both paths go through such a relay;
//   start    from making a peertunnel::Client to the first byte read on a dialled stream (the
//            handshake included), and the echo round trip through a tunnel that is up.
//
// Needs root, ip, wireguard-go and wg; prints why and exits 0 otherwise.
//
//   tunnel_bench [--mib N] [--rtt-mib N] [--no-rtt] [--ours-only] [--starts N]
//
// --ours-only skips the anchor (and so the ratio): for quick runs while profiling.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/conn.h"
#include "base/context.h"
#include "base/format.h"
#include "platform-components/peertunnel/client.h"
#include "platform-components/peertunnel/test_there.h"

extern char** environ;

namespace cobble::peertunnel {
namespace {

using Clock = std::chrono::steady_clock;
using testing::AddressText;
using testing::MustNewKey;
using testing::MustPublic;

constexpr uint16_t kServerPort = 5201;
constexpr uint16_t kThereUDP = 51820;
constexpr size_t kChunk = 256 * 1024;

double Since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

int Sh(const std::string& cmd) {
  int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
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

std::string SkipReason() {
  if (geteuid() != 0) return "needs root to make network namespaces";
  for (const char* tool : {"wireguard-go", "wg", "ip"}) {
    if (Sh(std::string("command -v ") + tool)) return std::string(tool) + " is not installed";
  }
  const std::string probe = "cobblebenchprobe";
  if (Sh("ip netns add " + probe)) return "ip netns does not work here";
  Sh("ip netns del " + probe);
  return "";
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

// Namespaces (and the host's veth end) of earlier runs whose process is gone: a run that was
// killed leaves them behind.
void RemoveStale() {
  std::string list = Output("ip netns list");
  for (size_t at = 0; at < list.size();) {
    size_t end = list.find('\n', at);
    if (end == std::string::npos) end = list.size();
    std::string name = list.substr(at, end - at);
    at = end + 1;
    name = name.substr(0, name.find(' '));
    if (name.rfind("cobbleb", 0) != 0 || name.size() < 9) continue;
    const pid_t owner = static_cast<pid_t>(std::atoi(name.c_str() + 8));
    if (owner <= 0 || kill(owner, 0) == 0) continue;
    Sh("ip netns pids " + name + " | xargs -r kill -9");
    Sh("ip netns del " + name);
    Sh("ip link del cbh" + std::to_string(owner) + "h");
    for (const char* kind : {"wgt", "wga"}) {
      unlink(("/var/run/wireguard/" + std::string(kind) + std::to_string(owner) + ".sock").c_str());
    }
  }
}

pid_t Spawn(std::vector<std::string> argv) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

bool WriteKey(const std::string& path, const tunneladdr::Key& k) {
  std::ofstream f(path);
  f << Base64(k) << "\n";
  f.close();
  return chmod(path.c_str(), 0600) == 0 && f.good();
}

// Runs `fn` on a thread that joined namespace `ns`: sockets it makes belong there.
bool InNamespace(const std::string& ns, const std::function<void()>& fn) {
  bool ok = false;
  std::thread([&] {
    int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0 && setns(fd, CLONE_NEWNET) == 0) {
      fn();
      ok = true;
    }
    if (fd >= 0) close(fd);
  }).join();
  return ok;
}

bool ReadFull(Conn& c, void* buf, size_t n) {
  auto* p = static_cast<uint8_t*>(buf);
  while (n > 0) {
    Result<size_t> got = c.Read(p, n);
    if (!got.ok() || *got == 0) return false;
    p += *got;
    n -= *got;
  }
  return true;
}

// The server's protocol, one command byte first:
//   'U': reads to the end of the stream, then writes the byte count (8 bytes, host order);
//   'D' and a count (8 bytes): writes that many bytes, then ends its sending side;
//   'P': writes one byte back.
void Serve(ConnPtr c) {
  uint8_t cmd = 0;
  if (!ReadFull(*c, &cmd, 1)) return;
  std::vector<uint8_t> buf(kChunk, 0x5a);
  if (cmd == 'U') {
    uint64_t total = 0;
    for (;;) {
      Result<size_t> n = c->Read(buf.data(), buf.size());
      if (!n.ok() || *n == 0) break;
      total += *n;
    }
    c->Write(&total, sizeof total).Ignore();
  } else if (cmd == 'D') {
    uint64_t want = 0;
    if (!ReadFull(*c, &want, sizeof want)) return;
    for (uint64_t off = 0; off < want;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), want - off));
      if (!c->Write(buf.data(), n).ok()) return;
      off += n;
    }
  } else if (cmd == 'P') {
    c->Write(&cmd, 1).Ignore();
  }
  c->CloseWrite().Ignore();
  c->Close().Ignore();
}

// Seconds to send `bytes` and hear the server has them all; negative on failure.
double Upload(Conn& c, uint64_t bytes) {
  std::vector<uint8_t> buf(kChunk, 0xa5);
  auto start = Clock::now();
  uint8_t cmd = 'U';
  if (!c.Write(&cmd, 1).ok()) return -1;
  for (uint64_t off = 0; off < bytes;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), bytes - off));
    if (!c.Write(buf.data(), n).ok()) return -1;
    off += n;
  }
  if (!c.CloseWrite().ok()) return -1;
  uint64_t got = 0;
  if (!ReadFull(c, &got, sizeof got) || got != bytes) return -1;
  return Since(start);
}

// Seconds from asking for `bytes` to the end of the stream after them; negative on failure.
double Download(Conn& c, uint64_t bytes) {
  std::vector<uint8_t> buf(kChunk);
  auto start = Clock::now();
  uint8_t req[9] = {'D'};
  std::memcpy(req + 1, &bytes, sizeof bytes);
  if (!c.Write(req, sizeof req).ok()) return -1;
  uint64_t got = 0;
  for (;;) {
    Result<size_t> n = c.Read(buf.data(), buf.size());
    if (!n.ok()) return -1;
    if (*n == 0) break;
    got += *n;
  }
  if (got != bytes) return -1;
  return Since(start);
}

double Mbits(uint64_t bytes, double secs) { return secs > 0 ? bytes * 8 / secs / 1e6 : 0; }

// Relays UDP between a client and `target` through 127.0.0.1:port(), holding each datagram
// from the client for `delay` before passing it on; answers go straight back. Its sockets
// belong to the namespace of the thread that makes it.
class DelayRelay {
 public:
  DelayRelay(const std::string& target_ip, uint16_t target_port, std::chrono::microseconds delay)
      : delay_(delay) {
    client_fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    target_fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    int buf = 8 << 20;
    for (int fd : {client_fd_, target_fd_}) {
      setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf);
      setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &buf, sizeof buf);
    }
    bind(client_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    getsockname(client_fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(target_port);
    inet_pton(AF_INET, target_ip.c_str(), &to.sin_addr);
    connect(target_fd_, reinterpret_cast<sockaddr*>(&to), sizeof to);
    threads_.emplace_back([this] { FromClient(); });
    threads_.emplace_back([this] { Forward(); });
    threads_.emplace_back([this] { FromTarget(); });
  }
  ~DelayRelay() {
    stop_ = true;
    cv_.notify_all();
    for (auto& t : threads_) t.join();
    close(client_fd_);
    close(target_fd_);
  }
  uint16_t port() const { return port_; }

 private:
  struct Held {
    Clock::time_point due;
    std::vector<uint8_t> data;
  };

  // Waits up to 100 ms for `fd` to be readable, so that the threads see stop_.
  bool Readable(int fd) {
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 100) > 0;
  }

  void FromClient() {
    std::vector<uint8_t> buf(65536);
    while (!stop_) {
      if (!Readable(client_fd_)) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(client_fd_, buf.data(), buf.size(), MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      std::lock_guard<std::mutex> lock(mu_);
      client_ = from;
      // Forward waits for the front's time or for a first datagram: only the latter needs it.
      if (held_.empty()) cv_.notify_one();
      held_.push_back(Held{Clock::now() + delay_, {buf.begin(), buf.begin() + n}});
    }
  }

  void Forward() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!stop_) {
      if (held_.empty()) {
        cv_.wait_for(lock, std::chrono::milliseconds(100));
        continue;
      }
      if (Clock::now() < held_.front().due) {
        cv_.wait_until(lock, held_.front().due);
        continue;
      }
      Held h = std::move(held_.front());
      held_.pop_front();
      lock.unlock();
      send(target_fd_, h.data.data(), h.data.size(), 0);
      lock.lock();
    }
  }

  void FromTarget() {
    std::vector<uint8_t> buf(65536);
    while (!stop_) {
      if (!Readable(target_fd_)) continue;
      ssize_t n = recv(target_fd_, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n <= 0) continue;
      sockaddr_in to;
      {
        std::lock_guard<std::mutex> lock(mu_);
        to = client_;
      }
      sendto(client_fd_, buf.data(), n, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
  }

  const std::chrono::microseconds delay_;
  int client_fd_ = -1, target_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Held> held_;
  sockaddr_in client_{};
  std::vector<std::thread> threads_;
};

class Bench {
 public:
  Bench()
      : tag_(std::to_string(getpid())),
        ns_there_("cobblebT" + tag_),
        ns_anchor_("cobblebA" + tag_),
        veth_host_("cbh" + tag_),
        veth_anchor_("cba" + tag_),
        wg_there_("wgt" + tag_),
        wg_anchor_("wga" + tag_),
        net_(std::to_string(getpid() % 250)) {}

  ~Bench() {
    StopRelays();
    if (server_) server_->Close().Ignore();
    if (acceptor_.joinable()) acceptor_.join();
    for (pid_t pid : wg_pids_) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    for (const std::string& ns : {ns_there_, ns_anchor_}) {
      Sh("ip netns pids " + ns + " | xargs -r kill -9");
      Sh("ip netns del " + ns);
    }
    Sh("ip link del " + veth_host_ + "h");
    for (const std::string& f : files_) unlink(f.c_str());
  }

  // Empty on success, else what failed.
  std::string Start() {
    there_key_ = MustNewKey();
    device_key_ = MustNewKey();
    anchor_key_ = MustNewKey();
    psk_ = MustNewKey();
    const std::string t = "ip netns exec " + ns_there_ + " ";
    const std::string a = "ip netns exec " + ns_anchor_ + " ";
    const std::string host_ip = "10.237." + net_ + ".1";
    there_host_ip_ = "10.237." + net_ + ".2";
    there_anchor_ip_ = "10.238." + net_ + ".1";
    const std::string& there_host_ip = there_host_ip_;
    const std::string& there_anchor_ip = there_anchor_ip_;
    const std::string anchor_ip = "10.238." + net_ + ".2";
    if (Sh("ip netns add " + ns_there_) || Sh("ip netns add " + ns_anchor_)) return "netns add";
    if (Sh("ip link add " + veth_host_ + "h type veth peer name " + veth_host_ + "t") ||
        Sh("ip link set " + veth_host_ + "t netns " + ns_there_) ||
        Sh("ip addr add " + host_ip + "/30 dev " + veth_host_ + "h") ||
        Sh("ip link set " + veth_host_ + "h up") ||
        Sh(t + "ip addr add " + there_host_ip + "/30 dev " + veth_host_ + "t") ||
        Sh(t + "ip link set " + veth_host_ + "t up") || Sh(t + "ip link set lo up")) {
      return "veth host-there";
    }
    if (Sh(t + "ip link add " + veth_anchor_ + "t type veth peer name " + veth_anchor_ + "a") ||
        Sh(t + "ip link set " + veth_anchor_ + "a netns " + ns_anchor_) ||
        Sh(t + "ip addr add " + there_anchor_ip + "/30 dev " + veth_anchor_ + "t") ||
        Sh(t + "ip link set " + veth_anchor_ + "t up") ||
        Sh(a + "ip addr add " + anchor_ip + "/30 dev " + veth_anchor_ + "a") ||
        Sh(a + "ip link set " + veth_anchor_ + "a up") || Sh(a + "ip link set lo up")) {
      return "veth there-anchor";
    }
    const std::string key_there = "/tmp/" + ns_there_ + ".key";
    const std::string key_anchor = "/tmp/" + ns_anchor_ + ".key";
    const std::string psk = "/tmp/" + ns_there_ + ".psk";
    files_ = {key_there, key_anchor, psk};
    if (!WriteKey(key_there, there_key_) || !WriteKey(key_anchor, anchor_key_) ||
        !WriteKey(psk, psk_)) {
      return "key files";
    }
    there_ip_ = tunneladdr::TunnelIPv6Text(MustPublic(there_key_));
    const std::string device_ip = tunneladdr::TunnelIPv6Text(MustPublic(device_key_));
    const std::string anchor_tip = tunneladdr::TunnelIPv6Text(MustPublic(anchor_key_));
    if (!StartWireguard(ns_there_, wg_there_) || !StartWireguard(ns_anchor_, wg_anchor_)) {
      return "wireguard-go did not start";
    }
    if (Sh(t + "wg set " + wg_there_ + " private-key " + key_there + " listen-port " +
           std::to_string(kThereUDP) + " peer " + Base64(MustPublic(device_key_)) +
           " preshared-key " + psk + " allowed-ips " + device_ip + "/128 peer " +
           Base64(MustPublic(anchor_key_)) + " preshared-key " + psk + " allowed-ips " +
           anchor_tip + "/128") ||
        Sh(t + "ip link set " + wg_there_ + " mtu 1420 up") ||
        Sh(t + "ip -6 addr add " + there_ip_ + "/128 dev " + wg_there_ + " nodad") ||
        Sh(t + "ip -6 route add " + device_ip + "/128 dev " + wg_there_ + "") ||
        Sh(t + "ip -6 route add " + anchor_tip + "/128 dev " + wg_there_ + "")) {
      return "there wg configuration";
    }
    if (Sh(a + "wg set " + wg_anchor_ + " private-key " + key_anchor + " peer " +
           Base64(MustPublic(there_key_)) + " preshared-key " + psk + " endpoint " +
           there_anchor_ip + ":" + std::to_string(kThereUDP) + " allowed-ips " + there_ip_ +
           "/128") ||
        Sh(a + "ip link set " + wg_anchor_ + " mtu 1420 up") ||
        Sh(a + "ip -6 addr add " + anchor_tip + "/128 dev " + wg_anchor_ + " nodad") ||
        Sh(a + "ip -6 route add " + there_ip_ + "/128 dev " + wg_anchor_ + "")) {
      return "anchor wg configuration";
    }
    std::string err;
    InNamespace(ns_there_, [&] {
      auto l = ListenTCP(there_ip_, kServerPort);
      if (l.ok()) {
        server_ = std::move(*l);
      } else {
        err = l.err().Text();
      }
    });
    if (!server_) return "server listen: " + err;
    acceptor_ = std::thread([l = server_.get()] {
      for (;;) {
        Result<ConnPtr> c = l->Accept();
        if (!c.ok()) return;
        std::thread(Serve, *c).detach();
      }
    });
    address_ = AddressText(MustPublic(there_key_),
                           {there_host_ip + ":" + std::to_string(kThereUDP)}, psk_);
    return "";
  }

  Result<std::shared_ptr<Client>> MakeClient() {
    Config cfg;
    cfg.address = address_;
    cfg.node_key = device_key_;
    return Client::Make(std::move(cfg));
  }

  Result<ConnPtr> DialOurs(Client& c) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 20 * kSecond);
    Result<ConnPtr> conn = c.Dial(ctx, kServerPort);
    cancel();
    return conn;
  }

  // A kernel TCP stream from the anchor namespace through its wireguard-go.
  Result<ConnPtr> DialAnchor() {
    Result<ConnPtr> out = Errorf("not dialled");
    InNamespace(ns_anchor_, [&] {
      auto [ctx, cancel] = WithTimeout(Context::Background(), 20 * kSecond);
      out = DialTCP(ctx, there_ip_, kServerPort);
      cancel();
    });
    return out;
  }

  // Both paths through delaying relays: ours by a client whose address names the host's relay,
  // the anchor by pointing its wireguard-go at a relay in its namespace. Empty on failure.
  std::string UseRelays(std::chrono::microseconds delay) {
    ours_relay_.reset();
    anchor_relay_.reset();
    ours_relay_ = std::make_unique<DelayRelay>(there_host_ip_, kThereUDP, delay);
    InNamespace(ns_anchor_, [&] {
      anchor_relay_ = std::make_unique<DelayRelay>(there_anchor_ip_, kThereUDP, delay);
    });
    if (!anchor_relay_) return "relay in the anchor namespace";
    relayed_address_ = AddressText(MustPublic(there_key_),
                                   {"127.0.0.1:" + std::to_string(ours_relay_->port())}, psk_);
    if (Sh("ip netns exec " + ns_anchor_ + " wg set " + wg_anchor_ + " peer " +
           Base64(MustPublic(there_key_)) +
           " endpoint 127.0.0.1:" + std::to_string(anchor_relay_->port()))) {
      return "anchor endpoint";
    }
    return "";
  }

  Result<std::shared_ptr<Client>> MakeRelayedClient() {
    Config cfg;
    cfg.address = relayed_address_;
    cfg.node_key = device_key_;
    return Client::Make(std::move(cfg));
  }

  void StopRelays() {
    ours_relay_.reset();
    anchor_relay_.reset();
  }

 private:
  bool StartWireguard(const std::string& ns, const std::string& ifname) {
    pid_t pid = Spawn({"ip", "netns", "exec", ns, "wireguard-go", "-f", ifname});
    if (pid <= 0) return false;
    wg_pids_.push_back(pid);
    auto until = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < until) {
      if (Sh("ip netns exec " + ns + " wg show " + ifname) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // wireguard-go's control sockets are named by interface in one directory for every
  // namespace: the names carry the process id so that runs side by side do not collide.
  const std::string tag_, ns_there_, ns_anchor_, veth_host_, veth_anchor_, wg_there_, wg_anchor_,
      net_;
  tunneladdr::Key there_key_{}, device_key_{}, anchor_key_{}, psk_{};
  std::string there_ip_, there_host_ip_, there_anchor_ip_, address_, relayed_address_;
  std::unique_ptr<DelayRelay> ours_relay_, anchor_relay_;
  std::vector<std::string> files_;
  std::vector<pid_t> wg_pids_;
  std::unique_ptr<Listener> server_;
  std::thread acceptor_;
};

struct Figures {
  double up = 0, down = 0;  // Mbit/s
};

// The best of `runs` transfers each way on fresh streams from `dial`.
template <class Dial>
Figures Bulk(Dial dial, uint64_t bytes, int runs) {
  Figures f;
  for (int i = 0; i < runs; ++i) {
    Result<ConnPtr> up = dial();
    Result<ConnPtr> down = dial();
    if (!up.ok() || !down.ok()) {
      std::fprintf(stderr, "dial: %s\n", (!up.ok() ? up.err() : down.err()).Text().c_str());
      return f;
    }
    double su = Upload(**up, bytes);
    double sd = Download(**down, bytes);
    if (su < 0 || sd < 0) std::fprintf(stderr, "transfer failed (up %.3f, down %.3f)\n", su, sd);
    f.up = std::max(f.up, Mbits(bytes, su));
    f.down = std::max(f.down, Mbits(bytes, sd));
    (*up)->Close().Ignore();
    (*down)->Close().Ignore();
  }
  return f;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int Main(int argc, char** argv) {
  uint64_t mib = 256, rtt_mib = 32;
  int starts = 7;
  bool rtt = true, anchor_runs = true;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--mib" && i + 1 < argc) {
      mib = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--rtt-mib" && i + 1 < argc) {
      rtt_mib = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--starts" && i + 1 < argc) {
      starts = std::atoi(argv[++i]);
    } else if (a == "--no-rtt") {
      rtt = false;
    } else if (a == "--ours-only") {
      anchor_runs = false;
      rtt = false;
    } else {
      std::fprintf(
          stderr,
          "usage: tunnel_bench [--mib N] [--rtt-mib N] [--no-rtt] [--ours-only] [--starts N]\n");
      return 2;
    }
  }
  if (std::string why = SkipReason(); !why.empty()) {
    std::printf("tunnel_bench: skipped: %s\n", why.c_str());
    return 0;
  }
  signal(SIGPIPE, SIG_IGN);
  RemoveStale();
  Bench bench;
  if (std::string err = bench.Start(); !err.empty()) {
    std::fprintf(stderr, "tunnel_bench: set-up failed: %s\n", err.c_str());
    return 1;
  }

  // Start-up: a fresh client (new handshake) to the first byte read on its stream.
  std::vector<double> first_byte, echo;
  for (int i = 0; i < starts; ++i) {
    auto t0 = Clock::now();
    Result<std::shared_ptr<Client>> c = bench.MakeClient();
    if (!c.ok()) return std::fprintf(stderr, "client: %s\n", c.err().Text().c_str()), 1;
    Result<ConnPtr> conn = bench.DialOurs(**c);
    if (!conn.ok()) return std::fprintf(stderr, "dial: %s\n", conn.err().Text().c_str()), 1;
    uint8_t b = 'P';
    if (!(*conn)->Write(&b, 1).ok() || !ReadFull(**conn, &b, 1)) {
      return std::fprintf(stderr, "first byte failed\n"), 1;
    }
    first_byte.push_back(Since(t0) * 1e3);
    auto [ctx, cancel] = WithTimeout(Context::Background(), 10 * kSecond);
    Result<PingResult> p = (*c)->Ping(ctx);
    cancel();
    if (p.ok()) echo.push_back(p->latency_seconds * 1e3);
    (*c)->Close().Ignore();
    // wireguard-go limits how often one peer may start a handshake.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::printf(
      "start: client made to first byte on a dialled stream (handshake included): "
      "median %.2f ms, min %.2f ms over %d\n",
      Median(first_byte), *std::min_element(first_byte.begin(), first_byte.end()), starts);
  std::printf("start: echo round trip through an up tunnel: median %.3f ms\n", Median(echo));

  Result<std::shared_ptr<Client>> client = bench.MakeClient();
  if (!client.ok()) return std::fprintf(stderr, "client: %s\n", client.err().Text().c_str()), 1;
  auto ours = [&] { return bench.DialOurs(**client); };
  auto anchor = [&] { return bench.DialAnchor(); };

  const uint64_t bytes = mib << 20;
  // A short warm-up of each path (sessions, caches, lazy set-up) before the timed runs.
  Bulk(ours, 8 << 20, 1);
  if (anchor_runs) Bulk(anchor, 8 << 20, 1);
  Figures o = Bulk(ours, bytes, 2);
  Figures a = anchor_runs ? Bulk(anchor, bytes, 2) : Figures{};
  std::printf("bulk %llu MiB, one stream, best of 2     up Mbit/s   down Mbit/s\n",
              static_cast<unsigned long long>(mib));
  std::printf("  ours (lwIP + our WireGuard)         %10.0f  %12.0f\n", o.up, o.down);
  std::printf("  anchor (kernel TCP + wireguard-go)  %10.0f  %12.0f\n", a.up, a.down);
  std::printf("  ratio ours / anchor                 %10.2f  %12.2f   (target >= 1.00)\n",
              a.up > 0 ? o.up / a.up : 0, a.down > 0 ? o.down / a.down : 0);

  (*client)->Close().Ignore();
  if (rtt) {
    const uint64_t rbytes = rtt_mib << 20;
    std::printf(
        "added round trip (a relay holds each datagram from the client), %llu MiB, one "
        "stream, Mbit/s; a 64 KiB window allows at most the ceiling\n",
        static_cast<unsigned long long>(rtt_mib));
    std::printf("  added     ours up / down    anchor up / down   ratio up / down   ceiling\n");
    for (int us : {0, 500, 1000, 2000, 5000}) {
      if (std::string err = bench.UseRelays(std::chrono::microseconds(us)); !err.empty()) {
        std::fprintf(stderr, "relay set-up failed: %s\n", err.c_str());
        break;
      }
      Result<std::shared_ptr<Client>> rc = bench.MakeRelayedClient();
      if (!rc.ok()) return std::fprintf(stderr, "client: %s\n", rc.err().Text().c_str()), 1;
      auto relayed = [&] { return bench.DialOurs(**rc); };
      Bulk(relayed, 1 << 20, 1);
      Bulk(anchor, 1 << 20, 1);
      Figures ro = Bulk(relayed, rbytes, 1);
      Figures ra = Bulk(anchor, rbytes, 1);
      (*rc)->Close().Ignore();
      char ceiling[32] = "-";
      if (us > 0) std::snprintf(ceiling, sizeof ceiling, "%.0f", 65535 * 8 / (us / 1e6) / 1e6);
      std::printf("  %4.1f ms   %6.0f / %6.0f   %6.0f / %6.0f     %5.2f / %5.2f   %s\n", us / 1e3,
                  ro.up, ro.down, ra.up, ra.down, ra.up > 0 ? ro.up / ra.up : 0,
                  ra.down > 0 ? ro.down / ra.down : 0, ceiling);
    }
    bench.StopRelays();
  }
  return 0;
}

}  // namespace
}  // namespace cobble::peertunnel

int main(int argc, char** argv) { return cobble::peertunnel::Main(argc, argv); }
