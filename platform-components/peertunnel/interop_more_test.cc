// The peer tunnel client against a stock WireGuard there (see interop_netns.h) under harder
// conditions: one long stream, a lossy link, session renewals while a stream runs, and a real
// OpenSSH client and server with the dial tool as the proxy command. Needs root; skips with the
// reason otherwise. Volumes shrink under the sanitizers; each test prints what it moved.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform-components/peertunnel/client.h"
#include "platform-components/peertunnel/client_testing.h"
#include "platform-components/peertunnel/interop_netns.h"
#include "platform-components/peertunnel/test_there.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define COBBLE_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define COBBLE_SANITIZED 1
#endif
#endif

namespace cobble::peertunnel {
namespace {

using testing::AddressText;
using testing::kEchoPort;
using testing::MustDial;
using testing::MustMakeClient;
using testing::MustNewKey;
using testing::MustPublic;
using testing::Output;
using testing::Sh;
using testing::StockThere;

// Sanitized builds run each transfer at an eighth of its volume.
#ifdef COBBLE_SANITIZED
constexpr size_t kScale = 8;
#else
constexpr size_t kScale = 1;
#endif

constexpr char kLossTable[] = "cobbleloss";

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The exit status and standard output of a shell command.
struct Ran {
  int status = -1;
  std::string out;
};
Ran RunShell(const std::string& cmd) {
  Ran r;
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) return r;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) r.out.append(buf, n);
  int rc = pclose(f);
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return r;
}

// Drops one in a hundred of the tunnel's UDP datagrams each way at the there's end of the veth,
// counting what it dropped; the rules go when this does.
class LossyLink {
 public:
  explicit LossyLink(const StockThere& there) : in_(there.InNamespace()) {
    const std::string dev = there.veth_inside();
    std::ofstream rules(file_);
    rules << "table inet " << kLossTable << " {\n"
          << "  chain in { type filter hook input priority 0; policy accept;\n"
          << "    iifname \"" << dev
          << "\" udp dport 51820 numgen random mod 100 < 1 counter drop\n"
          << "  }\n"
          << "  chain out { type filter hook output priority 0; policy accept;\n"
          << "    oifname \"" << dev
          << "\" udp sport 51820 numgen random mod 100 < 1 counter drop\n"
          << "  }\n"
          << "}\n";
    rules.close();
    ok_ = rules.good() && Sh(in_ + "nft -f " + file_) == 0;
  }
  ~LossyLink() {
    Sh(in_ + "nft delete table inet " + kLossTable);
    unlink(file_.c_str());
  }
  bool ok() const { return ok_; }

  // Datagrams dropped so far on the way into the there ("in") or out of it ("out").
  long Dropped(const std::string& chain) const {
    std::string text = Output(in_ + "nft list chain inet " + kLossTable + " " + chain);
    size_t at = text.find("counter packets ");
    return at == std::string::npos ? -1 : std::atol(text.c_str() + at + 16);
  }

 private:
  const std::string in_;
  const std::string file_ = "/tmp/cobbleloss" + std::to_string(getpid()) + ".nft";
  bool ok_ = false;
};

// Watches the there's record of its latest handshake with the device (whole seconds, so
// renewals further apart than a second each show as a new value) until stopped.
class HandshakeWatch {
 public:
  explicit HandshakeWatch(const StockThere& there)
      : cmd_(there.InNamespace() + "wg show " + there.ifname() + " latest-handshakes"),
        baseline_(Sample()) {
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        if (long stamp = Sample(); stamp != 0 && stamp != baseline_) {
          std::lock_guard<std::mutex> lock(mu_);
          seen_.insert(stamp);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // sampling, not waiting
      }
    });
  }
  ~HandshakeWatch() { Stop(); }
  void Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  // Distinct handshake times seen since the one recorded when the watch began.
  size_t Renewals() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_.size();
  }

 private:
  // The there's latest handshake time with its one peer; 0 when none or unreadable.
  long Sample() const {
    std::istringstream line(Output(cmd_));
    std::string peer;
    long stamp = 0;
    return line >> peer >> stamp ? stamp : 0;
  }

  const std::string cmd_;
  const long baseline_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::set<long> seen_;
  std::thread thread_;
};

class InteropMoreTest : public testing::StockThereSuite<234> {
 protected:
  static std::shared_ptr<Client> MakeClient(wg::TimerConfig timers = {}) {
    Config cfg;
    cfg.address = Address();
    cfg.node_key = device_key_;
    cfg.timers = timers;
    if (const char* debug = std::getenv("COBBLE_DEBUG"); debug != nullptr && *debug) {
      cfg.log = [](std::string_view line) {
        std::fprintf(stderr, "%.*s\n", int(line.size()), line.data());
      };
    }
    return MustMakeClient(std::move(cfg));
  }
};

TEST_F(InteropMoreTest, QuarterGibibyteEachWayThroughOneStreamArrivesIntact) {
  auto client = MakeClient();
  ASSERT_TRUE(client);
  ConnPtr conn = MustDial(*client, kEchoPort);
  ASSERT_TRUE(conn);
  const size_t bytes = (size_t{256} << 20) / kScale;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(testing::EchoRoundTrip(*conn, bytes, 11, testing::kStreamLimit), "");
  double secs = SecondsSince(start);
  std::printf("%zu MiB each way through one stream in %.2f s: %.0f Mbit/s per direction\n",
              bytes >> 20, secs, bytes * 8 / secs / 1e6);
  EXPECT_TRUE(client->Close().ok());
}

TEST_F(InteropMoreTest, OnePercentLossBothWaysStillDeliversIntact) {
  LossyLink loss(*there_);
  ASSERT_TRUE(loss.ok()) << "nftables rules did not load";
  auto client = MakeClient();
  ASSERT_TRUE(client);
  ConnPtr conn = MustDial(*client, kEchoPort);
  ASSERT_TRUE(conn);
  const size_t bytes = (size_t{16} << 20) / kScale;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(testing::EchoRoundTrip(*conn, bytes, 23, testing::kStreamLimit), "");
  double secs = SecondsSince(start);
  long dropped_in = loss.Dropped("in"), dropped_out = loss.Dropped("out");
  // The device sends in segmented batches, which cross the namespaces whole: the filter drops a
  // batch at a time towards the there, so a short transfer can pass it untouched. More rounds on
  // the same stream until both legs have lost something (each round checked intact as well).
  for (int round = 0; round < 8 && (dropped_in == 0 || dropped_out == 0); ++round) {
    EXPECT_EQ(testing::EchoRoundTrip(*conn, bytes, 29 + round, testing::kStreamLimit), "");
    dropped_in = loss.Dropped("in");
    dropped_out = loss.Dropped("out");
  }
  std::printf(
      "%zu MiB each way at 1%% loss in %.2f s: %.1f Mbit/s per direction; "
      "%ld datagrams dropped towards the there, %ld from it\n",
      bytes >> 20, secs, bytes * 8 / secs / 1e6, dropped_in, dropped_out);
  // The loss really happened on both legs, else this test proves nothing.
  EXPECT_GT(dropped_in, 0);
  EXPECT_GT(dropped_out, 0);
  EXPECT_TRUE(client->Close().ok());
}

TEST_F(InteropMoreTest, StreamSurvivesRenewedHandshakes) {
  // Our side renews the session every 2 s while it sends; the stream runs until the there has
  // recorded two renewals after the handshake that opened it, and must arrive intact. Our
  // initiations are let out once a second rather than every 5 s, so the renewals follow the 2 s
  // age at once; 2 s apart, each shows as a new value in the there's whole-second record.
  wg::TimerConfig timers;
  timers.rekey_after_time = 2 * kSecond;
  timers.rekey_timeout = kSecond;
  auto client = MakeClient(timers);
  ASSERT_TRUE(client);
  ConnPtr conn = MustDial(*client, kEchoPort);  // its handshake is the watch's baseline
  ASSERT_TRUE(conn);
  HandshakeWatch watch(*there_);
  constexpr size_t kWanted = 2;
  // Gives up after a minute without enough renewals, which only a broken rekey takes.
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  size_t moved = 0;
  auto start = std::chrono::steady_clock::now();
  std::string err = testing::EchoPattern(
      *conn, 31,
      [&](size_t) -> size_t {
        const bool enough =
            watch.Renewals() >= kWanted || std::chrono::steady_clock::now() > give_up;
        return enough ? 0 : SIZE_MAX;
      },
      &moved, testing::kStreamLimit);
  double secs = SecondsSince(start);
  watch.Stop();
  EXPECT_EQ(err, "");
  std::printf("%zu MiB each way through one stream in %.2f s across %zu renewed handshakes\n",
              moved >> 20, secs, watch.Renewals());
  EXPECT_GE(watch.Renewals(), kWanted) << "renewed handshakes recorded by the there";
  EXPECT_TRUE(client->Close().ok());
}

// sshd in the namespace on the there's tunnel address, reached by ssh through the dial tool.
class Sshd {
 public:
  Sshd() {
    char tmpl[] = "/tmp/cobblesshXXXXXX";
    if (mkdtemp(tmpl) != nullptr) dir_ = tmpl;
  }
  ~Sshd() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) Sh("rm -rf " + dir_);
  }

  // Empty on success, else what failed.
  std::string Start(const StockThere& there) {
    if (dir_.empty()) return "mkdtemp";
    if (mkdir("/run/sshd", 0755) != 0 && errno != EEXIST) return "mkdir /run/sshd";
    if (Sh("ssh-keygen -q -t ed25519 -N '' -f " + dir_ + "/host_key") ||
        Sh("ssh-keygen -q -t ed25519 -N '' -f " + dir_ + "/client_key") ||
        Sh("cp " + dir_ + "/client_key.pub " + dir_ + "/authorized_keys") ||
        Sh("(printf 'cobblethere ' | cat - " + dir_ + "/host_key.pub > " + dir_ +
           "/known_hosts)")) {
      return "ssh keys";
    }
    std::ofstream cfg(dir_ + "/sshd_config");
    cfg << "ListenAddress [" << there.there_ip() << "]:22\n"
        << "HostKey " << dir_ << "/host_key\n"
        << "AuthorizedKeysFile " << dir_ << "/authorized_keys\n"
        << "PermitRootLogin prohibit-password\n"
        << "PasswordAuthentication no\nKbdInteractiveAuthentication no\nUsePAM no\n"
        << "StrictModes no\nPidFile none\n";
    cfg.close();
    if (!cfg.good()) return "sshd_config";
    const std::string log = dir_ + "/sshd.log";
    pid_ = testing::SpawnQuiet({"sh", "-c",
                                "exec " + there.InNamespace() + "/usr/sbin/sshd -D -e -f " + dir_ +
                                    "/sshd_config 2>" + log});
    if (pid_ <= 0) return "spawn sshd";
    if (!StockThere::WaitFor([&] { return Sh("grep -q 'Server listening' " + log) == 0; })) {
      return "sshd did not start: " + Output("cat " + log);
    }
    return "";
  }

  // The ssh command line that runs `remote` as root on the there through `proxy`.
  std::string Ssh(const std::string& proxy, const std::string& remote) const {
    return "ssh -F /dev/null -i " + dir_ + "/client_key -o IdentitiesOnly=yes -o BatchMode=yes" +
           " -o StrictHostKeyChecking=yes -o HostKeyAlias=cobblethere -o UserKnownHostsFile=" +
           dir_ + "/known_hosts -o GlobalKnownHostsFile=/dev/null -o ProxyCommand='" + proxy +
           "' root@there '" + remote + "'";
  }
  const std::string& dir() const { return dir_; }
  std::string Log() const { return Output("cat " + dir_ + "/sshd.log"); }

 private:
  std::string dir_;
  pid_t pid_ = -1;
};

// The there restarts with the same key and port and so forgets the session; ours still looks
// usable. A stream opened after the there has been quiet for the keepalive timeout handshakes
// first, so it connects within a limit shorter than the keepalive and rekey timeouts after which
// WireGuard's own timers would start a new handshake.
TEST_F(InteropMoreTest, StreamAfterTheThereRestartedOnTheSamePortConnects) {
  wg::TimerConfig timers;
  timers.keepalive_timeout = 2 * kSecond;  // rekey_timeout stays 5 s
  auto client = MakeClient(timers);
  ASSERT_TRUE(client);
  auto echo_once = [](Conn& conn, const std::string& text) {
    if (!conn.Write(text.data(), text.size()).ok()) return std::string("write failed");
    std::string got(text.size(), '\0');
    size_t have = 0;
    while (have < got.size()) {
      Result<size_t> n = conn.Read(got.data() + have, got.size() - have);
      if (!n.ok() || *n == 0) return std::string("read failed");
      have += *n;
    }
    return got;
  };
  {
    ConnPtr conn = MustDial(*client, kEchoPort);
    ASSERT_TRUE(conn);
    EXPECT_EQ(echo_once(*conn, "before"), "before");
    conn->Close().Ignore();
  }
  ASSERT_EQ(there_->Restart(), "");
  // What is tested is the reaction to a quiet peer, so the quiet time has to pass.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));

  auto [ctx, cancel] = WithTimeout(Context::Background(), 5 * kSecond);
  Result<ConnPtr> conn = client->Dial(ctx, kEchoPort);
  cancel();
  ASSERT_TRUE(conn.ok()) << conn.err().Text();
  (*conn)->SetDeadline(MonoTime::clock::now() + 20 * kSecond).Ignore();
  EXPECT_EQ(echo_once(**conn, "after the restart"), "after the restart");
  (*conn)->Close().Ignore();
}

// The there restarts with the same key and port right after a stream, well within the keepalive
// timeout, so the tunnel has no reason to doubt the session it holds. The next stream's
// connection attempt goes unanswered, and that brings the handshake: the stream connects within
// the 10 s a dial is given to reach a there, where waiting for WireGuard's own timers (a new
// handshake 15 s after unanswered data) would not.
TEST_F(InteropMoreTest, StreamRightAfterTheThereRestartedOnTheSamePortConnects) {
  auto client = MakeClient();  // the protocol's timers
  ASSERT_TRUE(client);
  {
    ConnPtr conn = MustDial(*client, kEchoPort);
    ASSERT_TRUE(conn);
    EXPECT_EQ(testing::EchoRoundTrip(*conn, 1024, 5, testing::kStreamLimit), "");
    conn->Close().Ignore();
  }
  ASSERT_EQ(there_->Restart(), "");

  auto [ctx, cancel] = WithTimeout(Context::Background(), 10 * kSecond);
  Result<ConnPtr> conn = client->Dial(ctx, kEchoPort);
  cancel();
  ASSERT_TRUE(conn.ok()) << conn.err().Text();
  (*conn)->SetDeadline(MonoTime::clock::now() + 20 * kSecond).Ignore();
  EXPECT_EQ(testing::EchoRoundTrip(**conn, 1024, 6), "");
  (*conn)->Close().Ignore();
}

TEST_F(InteropMoreTest, OpenSshThroughTheDialToolRunsACommandOnTheThere) {
  for (const char* tool : {"ssh", "ssh-keygen", "/usr/sbin/sshd"}) {
    if (Sh(std::string("command -v ") + tool)) GTEST_SKIP() << tool << " is not installed";
  }
  Sshd sshd;
  ASSERT_EQ(sshd.Start(*there_), "");
  // A file sent as the command's input and hashed on the far side.
  const size_t bytes = (size_t{8} << 20) / kScale;
  const std::string input = sshd.dir() + "/input";
  ASSERT_EQ(Sh("(head -c " + std::to_string(bytes) + " /dev/urandom > " + input + ")"), 0);
  const std::string local_sum = Output("sha256sum < " + input);
  ASSERT_EQ(local_sum.size(), 68u);  // 64 hex digits, "  -", newline
  const testing::DialToolArgs args(Address(), tunneladdr::FormatPrivateKey(device_key_));
  const std::string proxy = std::string(COBBLE_TUNNEL_DIAL) + args.text() + " 22";
  Ran r = RunShell(sshd.Ssh(proxy, "ip -o addr show; sha256sum") + " < " + input + " 2>&1");
  EXPECT_EQ(r.status, 0) << r.out << "\nsshd: " << sshd.Log();
  // Only the namespace has the WireGuard interface with the there's address on it.
  EXPECT_NE(r.out.find(there_->ifname() + "    inet6 " + there_->there_ip() + "/128"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(Output("ip -o addr show").find(there_->there_ip()), std::string::npos);
  EXPECT_NE(r.out.find(local_sum), std::string::npos) << r.out;
  if (!HasFailure()) {
    std::printf("ssh ran `ip -o addr show; sha256sum` in the there's namespace over %zu KiB\n",
                bytes >> 10);
  }
}

}  // namespace
}  // namespace cobble::peertunnel
