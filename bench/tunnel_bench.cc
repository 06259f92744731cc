// Peer tunnel throughput, round trips and start-up, each beside a stock WireGuard anchor
// measured in the same run.
//
// Set-up (all made here, removed at exit, also on SIGINT, SIGTERM, SIGHUP or a crash): D is
// the device side, T the there's. T holds wireguard-go with the there's key (two peers: our
// device key and the anchor's) and a kernel TCP server on its in-tunnel address. D holds our
// tunnel's UDP socket (the rest of our tunnel, our WireGuard and lwIP, runs in this process)
// and the anchor: a second wireguard-go with kernel TCP. So both go over the same link into
// the same wireguard-go and server, and the ratio compares our WireGuard, lwIP and threads with
// wireguard-go and the kernel's TCP. D and T are joined two ways:
//
//   direct   one veth pair;
//   link     a veth pair from each into namespace L, where each end shares a bridge with a tap
//            device; the taps are joined by a vde_switch hub and a wirefilter holding every
//            frame for half the added round trip in each direction (this kernel may lack
//            netem), and for a lossy cell nftables there drops that share of the IPv4 frames,
//            in each direction.
//
// The matrix (--parts matrix): per cell (the direct path, then the link at each added round
// trip, then the lossy cell), one TCP stream each way (up: the device sends; down: it
// receives) of --bytes, or less when --max-secs run out, ours and the anchor's, and the ratio
// ours / anchor; and the round trip through each tunnel idle and during each transfer (echoes
// every 100 ms: ours an ICMPv6 echo through our tunnel, the anchor's one from D's kernel
// through its wireguard-go), since it grows with the transfer's queues and busy CPUs.
//
// Other parts: start (a fresh client to the first byte read on a dialled stream, the handshake
// included, on the direct path), relay (our client to the peer tunnel's test there through
// the devstack relay server, beside the same two straight over loopback UDP) and, only when
// asked for, ssh: OpenSSH in D logging in to an sshd in T and copying --ssh-bytes each way on
// the link at --ssh-rtt ms, through cobble-ssh (with the devstack registry in D) beside
// straight over the anchor's wireguard-go.
//
// Needs root, ip, wireguard-go and wg, and for the link vde_switch, wirefilter and nft; prints
// why and exits 0 otherwise. A benchmark, not a test: it prints figures and checks none.
//
//   tunnel_bench [--parts start,matrix,relay,ssh] [--cells LIST] [--rtt MS,...] [--loss PCT]
//                [--loss-rtt MS] [--bytes N[K|M|G]] [--max-secs S] [--runs N] [--quick]
//                [--anchor-cc NAME] [--ours-only] [--relay-mib N] [--starts N]
//                [--ssh-bytes N[K|M|G]] [--ssh-rtt MS]
//
// --cells picks cells by name (see --list-cells); --rtt sets the link's added round trips
// (default 0,5,20,50); --loss the lossy cell's loss in percent (default 1; 0: no lossy cell) at
// --loss-rtt ms (default 20); --quick is one cell (20ms), 32 MiB or 10 s per transfer, the
// matrix only; --anchor-cc sets the kernel TCP congestion control at both ends of the anchor
// (default: the kernel's, which the run prints); --ours-only skips the anchors (and so the
// ratios) and the relayed run.
#include <arpa/inet.h>
#include <fcntl.h>
#include <glob.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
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
#include "platform-components/tunneladdr/nodekey.h"
#if defined(COBBLE_SSH_BINARY) && defined(COBBLE_DEVSTACK_REGISTRY)
#include "devstack/registry/config.h"
#include "tests/interop/child.h"
#endif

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

// The two ways between D and T (addresses inside those namespaces only).
constexpr char kDirectDevice[] = "10.1.0.1";
constexpr char kDirectThere[] = "10.1.0.2";
constexpr char kLinkDevice[] = "10.2.0.1";
constexpr char kLinkThere[] = "10.2.0.2";

double Since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

std::string Pid() { return std::to_string(getpid()); }

// Runs a shell command as written (its own redirections apply); whether it exited 0.
bool Shell(const std::string& cmd) {
  int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

// --- clean-up on a signal ---------------------------------------------------------------------

// Temporary directories made here, removed by a signal's clean-up too.
std::mutex g_dirs_mu;
std::vector<std::string> g_dirs;

// Everything this process made that outlives it: namespaces named after it (with what runs in
// them: wireguard-go, vde, sshd), wg(8) control sockets and key files of its wireguard-go
// interfaces, and its temporary directories. Names carry the pid and then a letter, so another
// process whose pid starts with ours is left alone.
void RemoveEverythingMadeHere() {
  const std::string mine = std::string(testing::kNsPrefix) + Pid();
  std::istringstream list(testing::Output("ip netns list"));
  for (std::string line; std::getline(list, line);) {
    const std::string name = line.substr(0, line.find(' '));
    if (name.size() > mine.size() && name.rfind(mine, 0) == 0 &&
        std::isalpha(static_cast<unsigned char>(name[mine.size()]))) {
      testing::Sh("ip netns pids " + name + " | xargs -r kill -9");
      testing::Sh("ip netns del " + name);
    }
  }
  for (const std::string& pattern : {"/var/run/wireguard/wgpt" + Pid() + "[A-Z]*.sock",
                                     "/tmp/wgpt" + Pid() + "[A-Z]-*.key"}) {
    glob_t g{};
    if (glob(pattern.c_str(), 0, nullptr, &g) == 0) {
      for (size_t i = 0; i < g.gl_pathc; ++i) unlink(g.gl_pathv[i]);
    }
    globfree(&g);
  }
  std::lock_guard<std::mutex> lock(g_dirs_mu);
  for (const std::string& d : g_dirs) testing::Sh("rm -rf '" + d + "'");
}

int g_signal_pipe[2] = {-1, -1};

void OnSignal(int sig) {
  unsigned char s = static_cast<unsigned char>(sig);
  (void)!write(g_signal_pipe[1], &s, 1);
}

// A thread that faults waits here for the clean-up thread to end the process.
void OnFault(int sig) {
  OnSignal(sig);
  for (;;) pause();
}

// Where every other thread waits while the clean-up runs, so that none makes anything anew.
void OnFreeze(int) {
  for (;;) pause();
}

// Stops every thread of this process but the calling one (in OnFreeze).
void FreezeOtherThreads() {
  const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* e = readdir(dir)) {
      const pid_t tid = static_cast<pid_t>(std::atoi(e->d_name));
      if (tid > 0 && tid != self) syscall(SYS_tgkill, getpid(), tid, SIGUSR1);
    }
    closedir(dir);
  }
}

// A signal's handler only wakes a thread, which stops the others, cleans up and exits.
// Handlers (unlike a blocked mask) do not pass to the programs started here.
void CleanUpOnSignals() {
  if (pipe2(g_signal_pipe, O_CLOEXEC) != 0) return;
  std::thread([] {
    unsigned char s = 0;
    while (read(g_signal_pipe[0], &s, 1) != 1) {
    }
    FreezeOtherThreads();
    std::fprintf(stderr, "\ntunnel_bench: %s: removing what it made\n", strsignal(s));
    RemoveEverythingMadeHere();
    _exit(128 + s);
  }).detach();
  struct sigaction sa{};
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = OnFreeze;
  sigaction(SIGUSR1, &sa, nullptr);
  sa.sa_handler = OnSignal;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
  sa.sa_handler = OnFault;
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGABRT}) sigaction(sig, &sa, nullptr);
}

// A fresh directory under /tmp, removed on destruction (and by a signal's clean-up).
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/cobble-tunnel-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    path_ = tmpl;
    std::lock_guard<std::mutex> lock(g_dirs_mu);
    g_dirs.push_back(path_);
  }
  ~TempDir() {
    if (path_.empty()) return;
    testing::Sh("rm -rf '" + path_ + "'");
    std::lock_guard<std::mutex> lock(g_dirs_mu);
    std::erase(g_dirs, path_);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// --- the transfer protocol --------------------------------------------------------------------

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
//   'D', a count (8 bytes) and a limit in ms (4 bytes): writes that many bytes, or fewer when
//        the limit runs out first, then ends its sending side;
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
Transfer Upload(Conn& c, uint64_t bytes, std::chrono::milliseconds limit) {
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
Transfer Download(Conn& c, uint64_t bytes, std::chrono::milliseconds limit) {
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

double Mbits(uint64_t bytes, double secs) { return secs > 0 ? bytes * 8 / secs / 1e6 : 0; }
double Transfer::mbits() const { return Mbits(bytes, secs); }

double Median(std::vector<double> v) {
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
    if (std::string err = anchor_wg_.Start(
            anchor_key_, {{MustPublic(there_key_), psk_, Endpoint(true)}});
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
            "    iifname { \"ta\", \"tb\" } ether type ip numgen random mod 1000 < %d counter drop\n"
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
    std::istringstream rules(
        testing::Output(link_.In() + "nft list table bridge cobbleloss"));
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

  // A wirefilter between the hub and tap tb holding each frame `ms` in each direction. It
  // runs in a session of its own (its shell's pid names the process group), its console
  // input held open by a sleep.
  std::string StartFilter(double ms) {
    const std::string& dir = dir_.path();
    const std::string log = dir + "/filter" + std::to_string(++filters_) + ".log";
    const std::string pidfile = dir + "/filter.pgid";
    unlink(pidfile.c_str());
    if (!Shell(link_.In() + "setsid -f sh -c 'echo $$ >" + pidfile +
               "; sleep infinity | exec wirefilter -v " + dir + "/sw:tap://tb -d " +
               Sprintf("%g", ms) + "' </dev/null >" + log + " 2>&1")) {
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
  pid_t filter_pgid_ = 0;
  int filters_ = 0;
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


// --- the matrix -------------------------------------------------------------------------------

struct Direction {
  double mbits = 0;  // the best run's; 0 when every run failed
  uint64_t bytes = 0;
  double secs = 0;           // the best run's
  std::vector<double> rtts;  // ms, echoes answered during the transfers
  int lost = 0;              // echoes unanswered within 3 s
};

struct PathResult {
  bool ran = false;
  double idle_ms = 0;  // median of the idle echoes
  Direction up, down;
};

struct CellResult {
  Cell cell;
  PathResult ours, anchor;
  std::string error;  // set-up failure; empty when it ran
  uint64_t frames_seen = 0, frames_dropped = 0;  // on a lossy link
};

struct MatrixOptions {
  uint64_t bytes = 256ull << 20;
  int max_secs = 20;
  int runs = 1;
  bool anchors = true;
};

// Runs `fn` while another thread takes round trips with `ping` (ms, negative when lost) every
// 100 ms into `d`.
template <class Ping, class Fn>
auto WhilePinging(Ping& ping, Direction* d, Fn fn) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread pinger([&] {
    std::unique_lock<std::mutex> lock(mu);
    while (!done) {
      lock.unlock();
      const double ms = ping();
      lock.lock();
      if (ms >= 0) {
        d->rtts.push_back(ms);
      } else {
        ++d->lost;
      }
      cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return done; });
    }
  });
  auto result = fn();
  {
    std::lock_guard<std::mutex> lock(mu);
    done = true;
  }
  cv.notify_all();
  pinger.join();
  return result;
}

// One path: its dial and its echo.
struct Path {
  const char* name;
  std::function<Result<ConnPtr>()> dial;
  std::function<double()> ping;
  PathResult* out;
};

// One timed transfer on a fresh stream; false when it failed (said on standard error).
bool RunTransfer(Path& p, bool up, uint64_t bytes, std::chrono::milliseconds limit,
                 Direction* d) {
  Result<ConnPtr> c = p.dial();
  if (!c.ok()) {
    std::fprintf(stderr, "  %s: dial: %s\n", p.name, c.err().Text().c_str());
    return false;
  }
  Direction scratch;
  Transfer t = WhilePinging(p.ping, d ? d : &scratch, [&] {
    return up ? Upload(**c, bytes, limit) : Download(**c, bytes, limit);
  });
  (*c)->Close().Ignore();
  if (t.secs < 0) {
    std::fprintf(stderr, "  %s: %s transfer failed\n", p.name, up ? "up" : "down");
    return false;
  }
  if (d && t.mbits() > d->mbits) {
    d->mbits = t.mbits();
    d->bytes = t.bytes;
    d->secs = t.secs;
  }
  return true;
}

void MeasureCell(std::vector<Path>& paths, const MatrixOptions& o) {
  const std::chrono::milliseconds limit(o.max_secs * 1000);
  for (Path& p : paths) {
    p.out->ran = true;
    // A short warm-up each way (sessions, caches, routes, lazy set-up), untimed.
    RunTransfer(p, true, 1 << 20, std::chrono::seconds(10), nullptr);
    RunTransfer(p, false, 1 << 20, std::chrono::seconds(10), nullptr);
    std::vector<double> idle;
    for (int i = 0; i < 5; ++i) {
      const double ms = p.ping();
      if (ms >= 0) idle.push_back(ms);
    }
    p.out->idle_ms = Median(idle);
  }
  // Ours and the anchor's in turn, so that both see much the same machine.
  for (bool up : {true, false}) {
    for (int run = 0; run < o.runs; ++run) {
      for (Path& p : paths) {
        RunTransfer(p, up, o.bytes, limit, up ? &p.out->up : &p.out->down);
      }
    }
  }
}

double Ratio(double a, double b) { return b > 0 ? a / b : 0; }

std::string Rtts(const PathResult& p) {
  if (!p.ran) return "-";
  return Sprintf("%.2f / %.2f / %.2f", p.idle_ms, Median(p.up.rtts), Median(p.down.rtts));
}

void PrintCell(const CellResult& r, const MatrixOptions& o) {
  std::printf("\ncell %s: %s\n", r.cell.name.c_str(), r.cell.What().c_str());
  if (!r.error.empty()) {
    std::printf("  not measured: %s\n", r.error.c_str());
    return;
  }
  std::printf(
      "                 up Mbit/s  down Mbit/s   round trip ms: idle  during up  during down\n");
  for (const auto& [name, p] :
       {std::pair<const char*, const PathResult*>{"ours", &r.ours}, {"anchor", &r.anchor}}) {
    if (!p->ran) continue;
    std::printf("  %-13s %10.1f  %11.1f   %19.2f  %9.2f  %11.2f\n", name, p->up.mbits,
                p->down.mbits, p->idle_ms, Median(p->up.rtts), Median(p->down.rtts));
  }
  if (r.anchor.ran) {
    std::printf("  %-13s %10.2f  %11.2f   %19.2f  %9.2f  %11.2f\n", "ours / anchor",
                Ratio(r.ours.up.mbits, r.anchor.up.mbits),
                Ratio(r.ours.down.mbits, r.anchor.down.mbits),
                Ratio(r.ours.idle_ms, r.anchor.idle_ms),
                Ratio(Median(r.ours.up.rtts), Median(r.anchor.up.rtts)),
                Ratio(Median(r.ours.down.rtts), Median(r.anchor.down.rtts)));
  }
  if (r.frames_seen > 0) {
    std::printf("  the link dropped %llu of %llu IPv4 frames (%.2f %%)\n",
                static_cast<unsigned long long>(r.frames_dropped),
                static_cast<unsigned long long>(r.frames_seen),
                100.0 * r.frames_dropped / r.frames_seen);
  }
  // Transfers cut short by --max-secs, and echoes lost under load, so that no figure hides them.
  for (const auto& [name, p] :
       {std::pair<const char*, const PathResult*>{"ours", &r.ours}, {"anchor", &r.anchor}}) {
    if (!p->ran) continue;
    for (const auto& [dir, d] :
         {std::pair<const char*, const Direction*>{"up", &p->up}, {"down", &p->down}}) {
      if (d->mbits > 0 && d->bytes < o.bytes) {
        std::printf("  %s %s: %.1f MiB in %.1f s (the time limit ended it)\n", name, dir,
                    d->bytes / 1048576.0, d->secs);
      }
      if (d->lost > 0) {
        std::printf("  %s %s: %d of %zu echoes unanswered within 3 s\n", name, dir, d->lost,
                    d->lost + d->rtts.size());
      }
    }
  }
  std::fflush(stdout);
}

void PrintSummary(const std::vector<CellResult>& results, const MatrixOptions& o) {
  std::printf(
      "\nsummary: one TCP stream each way, %llu MiB or %d s per transfer, best of %d; Mbit/s "
      "and ours / anchor;\nround trips in ms through each tunnel: idle / during up / during "
      "down (median)\n",
      static_cast<unsigned long long>(o.bytes >> 20), o.max_secs, o.runs);
  std::printf("%-14s %9s %9s %6s   %9s %9s %6s   %-22s %-22s\n", "cell", "up ours", "anchor",
              "ratio", "down ours", "anchor", "ratio", "rtt ours", "rtt anchor");
  for (const CellResult& r : results) {
    if (!r.error.empty()) {
      std::printf("%-14s not measured: %s\n", r.cell.name.c_str(), r.error.c_str());
      continue;
    }
    std::printf("%-14s %9.1f %9.1f %6.2f   %9.1f %9.1f %6.2f   %-22s %-22s\n",
                r.cell.name.c_str(), r.ours.up.mbits, r.anchor.up.mbits,
                Ratio(r.ours.up.mbits, r.anchor.up.mbits), r.ours.down.mbits,
                r.anchor.down.mbits, Ratio(r.ours.down.mbits, r.anchor.down.mbits),
                Rtts(r.ours).c_str(), Rtts(r.anchor).c_str());
  }
}

CellResult RunCell(Testbed& bed, const Cell& cell, const MatrixOptions& o) {
  CellResult r;
  r.cell = cell;
  if (std::string err = bed.Use(cell); !err.empty()) {
    r.error = err;
    return r;
  }
  Result<std::shared_ptr<Client>> client = bed.OursClient();
  if (!client.ok()) {
    r.error = "our client: " + client.err().Text();
    return r;
  }
  Client& c = **client;
  std::vector<Path> paths;
  paths.push_back({"ours", [&] { return bed.DialOurs(c); }, [&] { return bed.PingOurs(c); },
                   &r.ours});
  if (o.anchors) {
    paths.push_back({"anchor", [&] { return bed.DialAnchor(); }, [&] { return bed.PingAnchor(); },
                     &r.anchor});
  }
  MeasureCell(paths, o);
  c.Close().Ignore();
  if (cell.loss_permille > 0) bed.LossCounts(&r.frames_seen, &r.frames_dropped);
  return r;
}

// --- end to end: OpenSSH through cobble-ssh ---------------------------------------------------

#if defined(COBBLE_SSH_BINARY) && defined(COBBLE_DEVSTACK_REGISTRY)

// OpenSSH run in D two ways to one sshd in T (listening on the there's in-tunnel address):
// through cobble-ssh as its proxy command (the devstack registry, also in D on its loopback,
// hands out the there's key and link endpoint; cobble-ssh's broker carries the tunnel), and
// straight to the address over the anchor's wireguard-go with kernel TCP.
class SSHPart {
 public:
  explicit SSHPart(Testbed& bed) : bed_(bed) {}

  // Empty on success, else what failed or why it cannot run here.
  std::string Start() {
    if (dir_.path().empty()) return "temporary directory";
    for (const char* p : {"/usr/sbin/sshd", "/usr/bin/ssh", "/usr/bin/ssh-keygen"}) {
      if (access(p, X_OK) != 0) return std::string(p) + " is not installed";
    }
    ip_ = testing::Output("command -v ip");
    while (!ip_.empty() && std::isspace(static_cast<unsigned char>(ip_.back()))) ip_.pop_back();
    if (ip_.empty()) return "ip not found";
    const std::string& d = dir_.path();
    const std::string reg = d + "/reg", app = d + "/app";
    if (mkdir(reg.c_str(), 0700) != 0 || mkdir(app.c_str(), 0700) != 0) return "mkdir";

    // The registry, and this device enrolled into a fresh app state directory.
    Result<std::unique_ptr<interop::Child>> r = interop::Child::Start(
        {ip_, "netns", "exec", bed_.device_ns().name(), COBBLE_DEVSTACK_REGISTRY, "serve",
         "--listen", "127.0.0.1:0", "--state", reg},
        d + "/registry.log");
    if (!r.ok()) return r.err().Text();
    registry_ = std::move(*r);
    if (Error err = interop::WaitForFile(reg, "base_url", *registry_, 30 * kSecond); !err.ok()) {
      return "registry: " + err.Text();
    }
    std::string base_url;
    std::ifstream(reg + "/base_url") >> base_url;
    std::istringstream enrolled(testing::Output(
        bed_.device_ns().In() + COBBLE_DEVSTACK_REGISTRY + " enroll --state " + reg +
        " --app-state " + app + " --base-url " + base_url + " --device-id bench-device"));
    std::string account_dir, node_key;
    enrolled >> account_dir >> node_key;
    Result<tunneladdr::Key> device = tunneladdr::ParsePublicKey(node_key);
    if (!device.ok()) return "enroll: " + device.err().Text();
    if (std::string err = bed_.AdmitDevice(*device); !err.empty()) return "there: " + err;
    Result<devstack::RegistryConfig> cfg = devstack::LoadConfig(reg + "/registry.json");
    if (!cfg.ok()) return "registry config: " + cfg.err().Text();
    cfg->theres.push_back({.name = "box",
                           .node_key = tunneladdr::FormatPublicKey(bed_.there_public()),
                           .endpoints = {bed_.there_endpoint()},
                           .preshared_key = testing::Hex(bed_.psk()),
                           .services = {"ssh"}});
    if (Error err = devstack::SaveConfig(reg + "/registry.json", *cfg); !err.ok()) {
      return "registry config: " + err.Text();
    }

    // sshd in T, its own host key, one authorized key.
    for (const char* name : {"host_key", "user_key"}) {
      if (!Shell("/usr/bin/ssh-keygen -q -t ed25519 -N '' -f " + d + "/" + name +
                 " >/dev/null 2>&1")) {
        return "ssh-keygen";
      }
    }
    if (!Shell("cp " + d + "/user_key.pub " + d + "/authorized_keys")) return "authorized_keys";
    // sshd run as root needs its privilege separation directory, which a machine that never
    // ran the service may lack.
    if (mkdir("/run/sshd", 0755) != 0 && errno != EEXIST) return "/run/sshd";
    std::ofstream(d + "/sshd_config")
        << "Port 22\nListenAddress [" << bed_.there_ip() << "]\nHostKey " << d << "/host_key\n"
        << "AuthorizedKeysFile " << d << "/authorized_keys\nPidFile " << d << "/sshd.pid\n"
        << "StrictModes no\nUsePAM no\nPasswordAuthentication no\n"
        << "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\n";
    Result<std::unique_ptr<interop::Child>> s = interop::Child::Start(
        {ip_, "netns", "exec", bed_.there_ns().name(), "/usr/sbin/sshd", "-D", "-e", "-f",
         d + "/sshd_config"},
        d + "/sshd.log");
    if (!s.ok()) return s.err().Text();
    sshd_ = std::move(*s);
    if (!testing::WaitFor([&] {
          std::ifstream f(d + "/sshd.log");
          std::string text((std::istreambuf_iterator<char>(f)), {});
          return text.find("Server listening on") != std::string::npos;
        })) {
      return "sshd did not listen (see its log)";
    }

    // "box" through cobble-ssh, "anchor" straight to the there's address.
    std::ofstream(d + "/ssh_config")
        << "Host box\n  ProxyCommand " << COBBLE_SSH_BINARY << " %h %p\n"
        << "Host anchor\n  HostName " << bed_.there_ip() << "\n"
        << "Host *\n  User root\n  IdentityFile " << d << "/user_key\n  IdentitiesOnly yes\n"
        << "  BatchMode yes\n  StrictHostKeyChecking no\n  UserKnownHostsFile /dev/null\n"
        << "  LogLevel ERROR\n  Compression no\n";
    return "";
  }

  // Runs `script` (sh) in D with cobble-ssh's environment; its seconds, negative when it failed
  // or printed other than `want`. A child process rather than system(3), which would ignore
  // SIGINT meanwhile.
  double Timed(const std::string& script, const std::string& want) {
    const std::string& d = dir_.path();
    std::ofstream(d + "/run.sh") << "(" << script << ") >" << d << "/run.out\n";
    auto t0 = Clock::now();
    Result<std::unique_ptr<interop::Child>> run = interop::Child::Start(
        {ip_, "netns", "exec", bed_.device_ns().name(), "/usr/bin/env",
         "COBBLE_STATE_DIR=" + d + "/app", "COBBLE_SERVER=", "COBBLE_DEBUG=", "/bin/sh",
         d + "/run.sh"},
        d + "/ssh.log");
    const bool ok = run.ok() && (*run)->Wait(30 * kMinute) == 0;
    const double secs = Since(t0);
    std::string out;
    std::ifstream(d + "/run.out") >> out;
    if (!ok || out != want) {
      std::fprintf(stderr, "  ssh: \"%s\" failed (printed \"%s\"; see %s/ssh.log)\n",
                   script.c_str(), out.c_str(), d.c_str());
      return -1;
    }
    return secs;
  }

  struct Figures {
    double first_ms = 0, login_ms = 0;  // `ssh HOST echo ok`: the first run, the later ones
    double up = 0, down = 0;            // Mbit/s
  };

  Figures Measure(const std::string& host, uint64_t bytes) {
    const std::string ssh = "ssh -F " + dir_.path() + "/ssh_config " + host;
    const std::string n = std::to_string(bytes);
    Figures f;
    f.first_ms = std::max(0.0, Timed(ssh + " echo ok", "ok") * 1e3);
    std::vector<double> logins;
    for (int i = 0; i < 3; ++i) {
      const double s = Timed(ssh + " echo ok", "ok");
      if (s >= 0) logins.push_back(s * 1e3);
    }
    f.login_ms = Median(logins);
    f.up = Mbits(bytes, Timed("head -c " + n + " /dev/zero | " + ssh + " 'wc -c'", n));
    f.down = Mbits(bytes, Timed(ssh + " 'head -c " + n + " /dev/zero' | wc -c", n));
    return f;
  }

 private:
  Testbed& bed_;
  TempDir dir_;
  std::string ip_;
  // Stopped in reverse: sshd, then the registry (cobble-ssh's broker ends with D).
  std::unique_ptr<interop::Child> registry_, sshd_;
};

void RunSSH(Testbed& bed, const Cell& cell, uint64_t bytes) {
  std::printf("\nssh: OpenSSH, %llu MiB each way (login included), one session at a time; %s\n",
              static_cast<unsigned long long>(bytes >> 20), cell.What().c_str());
  if (std::string err = bed.Use(cell); !err.empty()) {
    std::printf("  not measured: %s\n", err.c_str());
    return;
  }
  SSHPart part(bed);
  if (std::string err = part.Start(); !err.empty()) {
    std::printf("  not measured: %s\n", err.c_str());
    return;
  }
  SSHPart::Figures ours = part.Measure("box", bytes);
  SSHPart::Figures anchor = part.Measure("anchor", bytes);
  std::printf(
      "                                   first login ms  login ms  up Mbit/s  down Mbit/s\n");
  for (const auto& [name, f] :
       {std::pair<const char*, const SSHPart::Figures*>{"ours: through cobble-ssh", &ours},
        {"anchor: kernel TCP, wireguard-go", &anchor}}) {
    std::printf("  %-32s %14.1f  %8.1f  %9.1f  %11.1f\n", name, f->first_ms, f->login_ms, f->up,
                f->down);
  }
  std::printf("  %-32s %14.2f  %8.2f  %9.2f  %11.2f\n", "ours / anchor",
              Ratio(ours.first_ms, anchor.first_ms), Ratio(ours.login_ms, anchor.login_ms),
              Ratio(ours.up, anchor.up), Ratio(ours.down, anchor.down));
  std::printf(
      "  (first login: the first ssh run, which for ours starts the broker and its tunnel; "
      "login: median of 3 after it)\n");
  std::fflush(stdout);
}

#else

void RunSSH(Testbed&, const Cell&, uint64_t) {
  std::printf("\nssh: skipped: built without cobble-ssh and the devstack registry\n");
}

#endif

// --- the start-up figures ---------------------------------------------------------------------

void RunStart(Testbed& bed, int starts) {
  Cell direct{"direct", true};
  if (std::string err = bed.Use(direct); !err.empty()) {
    std::printf("start: not measured: %s\n", err.c_str());
    return;
  }
  std::vector<double> first_byte, echo;
  for (int i = 0; i < starts; ++i) {
    double echo_ms = -1;
    const double ms = bed.TimeFirstByte(&echo_ms);
    if (ms >= 0) first_byte.push_back(ms);
    if (echo_ms >= 0) echo.push_back(echo_ms);
    // wireguard-go limits how often one peer may start a handshake.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (first_byte.empty()) {
    std::printf("start: every one of %d runs failed\n", starts);
    return;
  }
  std::printf(
      "start (direct path): client made to first byte on a dialled stream (handshake "
      "included): median %.2f ms, min %.2f ms over %zu of %d\n",
      Median(first_byte), *std::min_element(first_byte.begin(), first_byte.end()),
      first_byte.size(), starts);
  std::printf("start: echo round trip through an up tunnel: median %.3f ms\n", Median(echo));
  std::fflush(stdout);
}

// --- the command line -------------------------------------------------------------------------

// "256M", "1G", "65536": bytes; 0 when malformed.
uint64_t ParseBytes(const std::string& s) {
  char* end = nullptr;
  uint64_t n = std::strtoull(s.c_str(), &end, 10);
  std::string unit = end ? end : "";
  if (unit.empty()) return n;
  if (unit == "K" || unit == "KiB") return n << 10;
  if (unit == "M" || unit == "MiB") return n << 20;
  if (unit == "G" || unit == "GiB") return n << 30;
  return 0;
}

std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string item; std::getline(in, item, ',');) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

constexpr char kUsage[] =
    "usage: tunnel_bench [--parts start,matrix,relay] [--cells LIST] [--list-cells]\n"
    "                    [--rtt MS,...] [--loss PCT] [--loss-rtt MS] [--bytes N[K|M|G]]\n"
    "                    [--max-secs S] [--runs N] [--quick] [--anchor-cc NAME] [--ours-only]\n"
    "                    [--relay-mib N] [--starts N] [--ssh-bytes N[K|M|G]] [--ssh-rtt MS]\n"
    "parts: start, matrix, relay (the default) and ssh\n";

int Main(int argc, char** argv) {
  MatrixOptions o;
  std::vector<std::string> parts = {"start", "matrix", "relay"}, cell_names;
  std::vector<double> rtts = {0, 5, 20, 50};
  double loss_pct = 1, loss_rtt = 20;
  uint64_t relay_mib = 32;
  int starts = 7;
  bool list_cells = false;
  std::string anchor_cc;
  uint64_t ssh_bytes = 256ull << 20;
  double ssh_rtt = 20;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--parts" && has_value) {
      parts = Split(argv[++i]);
    } else if (a == "--cells" && has_value) {
      cell_names = Split(argv[++i]);
    } else if (a == "--list-cells") {
      list_cells = true;
    } else if (a == "--rtt" && has_value) {
      rtts.clear();
      for (const std::string& r : Split(argv[++i])) rtts.push_back(std::atof(r.c_str()));
    } else if (a == "--loss" && has_value) {
      loss_pct = std::atof(argv[++i]);
    } else if (a == "--loss-rtt" && has_value) {
      loss_rtt = std::atof(argv[++i]);
    } else if (a == "--bytes" && has_value) {
      o.bytes = ParseBytes(argv[++i]);
      if (o.bytes == 0) return std::fprintf(stderr, "tunnel_bench: bad --bytes\n%s", kUsage), 2;
    } else if (a == "--max-secs" && has_value) {
      o.max_secs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--runs" && has_value) {
      o.runs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--quick") {
      parts = {"matrix"};
      cell_names = {"20ms"};
      o.bytes = 32 << 20;
      o.max_secs = 10;
    } else if (a == "--ssh-bytes" && has_value) {
      ssh_bytes = ParseBytes(argv[++i]);
      if (ssh_bytes == 0) {
        return std::fprintf(stderr, "tunnel_bench: bad --ssh-bytes\n%s", kUsage), 2;
      }
    } else if (a == "--ssh-rtt" && has_value) {
      ssh_rtt = std::atof(argv[++i]);
    } else if (a == "--anchor-cc" && has_value) {
      anchor_cc = argv[++i];
    } else if (a == "--ours-only") {
      o.anchors = false;
    } else if (a == "--relay-mib" && has_value) {
      relay_mib = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--starts" && has_value) {
      starts = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "%s", kUsage);
      return 2;
    }
  }
  auto wants = [&](const char* part) {
    return std::find(parts.begin(), parts.end(), part) != parts.end();
  };
  for (const std::string& p : parts) {
    if (p != "start" && p != "matrix" && p != "relay" && p != "ssh") {
      return std::fprintf(stderr, "tunnel_bench: unknown part %s\n%s", p.c_str(), kUsage), 2;
    }
  }

  std::vector<Cell> cells = {{"direct", true}};
  for (double r : rtts) cells.push_back({Sprintf("%gms", r), false, r, 0});
  if (loss_pct > 0) {
    cells.push_back({Sprintf("%gms-loss%g%%", loss_rtt, loss_pct), false, loss_rtt,
                     static_cast<int>(loss_pct * 10 + 0.5)});
  }
  if (list_cells) {
    for (const Cell& c : cells) std::printf("%-14s %s\n", c.name.c_str(), c.What().c_str());
    return 0;
  }
  if (!cell_names.empty()) {
    std::vector<Cell> picked;
    for (const std::string& n : cell_names) {
      auto it = std::find_if(cells.begin(), cells.end(), [&](const Cell& c) { return c.name == n; });
      if (it == cells.end()) {
        std::fprintf(stderr, "tunnel_bench: no cell %s; the cells are:", n.c_str());
        for (const Cell& c : cells) std::fprintf(stderr, " %s", c.name.c_str());
        std::fprintf(stderr, "\n");
        return 2;
      }
      picked.push_back(*it);
    }
    cells = picked;
  }

  if (std::string why = testing::SkipReason(); !why.empty()) {
    std::printf("tunnel_bench: skipped: %s\n", why.c_str());
    return 0;
  }
  bool with_link = wants("ssh") || (wants("matrix") &&
                                    std::any_of(cells.begin(), cells.end(),
                                                [](const Cell& c) { return !c.direct; }));
  if (with_link) {
    for (const char* tool : {"vde_switch", "wirefilter", "nft"}) {
      if (testing::Sh(std::string("command -v ") + tool) != 0) {
        std::printf("tunnel_bench: the link's cells and ssh skipped: %s is not installed\n",
                    tool);
        std::erase_if(cells, [](const Cell& c) { return !c.direct; });
        std::erase(parts, "ssh");
        with_link = false;
        break;
      }
    }
  }
  signal(SIGPIPE, SIG_IGN);
  CleanUpOnSignals();
  testing::RemoveStaleNamespaces();
  std::printf("tunnel_bench: %u CPUs, load average %s", std::thread::hardware_concurrency(),
              testing::Output("cut -d' ' -f1-3 /proc/loadavg").c_str());

  int rc = 0;
  if (wants("start") || wants("matrix") || wants("ssh")) {
    Testbed bed;
    if (std::string err = bed.Start(with_link, anchor_cc); !err.empty()) {
      std::fprintf(stderr, "tunnel_bench: set-up failed: %s\n", err.c_str());
      return 1;
    }
    std::printf("anchor: kernel TCP (congestion control %s) over wireguard-go\n",
                bed.anchor_cc().c_str());
    if (wants("start")) RunStart(bed, starts);
    if (wants("matrix")) {
      std::vector<CellResult> results;
      for (const Cell& cell : cells) {
        results.push_back(RunCell(bed, cell, o));
        PrintCell(results.back(), o);
      }
      PrintSummary(results, o);
    }
    if (wants("ssh")) RunSSH(bed, {Sprintf("%gms", ssh_rtt), false, ssh_rtt, 0}, ssh_bytes);
  }
  if (wants("relay") && o.anchors) rc = RunRelayed(relay_mib);
  return rc;
}

}  // namespace
}  // namespace cobble::peertunnel

int main(int argc, char** argv) { return cobble::peertunnel::Main(argc, argv); }
