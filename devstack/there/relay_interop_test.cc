// The relayed path end to end: the devstack there program registered at a devstack relay (in
// this process), and a device tunnel made the way a session makes it (session::PeerTunnelWith,
// trusting the relay's CA) from the tunnel address the there publishes. One run has no direct
// endpoint at all; the other starts direct inside a network namespace of its own and loses its
// UDP path to an nftables rule in the middle of a transfer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/conn.h"
#include "base/context.h"
#include "base/json.h"
#include "cli-sdk/here/platform/path.h"
#include "cli-sdk/here/session/peer_tunnel.h"
#include "cli-sdk/internal/relaycert/admit.h"
#include "devstack/connectserver/testcerts.h"
#include "devstack/registry/ca.h"
#include "devstack/registry/config.h"
#include "devstack/relay/relay.h"
#include "devstack/there/registration.h"
#include "devstack/there/there_child.h"
#include "platform-components/connect/connect.h"
#include "platform-components/peertunnel/interop_netns.h"
#include "platform-components/peertunnel/test_there.h"
#include "platform-components/tunneladdr/address.h"
#include "platform-components/tunneladdr/nodekey.h"
#include "tests/support/temp_dir.h"

namespace cobble::devstack {
namespace {

using peertunnel::testing::MustNewKey;
using peertunnel::testing::MustPublic;
using peertunnel::testing::Sh;
using testing::ThereChild;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Bytes each way: 64 MiB, a sixteenth of it under sanitizers (which slow every byte).
constexpr size_t kVolume = kSanitized ? size_t{4} << 20 : size_t{64} << 20;
constexpr Duration kDeadline = 240 * kSecond;

// EchoRoundTrip of `bytes` that calls `halfway` (on the writing thread) once half is written.
std::string EchoWithMidpoint(Conn& c, size_t bytes, const std::function<void()>& halfway) {
  bool called = false;
  return peertunnel::testing::EchoPattern(c, 3, [&](size_t sent) {
    if (!called && sent >= bytes / 2) {
      called = true;
      halfway();
    }
    return bytes - sent;
  });
}

// Empty when this test may make a network namespace with nftables rules, else why not.
std::string NetnsSkipReason() {
  if (geteuid() != 0) return "needs root to make a network namespace";
  for (const char* tool : {"ip", "nft"}) {
    if (Sh(std::string("command -v ") + tool)) return std::string(tool) + " is not installed";
  }
  const std::string probe = peertunnel::testing::kNsPrefix + std::to_string(getpid()) + "probe";
  if (Sh("ip netns add " + probe)) return "ip netns does not work here";
  Sh("ip netns del " + probe);
  return "";
}

// A network namespace of the test's own, named after this process (like the stock there's
// namespace) with `tag`, joined to this one by a veth pair on the /30 10.`octet`.<pid>.0: ".1"
// on this side, ".2" inside. The destructor kills what runs inside and removes both.
struct VethNamespace {
  VethNamespace(const std::string& tag, const std::string& veth_prefix, int octet)
      : ns(peertunnel::testing::kNsPrefix + std::to_string(getpid()) + tag),
        veth(veth_prefix + std::to_string(getpid() % 100000)),
        net("10." + std::to_string(octet) + "." + std::to_string(getpid() % 250) + "."),
        in("ip netns exec " + ns + " ") {}
  ~VethNamespace() {
    Sh("ip netns pids " + ns + " | xargs -r kill -9");
    Sh("ip netns del " + ns);
    Sh("ip link del " + veth + "a");
  }

  // Makes the namespace and the pair, up with their addresses; the failed command, or empty.
  std::string Make() const {
    const std::vector<std::string> steps = {
        "ip netns add " + ns,
        "ip link add " + veth + "a type veth peer name " + veth + "b",
        "ip link set " + veth + "b netns " + ns,
        "ip addr add " + net + "1/30 dev " + veth + "a",
        "ip link set " + veth + "a up",
        in + "ip addr add " + net + "2/30 dev " + veth + "b",
        in + "ip link set " + veth + "b up",
        in + "ip link set lo up",
    };
    for (const std::string& step : steps) {
      if (Sh(step) != 0) return step;
    }
    return "";
  }

  const std::string ns, veth, net;
  const std::string in;  // the prefix that runs a command inside
};

// nftables commands that add the table `table`, dropping `proto` (udp, tcp) to and from `port`.
std::string DropPortRules(const std::string& table, const std::string& proto, int port) {
  const std::string t = "inet " + table, p = std::to_string(port);
  return "add table " + t + "; " +                                              //
         "add chain " + t + " in { type filter hook input priority 0; }; " +    //
         "add chain " + t + " out { type filter hook output priority 0; }; " +  //
         "add rule " + t + " in " + proto + " dport " + p + " drop; " +         //
         "add rule " + t + " out " + proto + " sport " + p + " drop";
}

// A registry state directory with its CA, a relay TLS certificate for `relay_host`, a devstack
// relay that knows the there's key, and a device admitted at the relay.
class RelayPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testcerts::MakeTempDir("devthere-relay-").value();
    Result<std::unique_ptr<CA>> ca = CA::LoadOrCreate(dir_, Time::Now());
    ASSERT_TRUE(ca.ok()) << ca.err().Text();
    registry_ca_ = std::move(*ca);
    there_key_ = MustNewKey();
    device_key_ = MustNewKey();
  }

  void TearDown() override {
    if (tunnel_) tunnel_->Close().Ignore();
    if (relay_) relay_->Stop();
    testcerts::RemoveAll(dir_);
  }

  // Starts the relay on `host` (inside the namespace `ns` when given) and admits the device.
  void StartRelay(const std::string& host, const std::string& ns = "") {
    StartRelayAt(host, ns, &relay_);
    relay_host_ = host;
    AdmitDevice(host, *relay_);
  }

  // Starts a relay on `host` (inside `ns` when given) into `*out`, with a TLS certificate from
  // the one authority every relay of the test shares.
  void StartRelayAt(const std::string& host, const std::string& ns,
                    std::unique_ptr<devrelay::Relay>* out) {
    if (!tls_) {
      Result<testcerts::Authority> tls = testcerts::Authority::New();
      ASSERT_TRUE(tls.ok()) << tls.err().Text();
      tls_ = std::make_unique<testcerts::Authority>(std::move(*tls));
      relay_ca_file_ = testcerts::WriteFile(dir_, "relay-ca.pem", tls_->cert_pem()).value();
    }
    Result<testcerts::Issued> leaf = tls_->IssueServer({"localhost"}, {host});
    ASSERT_TRUE(leaf.ok()) << leaf.err().Text();
    devrelay::Config cfg;
    cfg.cert_file = testcerts::WriteFile(dir_, "relay-" + host + ".pem", leaf->cert_pem).value();
    cfg.key_file =
        testcerts::WriteFile(dir_, "relay-key-" + host + ".pem", leaf->key_pem).value();
    cfg.registry_ca_file = platform::JoinPath({dir_, std::string(kCACertFile)});
    cfg.host = host;
    cfg.there_keys = {MustPublic(there_key_)};
    // The listener belongs to the namespace of the thread that opens it; accepted connections
    // stay in there.
    std::string err;
    std::thread([&] {
      if (!ns.empty()) {
        int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        bool joined = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
        if (fd >= 0) close(fd);
        if (!joined) {
          err = "setns " + ns;
          return;
        }
      }
      Result<std::unique_ptr<devrelay::Relay>> r = devrelay::Relay::Start(cfg);
      if (r.ok()) {
        *out = std::move(*r);
      } else {
        err = r.err().Text();
      }
    }).join();
    ASSERT_EQ(err, "");
  }

  // The device presents a relay certificate from the registry's CA, as a session does.
  void AdmitDevice(const std::string& host, const devrelay::Relay& relay) {
    Result<IssuedCert> cert = registry_ca_->IssueRelayCert(
        "dev-1", "org-1", tunneladdr::FormatPublicKey(MustPublic(device_key_)), "", Time::Now(),
        kHour);
    ASSERT_TRUE(cert.ok()) << cert.err().Text();
    relaycert::Admitter admit = relaycert::ConnectAdmitter(
        std::make_shared<connect::HTTPClient>(connect::HTTPConfig{.ca_file = relay_ca_file_}));
    relaycert::Relay r;
    r.Host = host;
    r.Port = relay.port();
    cobbleward::relay::v1::AdmitRequest req;
    req.set_cert_pem(cert->pem);
    auto [ctx, cancel] = WithTimeout(Context::Background(), 10 * kSecond);
    auto resp = admit(ctx, r, req);
    cancel();
    ASSERT_TRUE(resp.ok()) << resp.err().Text();
    ASSERT_TRUE(resp->admitted()) << resp->reason();
  }

  // Starts the there on `host`, registered at the relay, and waits until the relay has it.
  void StartThere(const std::string& host, bool no_direct,
                  const std::vector<std::string>& prefix = {},
                  const std::vector<std::string>& more_relays = {}) {
    std::vector<std::string> args = {"--name",
                                     "box",
                                     "--listen",
                                     host + ":0",
                                     "--registry-state",
                                     dir_,
                                     "--key",
                                     tunneladdr::FormatPrivateKey(there_key_),
                                     "--relay",
                                     relay_host_ + ":" + std::to_string(relay_->port()),
                                     "--relay-ca",
                                     relay_ca_file_,
                                     "--relay-region",
                                     "3"};
    for (const std::string& r : more_relays) {
      args.push_back("--relay");
      args.push_back(r);
    }
    if (no_direct) args.push_back("--no-direct");
    ASSERT_EQ(there_.Start(args, prefix), "");
    auto [ctx, cancel] = WithTimeout(Context::Background(), 30 * kSecond);
    ASSERT_TRUE(relay_->WaitRegistered(ctx, MustPublic(there_key_)))
        << "the there did not register at the relay";
    cancel();
  }

  // The tunnel address the there published in its state file, and a device tunnel to it made
  // with the relay's CA trusted and `timers`.
  void MakeTunnel(const wg::TimerConfig& timers = {}) {
    Result<std::string> text = platform::ReadFile(platform::JoinPath({dir_, "there-box.json"}));
    ASSERT_TRUE(text.ok()) << text.err().Text();
    ThereState st;
    ASSERT_TRUE(json::Unmarshal(*text, st).ok()) << *text;
    session::Endpoint ep;
    ep.Address = secret::Value(st.tunnel_address);
    ep.ThereNodeKey = tunneladdr::FormatPublicKey(MustPublic(there_key_));
    Result<session::TunnelPtr> t =
        session::PeerTunnelWith(ep, secret::Value(tunneladdr::FormatPrivateKey(device_key_)),
                                {.RelayCAFile = relay_ca_file_, .Timers = timers});
    ASSERT_TRUE(t.ok()) << t.err().Text();
    tunnel_ = *t;
  }

  std::string Probe(const Context& ctx) {
    auto* prober = dynamic_cast<session::PathProber*>(tunnel_.get());
    if (prober == nullptr) return "no prober";
    Result<session::PathProbe> p = prober->ProbePath(ctx);
    return p.ok() ? p->Path : p.err().Text();
  }

  Result<RegistryConfig> Registry() {
    return LoadConfig(platform::JoinPath({dir_, std::string(kConfigFile)}));
  }

  std::string dir_;
  std::unique_ptr<CA> registry_ca_;
  tunneladdr::Key there_key_{}, device_key_{};
  std::string relay_ca_file_, relay_host_;
  std::unique_ptr<testcerts::Authority> tls_;
  std::unique_ptr<devrelay::Relay> relay_;
  ThereChild there_;
  session::TunnelPtr tunnel_;
};

TEST_F(RelayPathTest, RelayOnlyThereCarriesBulkBothWaysAndProbesRelayed) {
  StartRelay("127.0.0.1");
  StartThere("127.0.0.1", /*no_direct=*/true);
  Result<RegistryConfig> reg = Registry();
  ASSERT_TRUE(reg.ok()) << reg.err().Text();
  ASSERT_EQ(reg->theres.size(), 1u);
  const ThereEntry& e = reg->theres[0];
  EXPECT_TRUE(e.endpoints.empty()) << "a relay-only there registers no direct endpoint";
  ASSERT_EQ(e.relays.size(), 1u);
  EXPECT_EQ(e.relays[0].host, "127.0.0.1");
  EXPECT_EQ(e.relays[0].port, relay_->port());
  EXPECT_EQ(e.relays[0].region, 3);
  EXPECT_FALSE(e.relays[0].insecure);
  EXPECT_EQ(e.relay_region, 3);

  MakeTunnel();
  auto [ctx, cancel] = WithTimeout(Context::Background(), kDeadline);
  Result<ConnPtr> conn = tunnel_->DialTCPPort(ctx, 7);
  ASSERT_TRUE(conn.ok()) << conn.err().Text();
  // A stalled path fails the transfer instead of hanging it.
  ASSERT_TRUE((*conn)->SetDeadline(std::chrono::steady_clock::now() + kDeadline).ok());
  std::printf("relay-only echo: %zu MiB each way\n", kVolume >> 20);
  EXPECT_EQ(peertunnel::testing::EchoRoundTrip(**conn, kVolume, 21), "");
  (*conn)->Close().Ignore();
  EXPECT_EQ(Probe(ctx), session::kPathRelayed);
  EXPECT_GT(relay_->stats().forwarded, kVolume / 1420) << "the bytes went through the relay";
}

TEST_F(RelayPathTest, BlockedDirectPathMidTransferMovesToTheRelay) {
  if (std::string why = NetnsSkipReason(); !why.empty()) GTEST_SKIP() << why;
  peertunnel::testing::RemoveStaleNamespaces();
  // 10.236/16: the other namespace tests use 10.231, 10.233, 10.234, 10.235 and 10.238.
  VethNamespace netns("relay", "cpr", 236);
  ASSERT_EQ(netns.Make(), "");

  // The relay and the there both live behind the veth; only the there's UDP gets blocked.
  StartRelay(netns.net + "2", netns.ns);
  StartThere(netns.net + "2", /*no_direct=*/false, {"ip", "netns", "exec", netns.ns});
  // Short WireGuard timers so that the lost path is noticed within seconds.
  wg::TimerConfig timers;
  timers.rekey_timeout = kSecond;
  timers.keepalive_timeout = kSecond;
  timers.rekey_jitter = 100 * kMillisecond;
  MakeTunnel(timers);
  auto [ctx, cancel] = WithTimeout(Context::Background(), kDeadline);
  Result<ConnPtr> conn = tunnel_->DialTCPPort(ctx, 7);
  ASSERT_TRUE(conn.ok()) << conn.err().Text();
  // A stalled path fails the transfer instead of hanging it.
  ASSERT_TRUE((*conn)->SetDeadline(std::chrono::steady_clock::now() + kDeadline).ok());
  EXPECT_EQ(Probe(ctx), session::kPathDirect);

  const std::string rules = DropPortRules("cobbleblock", "udp", there_.port());
  int block_rc = -1;
  const size_t forwarded_before = relay_->stats().forwarded;
  std::printf("direct, then relayed echo: %zu MiB each way\n", kVolume >> 20);
  EXPECT_EQ(
      EchoWithMidpoint(**conn, kVolume, [&] { block_rc = Sh(netns.in + "nft '" + rules + "'"); }),
      "");
  EXPECT_EQ(block_rc, 0) << "the nftables rule that blocks the there's UDP port";
  (*conn)->Close().Ignore();
  EXPECT_EQ(Probe(ctx), session::kPathRelayed);
  EXPECT_GT(relay_->stats().forwarded, forwarded_before) << "the rest went through the relay";
}

// The there and the device are registered at the first of two relays when that relay's TCP
// goes silent (an nftables rule drops it both ways) in the middle of a transfer. Both ends see
// their pings to it go unanswered, move to the second relay, and the stream resumes there.
TEST_F(RelayPathTest, BlackholedRelayMidTransferResumesThroughTheOtherRelay) {
  if (std::string why = NetnsSkipReason(); !why.empty()) GTEST_SKIP() << why;
  peertunnel::testing::RemoveStaleNamespaces();
  // 10.237/16: the other namespace tests use 10.231, 10.233 to 10.236 and 10.238.
  VethNamespace netns("hole", "cph", 237);
  ASSERT_EQ(netns.Make(), "");
  std::unique_ptr<devrelay::Relay> second;  // stopped before the namespace goes

  // The first relay behind the veth, the second on loopback; the there on loopback names both.
  StartRelay(netns.net + "2", netns.ns);
  StartRelayAt("127.0.0.1", "", &second);
  ASSERT_NE(second, nullptr);
  AdmitDevice("127.0.0.1", *second);
  StartThere("127.0.0.1", /*no_direct=*/true, {},
             {"127.0.0.1:" + std::to_string(second->port())});
  MakeTunnel();
  auto [ctx, cancel] = WithTimeout(Context::Background(), kDeadline);
  Result<ConnPtr> conn = tunnel_->DialTCPPort(ctx, 7);
  ASSERT_TRUE(conn.ok()) << conn.err().Text();
  // Without a move to the second relay the stream would stall for minutes: a generous limit
  // that only a broken reconnection reaches.
  ASSERT_TRUE((*conn)->SetDeadline(std::chrono::steady_clock::now() + 120 * kSecond).ok());

  const std::string rules = DropPortRules("cobblehole", "tcp", relay_->port());
  int block_rc = -1;
  const size_t volume = kVolume / 4;
  std::printf("relayed echo across a relay blackhole: %zu MiB each way\n", volume >> 20);
  EXPECT_EQ(
      EchoWithMidpoint(**conn, volume, [&] { block_rc = Sh(netns.in + "nft '" + rules + "'"); }),
      "");
  EXPECT_EQ(block_rc, 0) << "the nftables rule that blackholes the first relay";
  (*conn)->Close().Ignore();
  EXPECT_GT(second->stats().forwarded, 0u) << "the rest went through the second relay";
  EXPECT_EQ(Probe(ctx), session::kPathRelayed);
}

TEST(ThereRelayRegistrationTest, EntryAndAddressNameTheRelays) {
  testsupport::TempDir tmp("devthere-reg-");
  const std::string dir = tmp.path();
  const std::string path = platform::JoinPath({dir, std::string(kConfigFile)});
  RegistryConfig seed;
  seed.theres.push_back(ThereEntry{.name = "box",
                                   .node_key = "nodekey:stale",
                                   .endpoints = {"127.0.0.1:1"},
                                   .relays = {RelayEntry{.host = "old.example", .region = 9}},
                                   .relay_region = 9});
  ASSERT_TRUE(SaveConfig(path, seed).ok());
  const tunneladdr::Key key = MustPublic(MustNewKey());
  peertunnel::RelayTarget r{.host = "127.0.0.1", .port = 8443, .region = 2};

  struct Case {
    const char* name;
    std::vector<peertunnel::RelayTarget> relays;
    std::string want_host;
    int want_region;
  };
  const Case cases[] = {
      {"named relays replace the stored ones", {r}, "127.0.0.1", 2},
      {"no relays keep the stored ones", {}, "127.0.0.1", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ThereEntry e{.name = "box", .node_key = tunneladdr::FormatPublicKey(key)};
    e.relays = RelayEntries(c.relays);
    e.relay_region = c.relays.empty() ? 0 : c.relays[0].region;
    ASSERT_TRUE(RegisterThere(dir, e).ok());
    Result<RegistryConfig> got = LoadConfig(path);
    ASSERT_TRUE(got.ok()) << got.err().Text();
    ASSERT_EQ(got->theres.size(), 1u);
    const ThereEntry& t = got->theres[0];
    EXPECT_TRUE(t.endpoints.empty()) << "an entry without endpoints has no direct path";
    ASSERT_EQ(t.relays.size(), 1u);
    EXPECT_EQ(t.relays[0].host, c.want_host);
    EXPECT_EQ(t.relays[0].port, 8443);
    EXPECT_FALSE(t.relays[0].insecure);
    EXPECT_EQ(t.relay_region, c.want_region);
  }

  Result<tunneladdr::Address> a = tunneladdr::Parse(TunnelAddress(key, {}, {r, r}));
  ASSERT_TRUE(a.ok()) << a.err().Text();
  EXPECT_EQ(a->server_key, key);
  EXPECT_TRUE(a->endpoints.empty());
  ASSERT_EQ(a->regions.size(), 1u) << "nodes of one region share it";
  EXPECT_EQ(a->regions[0].id, 2);
  ASSERT_EQ(a->regions[0].nodes.size(), 2u);
  EXPECT_EQ(a->regions[0].nodes[0].host, "127.0.0.1");
  EXPECT_EQ(a->regions[0].nodes[0].relay_port, 8443);
  EXPECT_FALSE(a->regions[0].nodes[0].insecure_for_tests);
}

TEST(ThereRelayOptionsTest, BadRelayOptionsAreRefused) {
  struct Case {
    const char* name;
    const char* args;
    const char* message;
  };
  const Case cases[] = {
      {"no direct path and no relay", "--no-direct", "--no-direct needs --relay"},
      {"relay without a port", "--relay 127.0.0.1", "bad --relay \"127.0.0.1\": want host:port"},
      {"relay port out of range", "--relay 127.0.0.1:70000", "bad --relay \"70000\""},
      {"region zero", "--relay 127.0.0.1:1 --relay-region 0", "bad --relay-region \"0\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string cmd =
        std::string(COBBLE_DEVSTACK_THERE) + " --name box --no-admission " + c.args + " 2>&1";
    std::string out;
    FILE* f = popen(cmd.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char buf[512];
    while (fgets(buf, sizeof buf, f)) out += buf;
    const int status = pclose(f);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << out;
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace cobble::devstack
