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
//            handshake included), and the echo round trip through a tunnel that is up, idle
//            and (apart from the timed runs) during a transfer;
//   relay    our client to the peer tunnel's test there (a separate process, lwIP at both
//            ends) only through the devstack relay server (a separate process, TLS on
//            loopback), after the device's admission there, beside its anchor: the same client
//            and there straight over loopback UDP, measured just before; --relay-mib MiB echoed.
//
// Needs root, ip, wireguard-go and wg; prints why and exits 0 otherwise.
//
//   tunnel_bench [--mib N] [--rtt-mib N] [--no-rtt] [--relay-mib N] [--no-relay] [--ours-only]
//                [--starts N]
//
// --ours-only skips the anchors (and so the ratios) and the relayed run: for quick runs while
// profiling.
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
#include "base/time.h"
#include "cli-sdk/internal/relaycert/admit.h"
#include "devstack/connectserver/testcerts.h"
#include "devstack/registry/ca.h"
#include "platform-components/connect/connect.h"
#include "platform-components/peertunnel/client.h"
#include "platform-components/peertunnel/interop_netns.h"
#include "platform-components/peertunnel/test_there.h"

extern char** environ;

namespace cobble::peertunnel {
namespace {

using Clock = std::chrono::steady_clock;
using testing::AddressText;
using testing::MustNewKey;
using testing::MustPublic;

constexpr uint16_t kServerPort = 5201;
constexpr uint16_t kThereUDP = testing::kWireguardPort;
constexpr size_t kChunk = 256 * 1024;
constexpr uint64_t kLoadedBytes = 64 << 20;  // the transfer the loaded round trips ride on

double Since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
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
    ::connect(target_fd_, reinterpret_cast<sockaddr*>(&to), sizeof to);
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

// The there, wireguard-go with two peers (our client and the anchor) in namespace T on a veth
// from the host, and the anchor's wireguard-go in namespace A on a veth from T.
class Bench {
 public:
  Bench()
      : there_(237, "T"),
        anchor_ns_("A"),
        anchor_wg_(anchor_ns_, "wgpt" + std::to_string(getpid()) + "A"),
        net_(std::to_string(getpid() % 250)) {}
  ~Bench() { StopRelays(); }

  // Empty on success, else what failed.
  std::string Start() {
    there_key_ = MustNewKey();
    device_key_ = MustNewKey();
    anchor_key_ = MustNewKey();
    psk_ = MustNewKey();
    there_anchor_ip_ = "10.238." + net_ + ".1";
    if (std::string err = there_.Start(there_key_, psk_, MustPublic(device_key_)); !err.empty()) {
      return "there: " + err;
    }
    if (std::string err = there_.wireguard().AddPeer({MustPublic(anchor_key_), psk_, ""});
        !err.empty()) {
      return "there: " + err;
    }
    if (std::string err = anchor_ns_.Create(); !err.empty()) return "anchor: " + err;
    const std::string veth = "cpa" + std::to_string(getpid() % 100000);
    if (std::string err = testing::JoinByVeth(&there_.netns(), anchor_ns_, veth, there_anchor_ip_,
                                              "10.238." + net_ + ".2");
        !err.empty()) {
      return "anchor: " + err;
    }
    const std::string there_ep = there_anchor_ip_ + ":" + std::to_string(kThereUDP);
    if (std::string err = anchor_wg_.Start(anchor_key_, {{MustPublic(there_key_), psk_, there_ep}});
        !err.empty()) {
      return "anchor: " + err;
    }
    if (std::string err = server_.Start(there_.netns(), there_.there_ip(), kServerPort, Serve);
        !err.empty()) {
      return "server " + err;
    }
    address_ = AddressText(MustPublic(there_key_), {there_.endpoint()}, psk_);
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
    Result<ConnPtr> out = Errorf("not dialled: setns");
    anchor_ns_.Run([&] {
      auto [ctx, cancel] = WithTimeout(Context::Background(), 20 * kSecond);
      out = DialTCP(ctx, there_.there_ip(), kServerPort);
      cancel();
    });
    return out;
  }

  // Both paths through delaying relays: ours by a client whose address names the host's relay,
  // the anchor by pointing its wireguard-go at a relay in its namespace. Empty on failure.
  std::string UseRelays(std::chrono::microseconds delay) {
    ours_relay_.reset();
    anchor_relay_.reset();
    ours_relay_ = std::make_unique<DelayRelay>(there_.veth_ip(), kThereUDP, delay);
    anchor_ns_.Run(
        [&] { anchor_relay_ = std::make_unique<DelayRelay>(there_anchor_ip_, kThereUDP, delay); });
    if (!anchor_relay_) return "relay in the anchor namespace";
    relayed_address_ = AddressText(MustPublic(there_key_),
                                   {"127.0.0.1:" + std::to_string(ours_relay_->port())}, psk_);
    return anchor_wg_.SetEndpoint(MustPublic(there_key_),
                                  "127.0.0.1:" + std::to_string(anchor_relay_->port()));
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
  // Torn down in reverse: the delaying relays, the server, the anchor, then the there.
  testing::StockThere there_;
  testing::Namespace anchor_ns_;
  testing::WireguardGo anchor_wg_;
  testing::NamespaceServer server_;
  const std::string net_;
  tunneladdr::Key there_key_{}, device_key_{}, anchor_key_{}, psk_{};
  std::string there_anchor_ip_, address_, relayed_address_;
  std::unique_ptr<DelayRelay> ours_relay_, anchor_relay_;
};

// The peer tunnel's test there (lwIP at both ends, the there a process of its own) reached two
// ways by our client: straight over loopback UDP (the anchor), and only through the devstack
// relay (a process of its own too, TLS over loopback) after the device's admission there.
class RelayedPath {
 public:
  ~RelayedPath() {
    if (relay_pid_ > 0) {
      kill(relay_pid_, SIGTERM);
      waitpid(relay_pid_, nullptr, 0);
    }
    if (relay_out_ >= 0) close(relay_out_);
    if (!dir_.empty()) testcerts::RemoveAll(dir_);
  }

  // Empty on success, else what failed.
  std::string Start(const std::string& relay_binary, const std::string& there_binary) {
    Result<std::string> dir = testcerts::MakeTempDir("cobble-bench-");
    if (!dir.ok()) return dir.err().Text();
    dir_ = *dir;
    Result<testcerts::LocalhostFiles> pki = testcerts::WriteLocalhostPKI(dir_);
    if (!pki.ok()) return pki.err().Text();
    pki_ = *pki;
    Result<std::unique_ptr<devstack::CA>> ca = devstack::CA::Generate(Time::Now());
    if (!ca.ok()) return ca.err().Text();
    Result<std::string> ca_file = testcerts::WriteFile(dir_, "registry-ca.pem", (*ca)->CertPEM());
    if (!ca_file.ok()) return ca_file.err().Text();
    there_key_ = MustNewKey();
    device_key_ = MustNewKey();
    psk_ = MustNewKey();
    const tunneladdr::Key there_pub = MustPublic(there_key_);
    if (std::string err = StartRelay(relay_binary, *ca_file, there_pub); !err.empty()) return err;
    const std::string relay_at = "127.0.0.1:" + std::to_string(relay_port_);
    if (std::string err = there_.Start(there_binary, there_key_, MustPublic(device_key_), psk_,
                                       {"--relay", relay_at, "--relay-ca", pki_.ca_file,
                                        "--relay-region", std::to_string(kRegion)});
        !err.empty()) {
      return "test there: " + err;
    }
    if (std::string err = Admit(**ca); !err.empty()) return err;
    direct_address_ = AddressText(there_pub, {there_.endpoint()}, psk_);
    tunneladdr::Address a;
    a.server_key = there_pub;
    a.preshared_key = psk_;
    tunneladdr::RelayNode node;
    node.host = "127.0.0.1";
    node.relay_port = relay_port_;
    node.insecure_for_tests = true;
    tunneladdr::RelayRegion region;
    region.id = kRegion;
    region.code = "lo";
    region.nodes = {node};
    a.regions = {region};
    relayed_address_ = tunneladdr::Encode(a);
    return "";
  }

  // A client on one path; the there has one peer, so one client at a time.
  Result<std::shared_ptr<Client>> MakeClient(bool relayed) {
    Config cfg;
    cfg.address = relayed ? relayed_address_ : direct_address_;
    cfg.node_key = device_key_;
    cfg.relay_ca_file = pki_.ca_file;
    return Client::Make(std::move(cfg));
  }

 private:
  static constexpr int kRegion = 7;

  // Starts the relay admitting the there, and reads the port it listens on.
  std::string StartRelay(const std::string& binary, const std::string& registry_ca,
                         const tunneladdr::Key& there_pub) {
    int out[2];
    if (pipe(out) != 0) return "pipe";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<std::string> args_s = {
        binary,      "--cert",      pki_.cert_file,
        "--key",     pki_.key_file, "--registry-ca",
        registry_ca, "--theres",    tunneladdr::FormatPublicKey(there_pub)};
    std::vector<char*> args;
    for (auto& a : args_s) args.push_back(a.data());
    args.push_back(nullptr);
    int rc = posix_spawn(&relay_pid_, binary.c_str(), &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    relay_out_ = out[0];
    if (rc != 0) {
      relay_pid_ = -1;
      return "spawn " + binary;
    }
    std::string line;
    while (line.find('\n') == std::string::npos) {
      struct pollfd pfd = {relay_out_, POLLIN, 0};
      if (poll(&pfd, 1, 20000) <= 0) return "relay did not start";
      char buf[64];
      ssize_t n = read(relay_out_, buf, sizeof buf);
      if (n <= 0) return "relay exited";
      line.append(buf, static_cast<size_t>(n));
    }
    if (line.rfind("listening ", 0) != 0) return "relay said: " + line;
    relay_port_ = static_cast<uint16_t>(std::atoi(line.c_str() + 10));
    return "";
  }

  // The device's admission at the relay, with a relay certificate from the registry's CA.
  std::string Admit(const devstack::CA& ca) {
    Result<devstack::IssuedCert> cert = ca.IssueRelayCert(
        "bench-device", "bench-org", tunneladdr::FormatPublicKey(MustPublic(device_key_)), "",
        Time::Now(), kHour);
    if (!cert.ok()) return cert.err().Text();
    connect::HTTPConfig hc;
    hc.ca_file = pki_.ca_file;
    relaycert::Admitter admit =
        relaycert::ConnectAdmitter(std::make_shared<connect::HTTPClient>(hc));
    relaycert::Relay r;
    r.Host = "127.0.0.1";
    r.Port = relay_port_;
    cobbleward::relay::v1::AdmitRequest req;
    req.set_cert_pem(cert->pem);
    auto [ctx, cancel] = WithTimeout(Context::Background(), 20 * kSecond);
    Result<cobbleward::relay::v1::AdmitResponse> resp = admit(ctx, r, req);
    cancel();
    if (!resp.ok()) return "admission: " + resp.err().Text();
    if (!resp->admitted()) return "admission refused: " + resp->reason();
    return "";
  }

  std::string dir_;
  testcerts::LocalhostFiles pki_;
  tunneladdr::Key there_key_{}, device_key_{}, psk_{};
  pid_t relay_pid_ = -1;
  int relay_out_ = -1;
  uint16_t relay_port_ = 0;
  testing::ThereProcess there_;
  std::string direct_address_, relayed_address_;
};

// Seconds to send `bytes` into an echo and read them all back (both directions at once);
// negative on failure.
double EchoTransfer(Conn& c, uint64_t bytes) {
  auto start = Clock::now();
  bool write_ok = true;
  std::thread writer([&] {
    std::vector<uint8_t> buf(kChunk, 0xa5);
    for (uint64_t off = 0; off < bytes && write_ok;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), bytes - off));
      write_ok = c.Write(buf.data(), n).ok();
      off += n;
    }
    write_ok = write_ok && c.CloseWrite().ok();
  });
  std::vector<uint8_t> buf(kChunk);
  uint64_t got = 0;
  for (;;) {
    Result<size_t> n = c.Read(buf.data(), buf.size());
    if (!n.ok() || *n == 0) break;
    got += *n;
  }
  writer.join();
  return write_ok && got == bytes ? Since(start) : -1;
}

// The best echo throughput (Mbit/s each way) of `runs` transfers of `bytes` on fresh streams to
// the test there's echo, after a short warm-up; 0 on failure, which is printed.
double EchoBest(Client& client, uint64_t bytes, int runs) {
  double best = 0;
  for (int i = -1; i < runs; ++i) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 60 * kSecond);
    Result<ConnPtr> c = client.Dial(ctx, testing::kEchoPort);
    cancel();
    if (!c.ok()) {
      std::fprintf(stderr, "dial: %s\n", c.err().Text().c_str());
      return 0;
    }
    const uint64_t n = i < 0 ? std::min<uint64_t>(bytes, 1 << 20) : bytes;
    const double secs = EchoTransfer(**c, n);
    (*c)->Close().Ignore();
    if (secs < 0) {
      std::fprintf(stderr, "echo transfer failed\n");
      return 0;
    }
    if (i >= 0) best = std::max(best, Mbits(n, secs));
  }
  return best;
}

// Prints the echo throughput through the relay server beside the direct path's, both measured
// here and now.
int RunRelayed(uint64_t mib) {
#if defined(COBBLE_DEVSTACK_RELAY) && defined(PEERTUNNEL_TEST_THERE)
  RelayedPath path;
  if (std::string err = path.Start(COBBLE_DEVSTACK_RELAY, PEERTUNNEL_TEST_THERE); !err.empty()) {
    std::fprintf(stderr, "tunnel_bench: devstack relay set-up failed: %s\n", err.c_str());
    return 1;
  }
  double mbits[2] = {0, 0};  // direct, relayed
  for (int relayed = 0; relayed < 2; ++relayed) {
    Result<std::shared_ptr<Client>> c = path.MakeClient(relayed == 1);
    if (!c.ok()) return std::fprintf(stderr, "client: %s\n", c.err().Text().c_str()), 1;
    mbits[relayed] = EchoBest(**c, mib << 20, 2);
    (*c)->Close().Ignore();
  }
  std::printf(
      "relay: %llu MiB echoed through one stream to the test there (lwIP at both ends), "
      "best of 2, Mbit/s each way\n",
      static_cast<unsigned long long>(mib));
  std::printf("  anchor: direct, loopback UDP                %7.0f\n", mbits[0]);
  std::printf("  through the devstack relay (TLS, loopback)  %7.0f\n", mbits[1]);
  std::printf("  ratio relay / direct                        %7.2f\n",
              mbits[0] > 0 ? mbits[1] / mbits[0] : 0);
  return mbits[0] > 0 && mbits[1] > 0 ? 0 : 1;
#else
  (void)mib;
  std::printf("relay: skipped: built without the test there and the devstack relay\n");
  return 0;
#endif
}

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

// Runs `fn` while another thread measures echo round trips (ms) through `client` into `*rtts`.
template <class Fn>
auto WhilePinging(Client& client, std::vector<double>* rtts, Fn fn) {
  std::atomic<bool> done{false};
  std::thread pinger([&] {
    while (!done.load()) {
      auto [ctx, cancel] = WithTimeout(Context::Background(), 5 * kSecond);
      Result<PingResult> p = client.Ping(ctx);
      cancel();
      if (p.ok()) rtts->push_back(p->latency_seconds * 1e3);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // sampling, not waiting
    }
  });
  auto result = fn();
  done.store(true);
  pinger.join();
  return result;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int Main(int argc, char** argv) {
  uint64_t mib = 256, rtt_mib = 32, relay_mib = 32;
  int starts = 7;
  bool rtt = true, anchor_runs = true, relay = true;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--mib" && i + 1 < argc) {
      mib = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--rtt-mib" && i + 1 < argc) {
      rtt_mib = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--relay-mib" && i + 1 < argc) {
      relay_mib = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--no-relay") {
      relay = false;
    } else if (a == "--starts" && i + 1 < argc) {
      starts = std::atoi(argv[++i]);
    } else if (a == "--no-rtt") {
      rtt = false;
    } else if (a == "--ours-only") {
      anchor_runs = false;
      rtt = false;
      relay = false;
    } else {
      std::fprintf(
          stderr,
          "usage: tunnel_bench [--mib N] [--rtt-mib N] [--no-rtt] [--relay-mib N] [--no-relay] "
          "[--ours-only] [--starts N]\n");
      return 2;
    }
  }
  if (std::string why = testing::SkipReason(); !why.empty()) {
    std::printf("tunnel_bench: skipped: %s\n", why.c_str());
    return 0;
  }
  signal(SIGPIPE, SIG_IGN);
  testing::RemoveStaleNamespaces();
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
  // Apart from the timed runs, which carry nothing else.
  std::vector<double> loaded_echo;
  WhilePinging(**client, &loaded_echo,
               [&] { return Bulk(ours, std::min(bytes, kLoadedBytes), 1); });
  std::printf("bulk %llu MiB, one stream, best of 2     up Mbit/s   down Mbit/s\n",
              static_cast<unsigned long long>(mib));
  std::printf("  ours (lwIP + our WireGuard)         %10.0f  %12.0f\n", o.up, o.down);
  std::printf("  anchor (kernel TCP + wireguard-go)  %10.0f  %12.0f\n", a.up, a.down);
  std::printf("  ratio ours / anchor                 %10.2f  %12.2f   (target >= 1.00)\n",
              a.up > 0 ? o.up / a.up : 0, a.down > 0 ? o.down / a.down : 0);
  // One stream's window is 64 KiB, so its rate is at most 64 KiB per round trip under its own
  // load; the anchor of that round trip is the idle one.
  std::printf(
      "  ours: echo round trip during a transfer each way: median %.3f ms over %zu "
      "(idle: %.3f ms; 64 KiB per loaded round trip: %.0f Mbit/s)\n",
      Median(loaded_echo), loaded_echo.size(), Median(echo),
      Median(loaded_echo) > 0 ? 65535 * 8 / (Median(loaded_echo) / 1e3) / 1e6 : 0);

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
  return relay ? RunRelayed(relay_mib) : 0;
}

}  // namespace
}  // namespace cobble::peertunnel

int main(int argc, char** argv) { return cobble::peertunnel::Main(argc, argv); }
