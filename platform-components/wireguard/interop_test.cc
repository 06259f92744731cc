// Interop with a stock WireGuard peer: wireguard-go runs in a network namespace made by this
// test, joined to the host by a veth pair. The test speaks raw UDP from the host through our
// Device, completes a handshake with a pre-shared key, pings the peer's tunnel address with a
// hand-built ICMPv6 echo request, then rekeys on a shortened interval and pings again under the new
// keys. Needs root, `ip netns`, wireguard-go and wg; skips with the reason otherwise.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform-components/wireguard/device.h"
#include "platform-components/wireguard/wire.h"

extern char** environ;

namespace cobble::wg {
namespace {

using Addr6 = std::array<uint8_t, 16>;

// fd00::/8 plus the first 15 bytes of SHA-256 of the node's public key.
Addr6 TunnelAddress(const Key& pub) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(pub.data(), pub.size(), digest);
  Addr6 a{0xfd};
  std::copy(digest, digest + 15, a.begin() + 1);
  return a;
}

std::string Base64(const Key& k) {
  unsigned char out[64] = {};
  EVP_EncodeBlock(out, k.data(), static_cast<int>(k.size()));
  return reinterpret_cast<char*>(out);
}

std::string Text6(const Addr6& a) {
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, a.data(), buf, sizeof buf);
  return buf;
}

int Sh(const std::string& cmd) {
  int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

uint16_t Checksum(const std::vector<uint8_t>& data, uint32_t sum) {
  for (size_t i = 0; i + 1 < data.size(); i += 2) sum += uint32_t{data[i]} << 8 | data[i + 1];
  if (data.size() % 2) sum += uint32_t{data.back()} << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// IPv6 + ICMPv6 echo request with a correct checksum.
std::vector<uint8_t> EchoRequest(const Addr6& src, const Addr6& dst, uint16_t id, uint16_t seq) {
  std::vector<uint8_t> icmp = {
      128, 0, 0, 0, uint8_t(id >> 8), uint8_t(id), uint8_t(seq >> 8), uint8_t(seq)};
  for (int i = 0; i < 24; ++i) icmp.push_back(static_cast<uint8_t>('a' + i));
  std::vector<uint8_t> pseudo(src.begin(), src.end());
  pseudo.insert(pseudo.end(), dst.begin(), dst.end());
  uint32_t len = static_cast<uint32_t>(icmp.size());
  pseudo.insert(pseudo.end(), {uint8_t(len >> 24), uint8_t(len >> 16), uint8_t(len >> 8),
                               uint8_t(len), 0, 0, 0, 58});
  pseudo.insert(pseudo.end(), icmp.begin(), icmp.end());
  uint16_t sum = Checksum(pseudo, 0);
  icmp[2] = uint8_t(sum >> 8);
  icmp[3] = uint8_t(sum);
  std::vector<uint8_t> p = {0x60, 0, 0, 0, uint8_t(len >> 8), uint8_t(len), 58, 64};
  p.insert(p.end(), src.begin(), src.end());
  p.insert(p.end(), dst.begin(), dst.end());
  p.insert(p.end(), icmp.begin(), icmp.end());
  return p;
}

bool IsEchoReply(const std::vector<uint8_t>& p, const Addr6& from, uint16_t id, uint16_t seq) {
  return p.size() >= 48 && p[6] == 58 && std::equal(from.begin(), from.end(), p.begin() + 8) &&
         p[40] == 129 && p[44] == (id >> 8) && p[45] == (id & 0xff) && p[46] == (seq >> 8) &&
         p[47] == (seq & 0xff);
}

// The namespace, the veth pair and the wireguard-go process; all removed on destruction.
class StockPeer {
 public:
  explicit StockPeer(int tag)
      : ns_("cobblewg" + std::to_string(tag)),
        veth_("cwg" + std::to_string(tag)),
        ifname_("wgc" + std::to_string(tag)),
        host_ip_("10.231." + std::to_string(tag % 250) + ".1"),
        peer_ip_("10.231." + std::to_string(tag % 250) + ".2") {}

  ~StockPeer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
    if (log_fd_ >= 0) close(log_fd_);
    Sh("ip netns del " + ns_);  // takes both veth ends with it
    Sh("ip link del " + veth_ + "a");
    if (!key_file_.empty()) unlink(key_file_.c_str());
    if (!psk_file_.empty()) unlink(psk_file_.c_str());
  }

  // Returns an empty string on success, else what failed.
  std::string Start(const Key& private_key, const Key& psk, const Key& our_public,
                    const Addr6& our_addr, const Addr6& peer_addr) {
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
    if (std::string err = SpawnWireguardGo(); !err.empty()) return err;
    key_file_ = "/tmp/" + ns_ + ".key";
    psk_file_ = "/tmp/" + ns_ + ".psk";
    for (auto [path, key] : {std::pair{&key_file_, &private_key}, std::pair{&psk_file_, &psk}}) {
      std::ofstream f(*path);
      f << Base64(*key) << "\n";
      f.close();
      chmod(path->c_str(), 0600);
    }
    if (Sh(in + "wg set " + ifname_ + " private-key " + key_file_ + " listen-port 51820 peer " +
           Base64(our_public) + " preshared-key " + psk_file_ + " allowed-ips " + Text6(our_addr) +
           "/128") ||
        Sh(in + "ip link set " + ifname_ + " mtu 1420 up") ||
        Sh(in + "ip -6 addr add " + Text6(peer_addr) + "/128 dev " + ifname_) ||
        Sh(in + "ip -6 route add " + Text6(our_addr) + "/128 dev " + ifname_)) {
      return "wg configuration";
    }
    return "";
  }

  std::string endpoint() const { return peer_ip_ + ":51820"; }
  const std::string& host_ip() const { return host_ip_; }
  const std::string& peer_ip() const { return peer_ip_; }
  std::string Show() const {
    std::string out;
    FILE* f = popen(("ip netns exec " + ns_ + " wg show " + ifname_ + " 2>&1").c_str(), "r");
    if (f == nullptr) return out;
    char buf[512];
    while (fgets(buf, sizeof buf, f)) out += buf;
    pclose(f);
    return out;
  }

 private:
  // Starts wireguard-go in the foreground inside the namespace and waits for its control
  // socket, reading its log until it says so.
  std::string SpawnWireguardGo() {
    int fds[2];
    if (pipe(fds)) return "pipe";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::vector<std::string> env_s = {"LOG_LEVEL=verbose", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    std::vector<char*> env;
    for (auto& e : env_s) env.push_back(e.data());
    env.push_back(nullptr);
    std::vector<std::string> args_s = {"ip", "netns", "exec", ns_, "wireguard-go", "-f", ifname_};
    std::vector<char*> args;
    for (auto& a : args_s) args.push_back(a.data());
    args.push_back(nullptr);
    int rc = posix_spawnp(&pid_, "ip", &fa, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      pid_ = -1;
      return "spawn wireguard-go";
    }
    log_fd_ = fds[0];
    reader_ = std::thread([this] { ReadLog(); });
    std::unique_lock<std::mutex> lock(mu_);
    bool up = cv_.wait_for(lock, std::chrono::seconds(20), [this] { return ready_ || eof_; });
    if (!up || !ready_) return "wireguard-go did not start: " + log_;
    return "";
  }

  void ReadLog() {
    char buf[4096];
    for (;;) {
      ssize_t n = read(log_fd_, buf, sizeof buf);
      std::lock_guard<std::mutex> lock(mu_);
      if (n <= 0) {
        eof_ = true;
        cv_.notify_all();
        return;
      }
      log_.append(buf, n);
      if (log_.find("UAPI listener started") != std::string::npos) ready_ = true;
      cv_.notify_all();
    }
  }

  const std::string ns_, veth_, ifname_, host_ip_, peer_ip_;
  std::string key_file_, psk_file_;
  pid_t pid_ = -1;
  int log_fd_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string log_;
  bool ready_ = false, eof_ = false;
};

std::string SkipReason() {
  if (geteuid() != 0) return "needs root to make a network namespace";
  if (Sh("command -v wireguard-go") || Sh("command -v wg")) return "wireguard-go or wg missing";
  std::string probe = "cobblewgprobe" + std::to_string(getpid());
  if (Sh("ip netns add " + probe)) return "ip netns does not work here";
  Sh("ip netns del " + probe);
  return "";
}

// Our side: a UDP socket on the host end of the veth pair and a Device. Time for the device
// is real time plus `skew`, which the test raises to step over protocol intervals.
class Host {
 public:
  Host(Device& dev, const std::string& bind_ip) : dev_(dev) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, bind_ip.c_str(), &a.sin_addr);
    bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Host() {
    if (fd_ >= 0) close(fd_);
  }
  bool bound() const { return bound_; }
  MonoTime Now() const { return std::chrono::steady_clock::now() + skew_; }
  void Skew(Duration d) { skew_ += d; }

  void Emit(const Output& out) {
    for (const Datagram& d : out.send) {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      auto colon = d.endpoint.rfind(':');
      inet_pton(AF_INET, d.endpoint.substr(0, colon).c_str(), &to.sin_addr);
      to.sin_port = htons(static_cast<uint16_t>(std::stoi(d.endpoint.substr(colon + 1))));
      sendto(fd_, d.data.data(), d.data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    for (const Delivered& p : out.deliver) delivered_.push_back(p.packet);
  }

  // Runs the device until `done` holds or `limit` of real time passes. When the network has
  // been quiet for 200 ms the device's clock jumps to its next deadline, so a dropped
  // initiation is retransmitted at once instead of after REKEY_TIMEOUT of real time. (The
  // stock peer drops an initiation that follows the previous one within 20 ms of real time,
  // which the skewed rekey below provokes.)
  template <class Done>
  bool PumpUntil(Done done, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    auto quiet_since = std::chrono::steady_clock::now();
    while (!done()) {
      auto real = std::chrono::steady_clock::now();
      if (real >= deadline) return false;
      if (real - quiet_since > std::chrono::milliseconds(200)) {
        if (auto next = dev_.NextDeadline(); next && *next > Now()) skew_ += *next - Now();
        quiet_since = real;
      }
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) > 0) {
        quiet_since = std::chrono::steady_clock::now();
        uint8_t buf[2048];
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n <= 0) continue;
        char ip[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
        std::string src = std::string(ip) + ":" + std::to_string(ntohs(from.sin_port));
        ++received_;
        Emit(dev_.Receive(Bytes(buf, size_t(n)), src, Now()));
      }
      Emit(dev_.Tick(Now()));
    }
    return true;
  }

  std::vector<std::vector<uint8_t>>& delivered() { return delivered_; }
  int received() const { return received_; }

 private:
  Device& dev_;
  int fd_ = -1;
  bool bound_ = false;
  Duration skew_{0};
  int received_ = 0;
  std::vector<std::vector<uint8_t>> delivered_;
};

TEST(InteropTest, HandshakePingAndRekeyAgainstWireguardGo) {
  if (std::string why = SkipReason(); !why.empty()) GTEST_SKIP() << why;

  const Key our_private = GeneratePrivateKey(), peer_private = GeneratePrivateKey();
  const Key our_public = *PublicKey(our_private), peer_public = *PublicKey(peer_private);
  const Addr6 our_addr = TunnelAddress(our_public), peer_addr = TunnelAddress(peer_public);
  Key psk;
  RandomBytes(psk);

  StockPeer stock(getpid() % 10000);
  std::string err = stock.Start(peer_private, psk, our_public, our_addr, peer_addr);
  ASSERT_TRUE(err.empty()) << err;

  auto dev_r =
      Device::Make({.private_key = our_private, .timers = {.rekey_after_time = 1 * kSecond}});
  ASSERT_TRUE(dev_r.ok());
  Device& dev = **dev_r;
  auto peer_r = dev.AddPeer({.public_key = peer_public,
                             .preshared_key = psk,
                             .endpoint = stock.endpoint(),
                             .allowed_ips = {IPPrefix{peer_addr, 128, false}}});
  ASSERT_TRUE(peer_r.ok());
  PeerId peer = *peer_r;
  Host host(dev, stock.host_ip());
  ASSERT_TRUE(host.bound());

  auto ping = [&](uint16_t seq) {
    host.delivered().clear();
    host.Emit(dev.Send(peer, EchoRequest(our_addr, peer_addr, 0x4242, seq), host.Now()));
    return host.PumpUntil(
        [&] {
          for (auto& p : host.delivered()) {
            if (IsEchoReply(p, peer_addr, 0x4242, seq)) return true;
          }
          return false;
        },
        std::chrono::seconds(30));
  };

  ASSERT_TRUE(ping(1)) << "no echo reply; peer state:\n" << stock.Show();
  PeerStatus first = dev.Status(peer, host.Now());
  EXPECT_TRUE(first.session);
  EXPECT_EQ(first.handshakes, 1u);
  EXPECT_EQ(first.endpoint, stock.endpoint());
  std::printf("interop: handshake and ICMPv6 echo through wireguard-go ok (%s <-> %s)\n",
              Text6(our_addr).c_str(), Text6(peer_addr).c_str());

  // Past the shortened rekey interval (and the 5 s initiation limit) on our side only: the
  // next packet starts a new handshake; the reply may come under either keypair.
  host.Skew(6 * kSecond);
  ASSERT_TRUE(ping(2)) << stock.Show();
  ASSERT_TRUE(host.PumpUntil([&] { return dev.Status(peer, host.Now()).handshakes >= 2; },
                             std::chrono::seconds(30)))
      << stock.Show();
  PeerStatus second = dev.Status(peer, host.Now());
  EXPECT_NE(second.current_index, first.current_index);
  ASSERT_TRUE(ping(3)) << "no echo reply under the new keypair\n" << stock.Show();
  std::printf("interop: rekeyed (%llu handshakes), echo under the new keypair ok\n",
              static_cast<unsigned long long>(dev.Status(peer, host.Now()).handshakes));
  std::printf("%s", stock.Show().c_str());
}

}  // namespace
}  // namespace cobble::wg
