// The tunnel benchmark's testbed: namespaces D (the device side), L (the link) and T (the
// there), wireguard-go in T with the there's key and in D as the anchor, a kernel TCP server in T
// on the there's in-tunnel address, the transfer protocol it speaks, round trips from D's kernel,
// and the clean-up of everything made here, however the process ends. tunnel_bench.cc tells
// the whole set-up and the figures.
//
// Thread-safety: a Testbed is used by one thread at a time, apart from PingOurs and PingAnchor,
// which the echoes during a transfer call from a thread of their own (never both at once, nor
// while the idle echoes run).
#ifndef COBBLE_BENCH_TUNNEL_TESTBED_H_
#define COBBLE_BENCH_TUNNEL_TESTBED_H_

#include <arpa/inet.h>
#include <fcntl.h>
#include <glob.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/conn.h"
#include "base/context.h"
#include "base/format.h"
#include "base/time.h"
#include "platform-components/peertunnel/client.h"
#include "platform-components/peertunnel/interop_netns.h"
#include "platform-components/peertunnel/test_there.h"

namespace cobble::peertunnel::bench {

using Clock = std::chrono::steady_clock;
using testing::AddressText;
using testing::MustNewKey;
using testing::MustPublic;

inline constexpr uint16_t kServerPort = 5201;
inline constexpr uint16_t kThereUDP = testing::kWireguardPort;
inline constexpr size_t kChunk = 256 * 1024;

// The two ways between D and T (addresses inside those namespaces only).
inline constexpr char kDirectDevice[] = "10.1.0.1";
inline constexpr char kDirectThere[] = "10.1.0.2";
inline constexpr char kLinkDevice[] = "10.2.0.1";
inline constexpr char kLinkThere[] = "10.2.0.2";

inline double Since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

inline std::string Pid() { return std::to_string(getpid()); }

// Runs a shell command as written (its own redirections apply); whether it exited 0.
inline bool Shell(const std::string& cmd) {
  int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

// --- clean-up after this process, however it ends ------------------------------------------

// Everything process `owner` made that outlives it: namespaces named after it (with what runs
// in them: wireguard-go, vde, sshd, a broker), wg(8) control sockets and key files of its
// wireguard-go interfaces, and its temporary directories. Names carry the pid and then a
// letter or a dash, so another process whose pid starts with the same digits is left alone.
// How many things it removed.
inline int RemoveEverythingMadeBy(pid_t owner) {
  const std::string pid = std::to_string(owner);
  const std::string mine = std::string(testing::kNsPrefix) + pid;
  int removed = 0;
  std::istringstream list(testing::Output("ip netns list"));
  for (std::string line; std::getline(list, line);) {
    const std::string name = line.substr(0, line.find(' '));
    if (name.size() > mine.size() && name.rfind(mine, 0) == 0 &&
        std::isalpha(static_cast<unsigned char>(name[mine.size()]))) {
      testing::Sh("ip netns pids " + name + " | xargs -r kill -9");
      testing::Sh("ip netns del " + name);
      ++removed;
    }
  }
  for (const std::string& pattern :
       {"/var/run/wireguard/wgpt" + pid + "[A-Z]*.sock", "/tmp/wgpt" + pid + "[A-Z]-*.key",
        "/tmp/cobble-tunnel-bench-" + pid + "-*"}) {
    glob_t g{};
    if (glob(pattern.c_str(), 0, nullptr, &g) == 0) {
      for (size_t i = 0; i < g.gl_pathc; ++i) {
        testing::Sh(std::string("rm -rf '") + g.gl_pathv[i] + "'");
        ++removed;
      }
    }
    globfree(&g);
  }
  return removed;
}

// Forks a process that waits for this one to end, however it ends (Ctrl-C, a signal, a crash,
// a normal exit, whose destructors leave nothing), and then removes what it left behind. Call
// it before any thread starts: the watcher is a single-threaded copy of this process that
// holds only the read end of a pipe whose write end this process keeps (close-on-exec, so that
// no program started here holds it); the end of this process closes it. The watcher ignores
// the terminal's signals, which reach it too.
inline void WatchForExit() {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return;
  const pid_t owner = getpid();
  std::fflush(nullptr);  // the watcher must not write this process's buffered output again
  const pid_t pid = fork();
  if (pid < 0) {
    close(p[0]);
    close(p[1]);
    return;
  }
  if (pid > 0) {
    close(p[0]);
    return;  // p[1] stays open for this process's life
  }
  close(p[1]);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) signal(sig, SIG_IGN);
  for (;;) {
    char c;
    const ssize_t n = read(p[0], &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
  }
  if (int n = RemoveEverythingMadeBy(owner); n > 0) {
    std::fprintf(stderr, "tunnel_bench: removed %d things the run left behind\n", n);
  }
  _exit(0);
}

// A fresh directory under /tmp named after this process, removed on destruction (and by the
// watcher of WatchForExit).
class TempDir {
 public:
  TempDir() {
    std::string tmpl = "/tmp/cobble-tunnel-bench-" + Pid() + "-XXXXXX";
    if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    if (!path_.empty()) testing::Sh("rm -rf '" + path_ + "'");
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// --- the transfer protocol --------------------------------------------------------------------

inline bool ReadFull(Conn& c, void* buf, size_t n) {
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
//   'D', a count (8 bytes) and a limit in ms (4 bytes): writes that many bytes, or fewer when
//        the limit runs out first, then ends its sending side;
//   'P': writes one byte back.
inline void Serve(ConnPtr c) {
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
    uint32_t ms = 0;
    if (!ReadFull(*c, &want, sizeof want) || !ReadFull(*c, &ms, sizeof ms)) return;
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    for (uint64_t off = 0; off < want && Clock::now() < until;) {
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

struct Transfer {
  uint64_t bytes = 0;  // delivered
  double secs = -1;    // negative: failed
  double mbits() const;
};

// Sends up to `bytes`, stopping early once `limit` has passed, and waits until the server says
// how many it read; those over the time to hear it.
inline Transfer Upload(Conn& c, uint64_t bytes, std::chrono::milliseconds limit) {
  std::vector<uint8_t> buf(kChunk, 0xa5);
  Transfer t;
  auto start = Clock::now();
  const auto until = start + limit;
  // A stream that stalls for good ends the run rather than hanging it.
  c.SetDeadline(until + limit + std::chrono::seconds(30)).Ignore();
  uint8_t cmd = 'U';
  if (!c.Write(&cmd, 1).ok()) return t;
  for (uint64_t off = 0; off < bytes && Clock::now() < until;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), bytes - off));
    if (!c.Write(buf.data(), n).ok()) return t;
    off += n;
  }
  if (!c.CloseWrite().ok()) return t;
  if (!ReadFull(c, &t.bytes, sizeof t.bytes)) return t;
  t.secs = Since(start);
  return t;
}

// Asks for up to `bytes` within `limit` and reads to the end of the stream after them; those
// over the time to the end.
inline Transfer Download(Conn& c, uint64_t bytes, std::chrono::milliseconds limit) {
  std::vector<uint8_t> buf(kChunk);
  Transfer t;
  auto start = Clock::now();
  c.SetDeadline(start + 2 * limit + std::chrono::seconds(30)).Ignore();
  uint8_t req[13] = {'D'};
  const uint32_t ms = static_cast<uint32_t>(limit.count());
  std::memcpy(req + 1, &bytes, sizeof bytes);
  std::memcpy(req + 9, &ms, sizeof ms);
  if (!c.Write(req, sizeof req).ok()) return t;
  uint64_t got = 0;
  for (;;) {
    Result<size_t> n = c.Read(buf.data(), buf.size());
    if (!n.ok()) return t;
    if (*n == 0) break;
    got += *n;
  }
  t.bytes = got;
  t.secs = Since(start);
  return t;
}

inline double Mbits(uint64_t bytes, double secs) { return secs > 0 ? bytes * 8 / secs / 1e6 : 0; }
inline double Transfer::mbits() const { return Mbits(bytes, secs); }

inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// --- round trips from the kernel --------------------------------------------------------------

// ICMPv6 echoes from the namespace the socket was made in (a raw socket: needs root).
class KernelPinger {
 public:
  // Makes the socket in the namespace of the calling thread; false on failure.
  bool Open() {
    fd_ = socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6);
    if (fd_ < 0) return false;
    icmp6_filter f;
    ICMP6_FILTER_SETBLOCKALL(&f);
    ICMP6_FILTER_SETPASS(ICMP6_ECHO_REPLY, &f);
    setsockopt(fd_, IPPROTO_ICMPV6, ICMP6_FILTER, &f, sizeof f);
    return true;
  }
  ~KernelPinger() {
    if (fd_ >= 0) close(fd_);
  }

  // The round trip to `ip` in ms; negative when no answer came within `limit`.
  double Ping(const std::string& ip, std::chrono::milliseconds limit) {
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    if (fd_ < 0 || inet_pton(AF_INET6, ip.c_str(), &to.sin6_addr) != 1) return -1;
    icmp6_hdr req{};
    req.icmp6_type = ICMP6_ECHO_REQUEST;
    req.icmp6_id = htons(static_cast<uint16_t>(getpid()));
    req.icmp6_seq = htons(++seq_);
    auto start = Clock::now();
    if (sendto(fd_, &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
      return -1;
    }
    const auto until = start + limit;
    while (Clock::now() < until) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      struct pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0) continue;
      icmp6_hdr rep{};
      if (recv(fd_, &rep, sizeof rep, MSG_DONTWAIT) < static_cast<ssize_t>(sizeof rep)) continue;
      if (rep.icmp6_type == ICMP6_ECHO_REPLY && rep.icmp6_id == req.icmp6_id &&
          rep.icmp6_seq == req.icmp6_seq) {
        return Since(start) * 1e3;
      }
    }
    return -1;
  }

 private:
  int fd_ = -1;
  uint16_t seq_ = 0;
};

// --- the testbed ------------------------------------------------------------------------------

struct Cell {
  std::string name;
  bool direct = false;  // the veth pair; else the link through wirefilter
  double rtt_ms = 0;    // added round trip
  int loss_permille = 0;
  std::string What() const {
    if (direct) return "direct veth pair, nothing added";
    std::string s =
        Sprintf("link through vde, %g ms added each way (%g ms round trip)", rtt_ms / 2, rtt_ms);
    if (loss_permille > 0) s += Sprintf(", %g %% loss each way", loss_permille / 10.0);
    return s;
  }
};

// Namespaces D, L and T, wireguard-go in T (the there) and in D (the anchor), the server in T,
// and the link between them; see the top of the file.
class Testbed {
 public:
  Testbed()
      : dev_("D"),
        link_("L"),
        there_("T"),
        there_wg_(there_, "wgpt" + Pid() + "T"),
        anchor_wg_(dev_, "wgpt" + Pid() + "D") {}
  ~Testbed() { StopFilter(); }
  Testbed(const Testbed&) = delete;
  Testbed& operator=(const Testbed&) = delete;

  // Empty on success, else what failed. `anchor_cc` names the kernel TCP congestion control
  // in D and T (the anchor's both ends); empty keeps the kernel's default.
  std::string Start(bool with_link, const std::string& anchor_cc) {
    there_key_ = MustNewKey();
    device_key_ = MustNewKey();
    anchor_key_ = MustNewKey();
    psk_ = MustNewKey();
    for (testing::Namespace* ns : {&dev_, &link_, &there_}) {
      if (std::string err = ns->Create(); !err.empty()) return err;
      if (!Shell(ns->In() + "ip link set lo up")) return "lo up in " + ns->name();
    }
    for (testing::Namespace* ns : {&dev_, &there_}) {
      if (!anchor_cc.empty() &&
          !Shell(ns->In() + "sysctl -qw net.ipv4.tcp_congestion_control=" + anchor_cc)) {
        return "congestion control " + anchor_cc;
      }
    }
    anchor_cc_ = testing::Output(dev_.In() + "sysctl -n net.ipv4.tcp_congestion_control");
    while (!anchor_cc_.empty() && std::isspace(static_cast<unsigned char>(anchor_cc_.back()))) {
      anchor_cc_.pop_back();
    }
    if (std::string err = testing::JoinByVeth(&dev_, there_, "dt", kDirectDevice, kDirectThere);
        !err.empty()) {
      return err;
    }
    if (with_link) {
      if (std::string err = MakeLink(); !err.empty()) return "link: " + err;
    }
    if (std::string err = there_wg_.Start(
            there_key_, {{MustPublic(device_key_), psk_, ""}, {MustPublic(anchor_key_), psk_, ""}});
        !err.empty()) {
      return "there: " + err;
    }
    if (std::string err =
            anchor_wg_.Start(anchor_key_, {{MustPublic(there_key_), psk_, Endpoint(true)}});
        !err.empty()) {
      return "anchor: " + err;
    }
    if (std::string err = server_.Start(there_, there_ip(), kServerPort, Serve); !err.empty()) {
      return "server " + err;
    }
    bool opened = false;
    dev_.Run([&] { opened = pinger_.Open(); });
    if (!opened) return "ICMPv6 socket in " + dev_.name();
    return "";
  }

  // The link's jitter, one way, for the cells set up after this.
  void set_jitter(double ms) { jitter_ms_ = ms; }

  // Sets the link up for `cell` and points the anchor at its path. Empty on success.
  std::string Use(const Cell& cell) {
    StopFilter();
    Shell(link_.In() + "nft delete table bridge cobbleloss >/dev/null 2>&1");
    if (!cell.direct) {
      if (std::string err = StartFilter(cell.rtt_ms / 2); !err.empty()) return err;
      if (cell.loss_permille > 0) {
        // The frames as the taps hand them on (ta towards D, tb towards T), each once: one
        // wire frame each, where a veth may carry a whole segmentation-offload batch as one.
        const std::string rules = Sprintf(
            "table bridge cobbleloss {\n"
            "  chain drops {\n"
            "    type filter hook forward priority 0;\n"
            "    iifname { \"ta\", \"tb\" } ether type ip counter\n"
            "    iifname { \"ta\", \"tb\" } ether type ip numgen random mod 1000 < %d counter "
            "drop\n"
            "  }\n"
            "}",
            cell.loss_permille);
        const std::string file = dir_.path() + "/loss.nft";
        std::ofstream(file) << rules << "\n";
        if (!Shell(link_.In() + "nft -f " + file)) return "nft loss rules";
      }
    }
    direct_ = cell.direct;
    return anchor_wg_.SetEndpoint(MustPublic(there_key_), Endpoint(cell.direct));
  }

  // The IPv4 frames the lossy link's rules saw and dropped since Use; false without them.
  bool LossCounts(uint64_t* seen, uint64_t* dropped) {
    std::istringstream rules(testing::Output(link_.In() + "nft list table bridge cobbleloss"));
    std::vector<uint64_t> counts;
    for (std::string word; rules >> word;) {
      if (word == "packets") {
        uint64_t n = 0;
        if (rules >> n) counts.push_back(n);
      }
    }
    if (counts.size() != 2) return false;
    *seen = counts[0];
    *dropped = counts[1];
    return true;
  }

  // Our client on the current path, its UDP socket in D, its tunnel up.
  Result<std::shared_ptr<Client>> OursClient() {
    Config cfg;
    cfg.address = AddressText(MustPublic(there_key_), {Endpoint(direct_)}, psk_);
    cfg.node_key = device_key_;
    Result<std::shared_ptr<Client>> c = Client::Make(std::move(cfg));
    if (!c.ok()) return c;
    Result<PingResult> p = Errorf("not started: setns");
    dev_.Run([&] {  // the first ping makes the socket, on this thread
      auto [ctx, cancel] = WithTimeout(Context::Background(), 20 * kSecond);
      p = (*c)->Ping(ctx);
      cancel();
    });
    if (!p.ok()) return Errorf("first ping: %w", p.err());
    return c;
  }

  // A fresh client made and dialled from D, to the first byte read back: ms, negative on
  // failure; the echo round trip through it after that into *echo_ms.
  double TimeFirstByte(double* echo_ms) {
    double ms = -1;
    dev_.Run([&] {
      auto t0 = Clock::now();
      Config cfg;
      cfg.address = AddressText(MustPublic(there_key_), {Endpoint(direct_)}, psk_);
      cfg.node_key = device_key_;
      Result<std::shared_ptr<Client>> c = Client::Make(std::move(cfg));
      if (!c.ok()) return;
      Result<ConnPtr> conn = DialOurs(**c);
      uint8_t b = 'P';
      if (conn.ok() && (*conn)->Write(&b, 1).ok() && ReadFull(**conn, &b, 1)) {
        ms = Since(t0) * 1e3;
        *echo_ms = PingOurs(**c);
      }
      (*c)->Close().Ignore();
    });
    return ms;
  }

  Result<ConnPtr> DialOurs(Client& c) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 20 * kSecond);
    Result<ConnPtr> conn = c.Dial(ctx, kServerPort);
    cancel();
    return conn;
  }

  // A kernel TCP stream from D through the anchor's wireguard-go.
  Result<ConnPtr> DialAnchor() {
    Result<ConnPtr> out = Errorf("not dialled: setns");
    dev_.Run([&] {
      auto [ctx, cancel] = WithTimeout(Context::Background(), 20 * kSecond);
      out = DialTCP(ctx, there_ip(), kServerPort);
      cancel();
    });
    return out;
  }

  // For programs run in the namespaces (the end-to-end part).
  const testing::Namespace& device_ns() const { return dev_; }
  const testing::Namespace& there_ns() const { return there_; }
  const std::string& there_ip() const { return there_wg_.address(); }
  tunneladdr::Key there_public() const { return MustPublic(there_key_); }
  const tunneladdr::Key& psk() const { return psk_; }
  // The there's UDP endpoint on the current path.
  std::string there_endpoint() const { return Endpoint(direct_); }
  // Lets another device key (with the pre-shared key) into the there.
  std::string AdmitDevice(const tunneladdr::Key& device_public) {
    return there_wg_.AddPeer({device_public, psk_, ""});
  }

  // The anchor's TCP congestion control, as D's kernel names it.
  const std::string& anchor_cc() const { return anchor_cc_; }

  // Round trips in ms, negative when lost.
  double PingOurs(Client& c) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 3 * kSecond);
    Result<PingResult> p = c.Ping(ctx);
    cancel();
    return p.ok() ? p->latency_seconds * 1e3 : -1;
  }
  double PingAnchor() { return pinger_.Ping(there_ip(), std::chrono::seconds(3)); }

 private:
  static std::string Endpoint(bool direct) {
    return std::string(direct ? kDirectThere : kLinkThere) + ":" + std::to_string(kThereUDP);
  }

  // The veth pairs D-L and T-L, the taps and bridges in L, and the vde_switch hub on tap ta.
  std::string MakeLink() {
    if (dir_.path().empty()) return "temporary directory";
    const std::string d = dev_.In(), l = link_.In(), t = there_.In();
    const std::vector<std::string> steps = {
        d + "ip link add dl type veth peer name ld netns " + link_.name(),
        t + "ip link add tl type veth peer name lt netns " + link_.name(),
        d + "ip addr add " + kLinkDevice + "/24 dev dl",
        t + "ip addr add " + kLinkThere + "/24 dev tl",
        d + "ip link set dl up",
        t + "ip link set tl up",
        l + "sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1",
        l + "ip tuntap add ta mode tap",
        l + "ip tuntap add tb mode tap",
        l + "ip link add b0 type bridge",
        l + "ip link add b1 type bridge",
        l + "ip link set ld master b0",
        l + "ip link set ta master b0",
        l + "ip link set lt master b1",
        l + "ip link set tb master b1",
    };
    for (const std::string& s : steps) {
      if (!Shell(s + " >/dev/null 2>&1")) return s;
    }
    for (const char* i : {"ld", "lt", "ta", "tb", "b0", "b1"}) {
      if (!Shell(l + "ip link set " + i + " up")) return std::string("link up ") + i;
    }
    const std::string& dir = dir_.path();
    if (!Shell(l + "vde_switch --daemon --hub --tap ta --sock " + dir + "/sw </dev/null >" + dir +
               "/switch.log 2>&1")) {
      return "vde_switch (see its log)";
    }
    if (!testing::WaitFor([&] { return access((dir + "/sw/ctl").c_str(), F_OK) == 0; })) {
      return "vde_switch did not make its socket";
    }
    return "";
  }

  // A wirefilter between the hub and tap tb holding each frame `ms` (give or take the jitter,
  // uniformly; frames stay in order) in each direction. It runs in a session of its own (its
  // shell's pid names the process group), its console input held open by a sleep.
  std::string StartFilter(double ms) {
    const std::string delay =
        jitter_ms_ > 0 ? Sprintf("%g+%gU", ms, jitter_ms_) : Sprintf("%g", ms);
    const std::string& dir = dir_.path();
    const std::string log = dir + "/filter" + std::to_string(++filters_) + ".log";
    const std::string pidfile = dir + "/filter.pgid";
    unlink(pidfile.c_str());
    if (!Shell(link_.In() + "setsid -f sh -c 'echo $$ >" + pidfile +
               "; sleep infinity | exec wirefilter -v " + dir + "/sw:tap://tb -d " + delay +
               "' </dev/null >" + log + " 2>&1")) {
      return "wirefilter";
    }
    if (!testing::WaitFor([&] {
          std::ifstream f(log);
          std::string text((std::istreambuf_iterator<char>(f)), {});
          return text.find("starting") != std::string::npos;
        })) {
      return "wirefilter did not start (see " + log + ")";
    }
    std::ifstream(pidfile) >> filter_pgid_;
    return filter_pgid_ > 0 ? "" : "wirefilter's process group";
  }

  void StopFilter() {
    if (filter_pgid_ <= 0) return;
    kill(-filter_pgid_, SIGKILL);
    filter_pgid_ = 0;
  }

  // Torn down in reverse: the server, the wireguard-go pair, the namespaces (and what still
  // runs in them, vde included), the temporary directory.
  TempDir dir_;
  testing::Namespace dev_, link_, there_;
  testing::WireguardGo there_wg_, anchor_wg_;
  testing::NamespaceServer server_;
  KernelPinger pinger_;
  tunneladdr::Key there_key_{}, device_key_{}, anchor_key_{}, psk_{};
  bool direct_ = true;
  std::string anchor_cc_;
  double jitter_ms_ = 0;
  pid_t filter_pgid_ = 0;
  int filters_ = 0;
};

inline double Ratio(double a, double b) { return b > 0 ? a / b : 0; }

// The relayed part and the end-to-end part, each printing its figures (tunnel_relayed.cc,
// tunnel_ssh.cc). RunRelayed returns the exit status.
int RunRelayed(uint64_t mib);
void RunSSH(Testbed& bed, const Cell& cell, uint64_t bytes);

}  // namespace cobble::peertunnel::bench

#endif  // COBBLE_BENCH_TUNNEL_TESTBED_H_
