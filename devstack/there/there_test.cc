// The devstack there program, run as a child process so that it and the devices under test
// have separate lwIP stacks and every byte between them crosses a real WireGuard tunnel on
// loopback.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/conn.h"
#include "base/context.h"
#include "base/json.h"
#include "cli-sdk/here/platform/path.h"
#include "cli-sdk/internal/relaycert/testing/certs.h"
#include "cobbleward/there/v1/admit.pb.h"
#include "contracts/cobbleward/procedures.h"
#include "devstack/registry/ca.h"
#include "devstack/registry/config.h"
#include "devstack/there/admission.h"
#include "devstack/there/registration.h"
#include "devstack/there/there_child.h"
#include "platform-components/connect/connect.h"
#include "platform-components/peertunnel/client.h"
#include "platform-components/peertunnel/test_there.h"
#include "platform-components/tunneladdr/address.h"
#include "platform-components/tunneladdr/nodekey.h"
#include "tests/support/temp_dir.h"

namespace cobble::devstack {
namespace {

namespace pb = ::cobbleward::there::v1;
using peertunnel::testing::EchoRoundTrip;
using peertunnel::testing::MustNewKey;
using peertunnel::testing::MustPublic;
using testing::ThereChild;

// Upper bound for steps that should succeed. The dial that is meant to time out uses a much
// shorter limit of its own.
constexpr Duration kDeadline = 60 * kSecond;

// The tunnel address the registry builds from a there's entry.
std::string AddressFromEntry(const ThereEntry& e) {
  tunneladdr::Address a;
  // Uses only the key and endpoints of the entry, so a tunnel made from this address works only if
  // the there wrote both correctly.
  a.server_key = *tunneladdr::ParsePublicKey(e.node_key);
  for (const std::string& ep : e.endpoints)
    a.endpoints.push_back(*tunneladdr::UDPEndpoint::Parse(ep));
  return tunneladdr::Encode(a);
}

std::shared_ptr<peertunnel::Client> MustClient(const std::string& address,
                                               const tunneladdr::Key& key) {
  peertunnel::Config cfg;
  cfg.address = address;
  cfg.node_key = key;
  Result<std::shared_ptr<peertunnel::Client>> c = peertunnel::Client::Make(std::move(cfg));
  // Aborts instead of asserting because gtest's ASSERT macros can be used only in functions that
  // return void.
  if (!c.ok()) abort();
  return *c;
}

// A local TCP service that greets each connection and then echoes it.
class GreetingServer {
 public:
  static constexpr std::string_view kGreeting = "local-service\n";
  GreetingServer() {
    // Port 0 makes the system pick a free port, so tests can run side by side; addr() reports the
    // one chosen.
    listener_ = ListenTCP("127.0.0.1", 0).value();
    thread_ = std::thread([this] {
      for (;;) {
        Result<ConnPtr> c = listener_->Accept();
        if (!c.ok()) return;
        // Counted before the handler thread starts, so a client that has read the greeting is
        // already included in accepted(). The counter is atomic because the test reads it from
        // another thread.
        ++accepted_;
        // The detached thread holds its own reference to the connection and touches no member of
        // the server, so it may outlive the server object.
        std::thread([c = *c] {
          if (!c->Write(kGreeting.data(), kGreeting.size()).ok()) return;
          (void)Copy(*c, *c);
          // Copy comes back once the client has ended its side or the stream failed; the end is
          // then passed on, so a client reading until the end of stream is released.
          c->CloseWrite().Ignore();
          c->Close().Ignore();
        }).detach();
      }
    });
  }
  ~GreetingServer() {
    // The close makes the blocked Accept fail, which ends the loop. Joining first would wait
    // forever.
    listener_->Close().Ignore();
    thread_.join();
  }
  std::string addr() const { return listener_->Addr(); }
  int accepted() const { return accepted_.load(); }

 private:
  std::unique_ptr<Listener> listener_;
  std::thread thread_;
  std::atomic<int> accepted_{0};
};

// One there registered with a registry state directory that holds the registry's CA and an
// earlier entry of the same name, and one device with a tunnel to it.
class ThereTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    // The CA and the seeded configuration must be in the directory before the child starts, since
    // the child is pointed at that directory and works on what it finds there.
    Result<std::unique_ptr<CA>> ca = CA::LoadOrCreate(dir_, Time::Now());
    ASSERT_TRUE(ca.ok()) << ca.err().Text();
    ca_ = std::move(*ca);
    RegistryConfig seed;
    seed.devices.push_back(DeviceEntry{.device_id = "d1", .org_id = "o1"});
    // Mixes values the there has to replace or clear (node key, address, preshared key) with
    // values it has to leave alone (id, organisation, SSH host key), so that one start shows both
    // behaviours.
    seed.theres.push_back(ThereEntry{.name = "box",
                                     .id = "t1",
                                     .org_id = "o1",
                                     .node_key = "nodekey:stale",
                                     .address = "tcstale",
                                     .preshared_key = std::string(64, 'a'),
                                     .ssh_host_key = "ssh-ed25519 AAAA"});
    ASSERT_TRUE(SaveConfig(Path(std::string(kConfigFile)), seed).ok());
    ASSERT_EQ(there_.Start({"--name", "box", "--listen", "127.0.0.1:0", "--registry-state", dir_,
                            "--forward", "22=" + local_.addr()}),
              "");
    // Loaded again only after Start has seen the ready line; the tests count on the entry having
    // been written by then.
    Result<RegistryConfig> cfg = LoadConfig(Path(std::string(kConfigFile)));
    ASSERT_TRUE(cfg.ok()) << cfg.err().Text();
    registry_ = *cfg;
    ASSERT_EQ(registry_.theres.size(), 1u);
    device_key_ = MustNewKey();
    // The device gets its address from the registry entry and not from the child's own output, so
    // every test that uses the tunnel also checks what was registered.
    device_ = MustClient(AddressFromEntry(registry_.theres[0]), device_key_);
  }
  void TearDown() override {
    // TearDown runs even when an assertion in SetUp failed, and `device_` may then still be null.
    if (device_) device_->Close().Ignore();
  }

  std::string Path(const std::string& name) const { return platform::JoinPath({dir_, name}); }
  std::string DeviceNodeKey() const { return tunneladdr::FormatPublicKey(MustPublic(device_key_)); }

  // Admit over the tunnel, one dialled connection per call as the device's admission does.
  Result<pb::AdmitResponse> Admit(const std::string& cert_pem) {
    // The dial hook keeps its own reference, so the tunnel client lives as long as the HTTP client
    // that may call it.
    std::shared_ptr<peertunnel::Client> tunnel = device_;
    auto http = std::make_shared<connect::HTTPClient>(connect::HTTPConfig{
        .dial = [tunnel](const Context& ctx) { return tunnel->Dial(ctx, kAdmissionPort); }});
    // The dial hook decides where the connection goes and takes no host name, so the reserved
    // .invalid name in the URL is never looked up.
    connect::Client client(http, "http://there.invalid:7446",
                           std::string(contracts::kThereServiceAdmit), connect::Codec::kJSON);
    pb::AdmitRequest req;
    req.set_cert_pem(cert_pem);
    pb::AdmitResponse resp;
    auto [ctx, cancel] = WithTimeout(Context::Background(), kDeadline);
    Error err = client.CallUnary(ctx, req, &resp);
    cancel();
    // An error here means that the call itself failed. A refusal comes back as a response with
    // admitted() false, and the tests keep the two apart.
    if (!err.ok()) return err;
    return resp;
  }

  testsupport::TempDir tmp_{"devthere-"};  // removed after the there has stopped
  std::string dir_;
  std::unique_ptr<CA> ca_;
  // Members are destroyed in reverse order, so the child has been stopped and reaped before the
  // service it forwards to goes away.
  GreetingServer local_;
  ThereChild there_;
  RegistryConfig registry_;
  tunneladdr::Key device_key_{};
  std::shared_ptr<peertunnel::Client> device_;
};

TEST_F(ThereTest, RegistersItselfAndWritesItsState) {
  const ThereEntry& e = registry_.theres[0];
  EXPECT_EQ(e.node_key, there_.node_key());
  // SetUp asked for port 0, so the entry has to carry the port that was really bound, the same one
  // the child printed on its ready line.
  EXPECT_EQ(e.endpoints, std::vector<std::string>{"127.0.0.1:" + std::to_string(there_.port())});
  // The forward on port 22 is listed as "ssh"; the echo and sink services, left at their default
  // ports, are listed by number.
  EXPECT_EQ(e.services, (std::vector<std::string>{"ssh", "tcp:7", "tcp:9"}));
  // What the there cannot answer is gone; what it does not own is kept.
  EXPECT_EQ(e.address, "");
  EXPECT_EQ(e.preshared_key, "");
  EXPECT_EQ(e.id, "t1");
  EXPECT_EQ(e.org_id, "o1");
  EXPECT_EQ(e.ssh_host_key, "ssh-ed25519 AAAA");
  // Writing the there's entry must keep the rest of the file, so the seeded device has to come
  // through.
  ASSERT_EQ(registry_.devices.size(), 1u);
  EXPECT_EQ(registry_.devices[0].device_id, "d1");

  // The file name carries the name passed with --name, here "box".
  Result<std::string> text = platform::ReadFile(Path("there-box.json"));
  ASSERT_TRUE(text.ok()) << text.err().Text();
  ThereState st;
  ASSERT_TRUE(json::Unmarshal(*text, st).ok()) << *text;
  EXPECT_EQ(st.name, "box");
  EXPECT_EQ(st.node_key, there_.node_key());
  EXPECT_EQ(st.udp_port, there_.port());
  // The address the there recorded for itself must equal the one derived from its registry entry,
  // or a device would get a different tunnel depending on where it looked.
  EXPECT_EQ(st.tunnel_address, AddressFromEntry(e));
  // The tunnel IP follows from the node key alone, so it can be worked out here without asking the
  // there.
  EXPECT_EQ(st.tunnel_ip, tunneladdr::TunnelIPv6Text(*tunneladdr::ParsePublicKey(e.node_key)));
  EXPECT_TRUE(st.admission);
}

TEST_F(ThereTest, EchoMovesMebibytesBothWaysAndSinkDrains) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), kDeadline);
  Result<ConnPtr> echo = device_->Dial(ctx, 7);
  ASSERT_TRUE(echo.ok()) << echo.err().Text();
  EXPECT_EQ(EchoRoundTrip(**echo, 4 << 20, 17), "");

  Result<ConnPtr> sink = device_->Dial(ctx, 9);
  ASSERT_TRUE(sink.ok()) << sink.err().Text();
  std::vector<uint8_t> block(64 * 1024, 0x5a);
  // 32 blocks of 64 KiB make 2 MiB written without reading anything back; a sink that stopped
  // draining would sooner or later block these writes.
  for (int i = 0; i < 32; ++i) ASSERT_TRUE((*sink)->Write(block.data(), block.size()).ok());
  // The sink closes only after it has seen the end of the stream, so without this the read below
  // would wait.
  ASSERT_TRUE((*sink)->CloseWrite().ok());
  uint8_t b;
  Result<size_t> n = (*sink)->Read(&b, 1);  // the sink closes once it read everything
  ASSERT_TRUE(n.ok()) << n.err().Text();
  // Zero bytes with no error is an orderly end of stream; a reset would have failed the assertion
  // before.
  EXPECT_EQ(*n, 0u);
  cancel();
}

TEST_F(ThereTest, ForwardedPortReachesTheLocalService) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), kDeadline);
  Result<ConnPtr> c = device_->Dial(ctx, 22);
  ASSERT_TRUE(c.ok()) << c.err().Text();
  std::string greeting(GreetingServer::kGreeting.size(), '\0');
  // One Read may return fewer bytes than asked for, so the loop goes on until all 14 bytes of the
  // greeting are in.
  for (size_t got = 0; got < greeting.size();) {
    Result<size_t> n = (*c)->Read(greeting.data() + got, greeting.size() - got);
    ASSERT_TRUE(n.ok()) << n.err().Text();
    // A zero read has to stop the test, because `got` would no longer grow and the loop would
    // never end.
    ASSERT_GT(*n, 0u) << "the stream ended early";
    got += *n;
  }
  EXPECT_EQ(greeting, GreetingServer::kGreeting);
  // The greeting was consumed to its last byte, so the next byte on this stream is the first one
  // echoed.
  EXPECT_EQ(EchoRoundTrip(**c, 1 << 20, 3), "");
  // One tunnel stream must cause exactly one connection to the local service, with no extra or
  // repeated dial.
  EXPECT_EQ(local_.accepted(), 1);
  cancel();
}

TEST_F(ThereTest, AdmissionChecksCAValidityAndTheTunnelPeersKey) {
  Result<std::unique_ptr<CA>> other_ca = CA::Generate(Time::Now());
  ASSERT_TRUE(other_ca.ok()) << other_ca.err().Text();
  const Time now = Time::Now();
  const std::string mine = DeviceNodeKey();
  const std::string someone_else = tunneladdr::FormatPublicKey(MustPublic(MustNewKey()));
  struct Case {
    const char* name;
    const CA* ca;
    std::string node_key;
    Time issued;
    bool admitted;
    const char* reason;  // a part of the refusal reason
  };
  // Each refused row differs from the first in a single property: the key, the issue time or the
  // CA. The refusal can therefore be put down to that property. The expired row is issued three
  // hours ago for one hour, so it ended about two hours ago.
  const Case cases[] = {
      {"registry CA, caller's key", ca_.get(), mine, now, true, ""},
      {"another device's key", ca_.get(), someone_else, now, false, "names node key"},
      {"expired", ca_.get(), mine, now.Add(-3 * kHour), false, "certificate expired at"},
      {"another CA", other_ca->get(), mine, now, false, "does not chain to the registry CA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<IssuedCert> cert = c.ca->IssueRelayCert("d1", "o1", c.node_key, "", c.issued, kHour);
    ASSERT_TRUE(cert.ok()) << cert.err().Text();
    Result<pb::AdmitResponse> resp = Admit(cert->pem);
    // Refused certificates must also give a successful call; only the fields of the response tell
    // the cases apart.
    ASSERT_TRUE(resp.ok()) << resp.err().Text();
    EXPECT_EQ(resp->admitted(), c.admitted) << resp->reason();
    if (c.admitted) {
      // An admission lasts as long as the certificate: `until` is its expiry and not a period
      // counted from the call.
      EXPECT_EQ(resp->until().seconds(), cert->not_after.UnixSec());
      EXPECT_EQ(resp->reason(), "");
    } else {
      EXPECT_NE(resp->reason().find(c.reason), std::string::npos) << resp->reason();
    }
  }
  // A chain that carries its own root: only the registry's CA is trusted.
  Result<relaycert::certs::CA> rogue =
      relaycert::certs::CA::New("rogue", now.Add(-kHour), now.Add(kHour));
  ASSERT_TRUE(rogue.ok()) << rogue.err().Text();
  // Apart from its issuer this certificate is in order, with the caller's own key and a validity
  // that covers the present, so only the chain can be the ground for refusal.
  Result<std::string> rogue_cert =
      relaycert::certs::IssueRelayCert(*rogue, "d1", "o1", mine, now, now.Add(kHour));
  ASSERT_TRUE(rogue_cert.ok()) << rogue_cert.err().Text();
  Result<pb::AdmitResponse> refused = Admit(*rogue_cert);
  ASSERT_TRUE(refused.ok()) << refused.err().Text();
  EXPECT_FALSE(refused->admitted());
  EXPECT_NE(refused->reason().find("does not chain"), std::string::npos) << refused->reason();

  // Text that cannot be parsed must still be answered with a reason of its own and must not break
  // the call.
  Result<pb::AdmitResponse> garbage = Admit("not a certificate");
  ASSERT_TRUE(garbage.ok()) << garbage.err().Text();
  EXPECT_FALSE(garbage->admitted());
  EXPECT_NE(garbage->reason().find("not a relay certificate"), std::string::npos);
}

// A there whose registry has not made its CA yet refuses with a reason instead of failing the
// call; the CA is read at each admission.
TEST_F(ThereTest, AdmissionWithoutARegistryCARefusesWithAReason) {
  // Issued while the CA file is still in place and kept, so that the same certificate can be
  // presented twice.
  Result<IssuedCert> cert =
      ca_->IssueRelayCert("d1", "o1", DeviceNodeKey(), "", Time::Now(), kHour);
  ASSERT_TRUE(cert.ok()) << cert.err().Text();
  // Renaming hides the file from the running there without destroying it, so the identical CA can
  // be put back below.
  ASSERT_EQ(rename(Path("ca.pem").c_str(), Path("ca.pem.away").c_str()), 0);
  Result<pb::AdmitResponse> resp = Admit(cert->pem);
  ASSERT_TRUE(resp.ok()) << resp.err().Text();
  EXPECT_FALSE(resp->admitted());
  EXPECT_NE(resp->reason().find("registry CA"), std::string::npos) << resp->reason();
  ASSERT_EQ(rename(Path("ca.pem.away").c_str(), Path("ca.pem").c_str()), 0);
  // The same there now admits the same certificate without a restart, which shows that the earlier
  // failed read was not remembered.
  resp = Admit(cert->pem);
  ASSERT_TRUE(resp.ok()) << resp.err().Text();
  EXPECT_TRUE(resp->admitted()) << resp->reason();
}

TEST(ThereOptionsTest, NoAdmissionRefusesConnectionsOnTheAdmissionPort) {
  ThereChild there;
  // A key chosen in advance lets the test build the tunnel address itself, with no registry
  // directory involved.
  const tunneladdr::Key there_key = MustNewKey();
  ASSERT_EQ(there.Start({"--name", "plain", "--no-admission", "--key",
                         tunneladdr::FormatPrivateKey(there_key)}),
            "");
  EXPECT_EQ(there.node_key(), tunneladdr::FormatPublicKey(MustPublic(there_key)));
  auto device =
      MustClient(peertunnel::testing::AddressText(MustPublic(there_key),
                                                  {"127.0.0.1:" + std::to_string(there.port())}),
                 MustNewKey());
  auto [ctx, cancel] = WithTimeout(Context::Background(), kDeadline);
  Result<ConnPtr> echo = device->Dial(ctx, 7);  // the tunnel itself is up
  ASSERT_TRUE(echo.ok()) << echo.err().Text();
  Result<ConnPtr> admit = device->Dial(ctx, kAdmissionPort);
  ASSERT_FALSE(admit.ok());
  // ECONNREFUSED shows that the there answered and has no listener on the port. A broken tunnel
  // would look like a timeout instead.
  EXPECT_TRUE(IsErrno(admit.err(), ECONNREFUSED)) << admit.err().Text();
  cancel();
  device->Close().Ignore();
}

TEST(ThereOptionsTest, PeerAllowlistKeepsOtherDevicesOut) {
  testsupport::TempDir ca_dir("devthere-");
  ThereChild there;
  const tunneladdr::Key there_key = MustNewKey();
  const tunneladdr::Key allowed = MustNewKey();
  const std::string ca_file = ca_dir.Join("ca.pem");  // never read: no admission call made
  ASSERT_EQ(
      there.Start({"--name", "closed", "--key", tunneladdr::FormatPrivateKey(there_key), "--peer",
                   tunneladdr::FormatPublicKey(MustPublic(allowed)), "--ca-file", ca_file}),
      "");
  const std::string address = peertunnel::testing::AddressText(
      MustPublic(there_key), {"127.0.0.1:" + std::to_string(there.port())});
  auto good = MustClient(address, allowed);
  auto [ctx, cancel] = WithTimeout(Context::Background(), kDeadline);
  // The listed device goes first: its working echo proves that the there is up, so the stranger's
  // failure below comes down to its key.
  Result<ConnPtr> c = good->Dial(ctx, 7);
  ASSERT_TRUE(c.ok()) << c.err().Text();
  EXPECT_EQ(EchoRoundTrip(**c, 64 * 1024, 5), "");
  cancel();

  // The there never answers an unlisted key, so the stranger's dial runs into its deadline.
  auto stranger = MustClient(address, MustNewKey());
  // Kept at three seconds because this dial is expected to use up its whole limit.
  auto [short_ctx, short_cancel] = WithTimeout(Context::Background(), 3 * kSecond);
  Result<ConnPtr> s = stranger->Dial(short_ctx, 7);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(Is(s.err(), ErrDeadlineExceeded)) << s.err().Text();
  short_cancel();
  good->Close().Ignore();
  stranger->Close().Ignore();
}

// A local service that writes one line and ends its side at once, as a banner does, then reads
// what the client sends until the client ends too. (Closing with the client's bytes unread would
// reset the connection, and a reset may discard the banner on its way.)
class BannerServer {
 public:
  static constexpr std::string_view kBanner = "banner\n";
  BannerServer() {
    listener_ = ListenTCP("127.0.0.1", 0).value();
    thread_ = std::thread([this] {
      for (;;) {
        Result<ConnPtr> c = listener_->Accept();
        if (!c.ok()) return;
        std::thread([c = *c] {
          (void)c->Write(kBanner.data(), kBanner.size());
          c->CloseWrite().Ignore();
          char buf[256];
          for (;;) {
            // The content is thrown away; reading on matters only so that no client byte is left
            // unread when the connection closes.
            Result<size_t> n = c->Read(buf, sizeof buf);
            if (!n.ok() || *n == 0) break;
          }
          c->Close().Ignore();
        }).detach();
      }
    });
  }
  ~BannerServer() {
    listener_->Close().Ignore();
    thread_.join();
  }
  std::string addr() const { return listener_->Addr(); }

 private:
  std::unique_ptr<Listener> listener_;
  std::thread thread_;
};

// Both ends of each forwarded stream finish at the same moment, over and over, from several
// threads on one tunnel: the there's side of a stream reads the device's end of stream while it
// passes the service's end on, which must neither crash the there nor lose the banner.
TEST(ThereForwardTest, StreamsEndingFromBothSidesAtOnceNeverHurtTheThere) {
  BannerServer banner;
  ThereChild there;
  const tunneladdr::Key there_key = MustNewKey();
  ASSERT_EQ(
      there.Start({"--name", "banner", "--no-admission", "--key",
                   tunneladdr::FormatPrivateKey(there_key), "--forward", "22=" + banner.addr()}),
      "");
  auto device =
      MustClient(peertunnel::testing::AddressText(MustPublic(there_key),
                                                  {"127.0.0.1:" + std::to_string(there.port())}),
                 MustNewKey());
  // Eight threads with 40 dials each open 320 streams in turn over the one tunnel, which gives the
  // two ends many chances to meet.
  constexpr int kThreads = 8;
  constexpr int kDialsEach = 40;
  // Each thread writes only its own slot and the vector is never resized, so no lock is needed;
  // the slots are read after the joins.
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&device, &failures, t] {
      // A thread stops at its first failure, so the message kept is the one that explains what
      // went wrong.
      for (int i = 0; i < kDialsEach && failures[t].empty(); ++i) {
        // Short deadlines: a there that died answers nothing more.
        auto [ctx, cancel] = WithTimeout(Context::Background(), 10 * kSecond);
        Result<ConnPtr> c = device->Dial(ctx, 22);
        // This context covers the dial alone; the reads are limited by the deadline set on the
        // connection below.
        cancel();
        if (!c.ok()) {
          failures[t] = "dial " + std::to_string(i) + ": " + c.err().Text();
          break;
        }
        (void)(*c)->SetReadDeadline(std::chrono::steady_clock::now() + 10 * kSecond);
        (void)(*c)->Write("x", 1);
        (*c)->CloseWrite().Ignore();
        std::string got;
        char buf[64];
        for (;;) {
          Result<size_t> n = (*c)->Read(buf, sizeof buf);
          // The error text is added to what was received, so a reset or a timeout fails the
          // comparison even when the banner arrived whole, and it shows up in the message.
          if (!n.ok()) got += "[" + n.err().Text() + "]";
          if (!n.ok() || *n == 0) break;
          got.append(buf, *n);
        }
        (*c)->Close().Ignore();
        if (got != BannerServer::kBanner) failures[t] = "dial " + std::to_string(i) + ": " + got;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
  // The there is still there.
  auto [ctx, cancel] = WithTimeout(Context::Background(), kDeadline);
  // A fresh dial to the echo port needs a living child, so this catches a there that died after
  // the last thread had finished.
  Result<ConnPtr> echo = device->Dial(ctx, 7);
  ASSERT_TRUE(echo.ok()) << echo.err().Text();
  EXPECT_EQ(EchoRoundTrip(**echo, 64 * 1024, 9), "");
  cancel();
  device->Close().Ignore();
}

// Several devices move bulk through one there at the same time, so the there's batches carry
// datagrams for all of them and its queue is filled from several streams at once: each echo
// must come back whole, in order, before its deadline.
TEST(ThereManyDevicesTest, ConcurrentBulkEchoesEachReachTheirOwnDevice) {
  ThereChild there;
  const tunneladdr::Key there_key = MustNewKey();
  ASSERT_EQ(there.Start({"--name", "many", "--no-admission", "--key",
                         tunneladdr::FormatPrivateKey(there_key)}),
            "");
  const std::string address = peertunnel::testing::AddressText(
      MustPublic(there_key), {"127.0.0.1:" + std::to_string(there.port())});
  constexpr int kDevices = 3;
  std::vector<std::shared_ptr<peertunnel::Client>> devices;
  // Every device has a key of its own, so the there has to keep three peers apart on a single UDP
  // port.
  for (int i = 0; i < kDevices; ++i) devices.push_back(MustClient(address, MustNewKey()));
  std::vector<std::string> results(kDevices);
  std::vector<std::thread> threads;
  for (int i = 0; i < kDevices; ++i) {
    threads.emplace_back([&devices, &results, i] {
      auto [ctx, cancel] = WithTimeout(Context::Background(), kDeadline);
      Result<ConnPtr> c = devices[i]->Dial(ctx, 7);
      // Cancelled as soon as the dial is over; the bulk transfer gets its own full deadline on the
      // connection.
      cancel();
      if (!c.ok()) {
        results[i] = "dial: " + c.err().Text();
        return;
      }
      (void)(*c)->SetReadDeadline(std::chrono::steady_clock::now() + kDeadline);
      // Each device moves 2 MiB while the others do the same. The outcome is stored as text and
      // checked on the main thread after the joins.
      results[i] = EchoRoundTrip(**c, 2 << 20, 100 + static_cast<uint32_t>(i));
      (*c)->Close().Ignore();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kDevices; ++i) EXPECT_EQ(results[i], "") << "device " << i;
  for (auto& d : devices) d->Close().Ignore();
}

TEST(ParseForwardTest, Forms) {
  struct Case {
    const char* name;
    const char* text;
    bool ok;
    uint16_t port;
    const char* host;
    uint16_t target_port;
  };
  // In the refused rows the last three fields are fillers, because the loop skips them. The bad
  // ports, 0 and 65536, lie just outside the permitted range on either side.
  const Case cases[] = {
      {"ipv4", "22=127.0.0.1:2222", true, 22, "127.0.0.1", 2222},
      {"ipv6 in brackets", "8080=[::1]:80", true, 8080, "::1", 80},
      {"no equals", "22:127.0.0.1:2222", false, 0, "", 0},
      {"no target port", "22=127.0.0.1", false, 0, "", 0},
      {"port zero", "0=127.0.0.1:1", false, 0, "", 0},
      {"port too big", "22=127.0.0.1:65536", false, 0, "", 0},
      {"no host", "22=:80", false, 0, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Forward> f = ParseForward(c.text);
    ASSERT_EQ(f.ok(), c.ok);
    // A refused text yields no Forward, so the fields below must not be read.
    if (!c.ok) continue;
    EXPECT_EQ(f->port, c.port);
    EXPECT_EQ(f->target_host, c.host);
    EXPECT_EQ(f->target_port, c.target_port);
  }
}

}  // namespace
}  // namespace cobble::devstack
