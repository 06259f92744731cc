/*
 * Runs a real relay on loopback and checks it from outside, through an admission client, raw frame
 * connections and whole tunnel clients. The base fixture gives each test its own relay,
 * certificates and hand-driven clock; the derived fixture adds a there, so that a tunnel can be
 * carried end to end. Outcomes are read from the answers and frames the relay sends back and from
 * its counters. Two kinds of time run side by side: admissions and certificate validity follow the
 * manual clock, while call deadlines and liveness run on real time.
 */
#include "devstack/relay/relay.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

#include "cli-sdk/internal/relaycert/admit.h"
#include "contracts/lib/clock/manual.h"
#include "devstack/connectserver/testcerts.h"
#include "devstack/registry/ca.h"
#include "platform-components/connect/connect.h"
#include "platform-components/peertunnel/client.h"
#include "platform-components/peertunnel/relay_client.h"
#include "platform-components/peertunnel/relay_proto.h"
#include "platform-components/peertunnel/test_there.h"

namespace cobble::devrelay {
namespace {

namespace rp = peertunnel::relay;
using peertunnel::testing::MustNewKey;
using peertunnel::testing::MustPublic;

// An absolute deadline for one frame read or write, taken afresh at each call, so a relay that
// stays silent fails the test after 20 seconds instead of hanging it.
MonoTime Soon() { return std::chrono::steady_clock::now() + 20 * kSecond; }

// Two unrelated trust roots are in play: `pki_` signs the relay's TLS certificate, and `registry_`
// signs the relay certificates that devices present to Admit. The relay keeps a pointer to
// `clock_`, which is declared before `relay_` and so outlives it.
class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = *testcerts::MakeTempDir("devrelay-test-");
    pki_ = *testcerts::WriteLocalhostPKI(dir_);
    registry_ = devstack::CA::Generate(clock_.Now()).value();
    ca_file_ = *testcerts::WriteFile(dir_, "registry-ca.pem", registry_->CertPEM());
    there_ = MustNewKey();
    Config cfg;
    cfg.cert_file = pki_.cert_file;
    cfg.key_file = pki_.key_file;
    cfg.registry_ca_file = ca_file_;
    // Only the public half goes to the relay; listing it lets this there send without ever calling
    // Admit.
    cfg.there_keys = {MustPublic(there_)};
    cfg.clock = &clock_;
    Result<std::unique_ptr<Relay>> r = Relay::Start(cfg);
    ASSERT_TRUE(r.ok()) << r.err().Text();
    relay_ = std::move(*r);
    connect::HTTPConfig hc;
    hc.ca_file = pki_.ca_file;
    admitter_ = relaycert::ConnectAdmitter(std::make_shared<connect::HTTPClient>(hc));
  }
  void TearDown() override {
    // Null when Start failed in SetUp, since TearDown still runs after a fatal assertion there.
    if (relay_) relay_->Stop();
    testcerts::RemoveAll(dir_);
  }

  // Issues a certificate from `ca`, valid from `from` for `validity`. A default-constructed
  // `node_private` asks for a certificate that names no node key.
  std::string CertFor(const devstack::CA& ca, const tunneladdr::Key& node_private, Time from,
                      Duration validity) {
    const std::string node = node_private == tunneladdr::Key{}
                                 ? ""
                                 : tunneladdr::FormatPublicKey(MustPublic(node_private));
    return ca.IssueRelayCert("dev1", "org1", node, "", from, validity)->pem;
  }

  // A refusal is an ok result with admitted() false; an error means that the call itself failed.
  Result<cobbleward::relay::v1::AdmitResponse> Admit(const std::string& pem) {
    relaycert::Relay r;
    r.Host = "127.0.0.1";
    r.Port = relay_->port();
    cobbleward::relay::v1::AdmitRequest req;
    req.set_cert_pem(pem);
    auto [ctx, cancel] = WithTimeout(Context::Background(), 10 * kSecond);
    return admitter_(ctx, r, req);
  }

  // Trusts the CA of the relay's TLS certificate; a test that wants another trust root overwrites
  // `ca_file` in the result.
  rp::DialConfig DialTo(const tunneladdr::Key& node) {
    rp::DialConfig dc;
    dc.host = "127.0.0.1";
    dc.port = relay_->port();
    dc.ca_file = pki_.ca_file;
    dc.node_private = node;
    return dc;
  }

  clock::Manual clock_;
  std::string dir_;
  testcerts::LocalhostFiles pki_;
  std::unique_ptr<devstack::CA> registry_;
  std::string ca_file_;
  tunneladdr::Key there_{};
  std::unique_ptr<Relay> relay_;
  relaycert::Admitter admitter_;
};

TEST_F(RelayTest, Admission) {
  std::unique_ptr<devstack::CA> other = devstack::CA::Generate(clock_.Now()).value();
  const tunneladdr::Key device = MustNewKey();
  const Time now = clock_.Now();
  struct Case {
    const char* name;
    std::string pem;
    std::string refuse_knob;
    bool admitted;
    std::string reason;
    Time until;
  };
  // Expected ends start from `now` cut to whole seconds. With a one-hour certificate the
  // ten-minute cap is the earlier end; with a two-minute one the certificate's own end is. The
  // expired case starts two hours back and lasts one, so it ended an hour ago.
  const Case cases[] = {
      {"valid, long-lived: admission capped at ten minutes",
       CertFor(*registry_, device, now, kHour), "", true, "",
       Time::Unix(now.UnixSec(), 0).Add(10 * kMinute)},
      {"valid, ending sooner than the cap", CertFor(*registry_, device, now, 2 * kMinute), "", true,
       "", Time::Unix(now.UnixSec(), 0).Add(2 * kMinute)},
      {"expired", CertFor(*registry_, device, now.Add(-2 * kHour), kHour), "", false,
       "certificate expired", Time()},
      {"another CA", CertFor(*other, device, now, kHour), "", false,
       "certificate not issued by this relay's registry", Time()},
      {"no node key", CertFor(*registry_, tunneladdr::Key{}, now, kHour), "", false,
       "certificate names no node key", Time()},
      {"not a certificate", "hello", "", false, "certificate is not a relay certificate", Time()},
      {"refuse knob", CertFor(*registry_, device, now, kHour), "maintenance", false, "maintenance",
       Time()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set for every case, so that a reason from one case does not carry over to the next.
    relay_->SetRefuse(c.refuse_knob);
    auto resp = Admit(c.pem);
    ASSERT_TRUE(resp.ok()) << resp.err().Text();
    EXPECT_EQ(resp->admitted(), c.admitted);
    EXPECT_EQ(resp->reason(), c.reason);
    if (c.admitted) {
      EXPECT_EQ(Time::Unix(resp->until().seconds(), resp->until().nanos()), c.until);
    } else {
      EXPECT_FALSE(resp->has_until());
    }
  }
}

TEST_F(RelayTest, AdmitDelayEndsWithTheCallerDeadline) {
  // An hour's delay against a 300 ms deadline: the call can end in time only by the caller giving
  // up. TearDown then stops the relay, which must not wait out the hour either.
  relay_->SetAdmitDelay(kHour);
  relaycert::Relay r;
  r.Host = "127.0.0.1";
  r.Port = relay_->port();
  cobbleward::relay::v1::AdmitRequest req;
  req.set_cert_pem(CertFor(*registry_, MustNewKey(), clock_.Now(), kHour));
  auto [ctx, cancel] = WithTimeout(Context::Background(), 300 * kMillisecond);
  EXPECT_FALSE(admitter_(ctx, r, req).ok());
}

// A client naming a node key it does not hold cannot register it.
TEST_F(RelayTest, RegistrationNeedsTheNodePrivateKey) {
  const tunneladdr::Key victim = MustNewKey();
  const tunneladdr::Key attacker = MustNewKey();
  // DialTLS leaves the connection before registration, so the test can write the hello and proof
  // frames by hand.
  auto fc = rp::DialTLS(Context::Background(), DialTo(attacker));
  ASSERT_TRUE(fc.ok()) << fc.err().Text();
  const tunneladdr::Key victim_pub = MustPublic(victim);
  // The hello body is the magic, one version byte and the public key the client claims to hold.
  std::vector<uint8_t> hello(rp::kHelloMagic.begin(), rp::kHelloMagic.end());
  hello.push_back(rp::kVersion);
  hello.insert(hello.end(), victim_pub.begin(), victim_pub.end());
  ASSERT_TRUE((*fc)->WriteFrame(rp::kHello, hello, Soon()).ok());
  auto challenge = (*fc)->ReadFrame(Soon());
  ASSERT_TRUE(challenge.ok()) << challenge.err().Text();
  ASSERT_EQ(challenge->type, rp::kChallenge);
  tunneladdr::Key nonce, eph;
  // The challenge body holds the nonce in bytes 0 to 31 and the relay's ephemeral public key in
  // bytes 32 to 63.
  std::copy_n(challenge->body.begin(), 32, nonce.begin());
  std::copy_n(challenge->body.begin() + 32, 32, eph.begin());
  // The exporter comes from this connection's TLS session and goes into the proof beside the nonce
  // and the ephemeral key, which ties the proof to this one exchange.
  auto exporter = rp::Exporter((*fc)->ssl());
  ASSERT_TRUE(exporter.ok());
  // The best the attacker can do: a proof with its own key over the victim's name.
  auto proof = rp::Proof(attacker, victim_pub, eph, nonce, *exporter);
  ASSERT_TRUE(proof.ok());
  ASSERT_TRUE((*fc)->WriteFrame(rp::kProof, *proof, Soon()).ok());
  auto answer = (*fc)->ReadFrame(Soon());
  ASSERT_TRUE(answer.ok()) << answer.err().Text();
  EXPECT_EQ(answer->type, rp::kRefuse);
  EXPECT_FALSE(relay_->Registered(victim_pub));
  // Read without waiting, so the relay has to count the bad proof before it sends the refusal.
  EXPECT_EQ(relay_->stats().bad_proofs, 1u);

  // The holder of the key registers.
  auto good = rp::Dial(Context::Background(), DialTo(victim));
  ASSERT_TRUE(good.ok()) << good.err().Text();
  EXPECT_TRUE(relay_->Registered(victim_pub));
}

TEST_F(RelayTest, ClientVerifiesTheRelayCertificate) {
  rp::DialConfig dc = DialTo(MustNewKey());
  dc.ca_file = ca_file_;  // the registry's CA did not sign the relay's TLS certificate
  auto fc = rp::Dial(Context::Background(), dc);
  ASSERT_FALSE(fc.ok());
  // The text pins the failure to the TLS step; a refused TCP connection or registration would also
  // leave `fc` not ok.
  EXPECT_NE(fc.err().Text().find("relay: tls"), std::string::npos) << fc.err().Text();
}

// The bytes of `v` after the first `from`, as text. For a received frame `from` is 32, which skips
// the sender's key.
std::string Text(const std::vector<uint8_t>& v, size_t from) {
  return std::string(v.begin() + static_cast<ptrdiff_t>(from), v.end());
}

// Forwarding needs the sender admitted and the destination registered.
TEST_F(RelayTest, ForwardsOnlyForAdmittedSenders) {
  const tunneladdr::Key device = MustNewKey();
  const tunneladdr::Key device_pub = MustPublic(device), there_pub = MustPublic(there_);
  auto d = rp::Dial(Context::Background(), DialTo(device));
  auto t = rp::Dial(Context::Background(), DialTo(there_));
  ASSERT_TRUE(d.ok() && t.ok());
  const std::string hi = "hello there";
  // The body is the destination key followed by the payload. An ok write says nothing about
  // delivery; the relay reports a failure later, in an undelivered frame to the sender.
  auto send = [&](rp::FrameConn& from, const tunneladdr::Key& to, const std::string& text) {
    return from.WriteFrame(
        rp::kSend,
        rp::KeyedBody(to, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())),
        Soon());
  };
  // An undelivered body is a 32-byte key and one reason byte, 33 bytes in all, so the reason sits
  // at index 32.
  auto expect_undelivered = [&](rp::FrameConn& from, uint8_t reason) {
    auto f = from.ReadFrame(Soon());
    ASSERT_TRUE(f.ok()) << f.err().Text();
    EXPECT_EQ(f->type, rp::kUndelivered);
    ASSERT_EQ(f->body.size(), 33u);
    EXPECT_EQ(f->body[32], reason);
  };

  // Both ends are registered here, so the missing admission is the only ground for refusal.
  ASSERT_TRUE(send(**d, there_pub, hi).ok());
  expect_undelivered(**d, rp::kSenderNotAdmitted);
  // The there is admitted by configuration, which leaves the unregistered destination as the
  // reason.
  ASSERT_TRUE(send(**t, MustPublic(MustNewKey()), hi).ok());
  expect_undelivered(**t, rp::kDestinationNotConnected);
  EXPECT_EQ(relay_->stats().forwarded, 0u);

  auto resp = Admit(CertFor(*registry_, device, clock_.Now(), kHour));
  ASSERT_TRUE(resp.ok() && resp->admitted());
  // Sent on the connection opened before the admission: the relay looks up the sender's key at
  // each send, so the device need not dial again.
  ASSERT_TRUE(send(**d, there_pub, hi).ok());
  auto got = (*t)->ReadFrame(Soon());
  ASSERT_TRUE(got.ok()) << got.err().Text();
  EXPECT_EQ(got->type, rp::kRecv);
  // The relay puts the sender's key where the send frame had the destination, so the receiver
  // learns who sent the payload.
  EXPECT_TRUE(std::equal(device_pub.begin(), device_pub.end(), got->body.begin()));
  EXPECT_EQ(Text(got->body, 32), hi);
  ASSERT_TRUE(send(**t, device_pub, "and back").ok());
  got = (*d)->ReadFrame(Soon());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(Text(got->body, 32), "and back");

  relay_->SetDrop(true);
  ASSERT_TRUE(send(**d, there_pub, hi).ok());
  expect_undelivered(**d, rp::kDroppedByRelay);
  // Cleared so that the next refusal can come only from the ended admission.
  relay_->SetDrop(false);

  // The admission ends at its `until`.
  clock_.Advance(11 * kMinute);
  ASSERT_TRUE(send(**d, there_pub, hi).ok());
  expect_undelivered(**d, rp::kSenderNotAdmitted);
}

// A ping is answered with its own body. A client whose relay has answered pings and then stops
// makes a new connection; one whose relay never answers (as one that predates pings) keeps its
// connection however long the silence.
TEST_F(RelayTest, PingsAreAnsweredAndOnlyARelayThatAnsweredIsLeftForSilence) {
  {
    auto d = rp::Dial(Context::Background(), DialTo(MustNewKey()));
    ASSERT_TRUE(d.ok()) << d.err().Text();
    const std::vector<uint8_t> body = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_TRUE((*d)->WriteFrame(rp::kPing, body, Soon()).ok());
    auto f = (*d)->ReadFrame(Soon());
    ASSERT_TRUE(f.ok()) << f.err().Text();
    EXPECT_EQ(f->type, rp::kPong);
    EXPECT_EQ(f->body, body);
  }
  // Polls every 5 ms until Soon() passes. The last call catches a condition that came true during
  // the final sleep.
  auto eventually = [](const std::function<bool()>& ready) {
    for (MonoTime until = Soon(); std::chrono::steady_clock::now() < until;) {
      if (ready()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // polling another component
    }
    return ready();
  };
  peertunnel::RelayTarget target{.host = "127.0.0.1", .port = relay_->port(), .ca_file = pki_.ca_file};
  const peertunnel::RelayLiveness quick{.ping_after = 20 * kMillisecond,
                                        .dead_after = 100 * kMillisecond};
  // Taken after the first block's client registered, so the counts below are relative to it.
  const uint64_t registered = relay_->stats().registered;

  relay_->SetAnswerPings(false);
  {
    peertunnel::RelayClient old_relay({target}, MustNewKey(), nullptr, nullptr, quick);
    // At one ping every 20 ms, twenty pings span about 400 ms, four times `dead_after`; a client
    // that gave up on silence would have registered again by then.
    ASSERT_TRUE(eventually([&] { return relay_->stats().pings >= 20; }));
    EXPECT_EQ(relay_->stats().registered, registered + 1) << "kept despite silence";
  }

  relay_->SetAnswerPings(true);
  const uint64_t pongs = relay_->stats().pongs;
  peertunnel::RelayClient client({target}, MustNewKey(), nullptr, nullptr, quick);
  // Wait for an answered ping before turning answers off: a client that never saw a pong would
  // keep its connection, and the check below would time out.
  ASSERT_TRUE(eventually([&] { return relay_->stats().pongs > pongs; }));
  relay_->SetAnswerPings(false);
  // One registration for `old_relay`, one for `client`, and a third only when `client` leaves the
  // silent relay and connects again.
  EXPECT_TRUE(eventually([&] { return relay_->stats().registered >= registered + 3; }))
      << "a relay that stopped answering is left for a new connection";
}

// Adds a there process and the tunnel address that leads to it. StartThere must run before
// MakeClient, because it fills `address_`.
class RelayTunnelTest : public RelayTest {
 protected:
  // A there reachable through the relay, and when `direct` also on its UDP port.
  std::string StartThere(const tunneladdr::Key& device, bool direct) {
    psk_ = MustNewKey();
    std::string err = there_proc_.Start(PEERTUNNEL_TEST_THERE, there_, MustPublic(device), psk_,
                                        {"--relay", "127.0.0.1:" + std::to_string(relay_->port()),
                                         "--relay-ca", pki_.ca_file, "--relay-region", "7"});
    if (!err.empty()) return err;
    auto [ctx, cancel] = WithTimeout(Context::Background(), 20 * kSecond);
    // Until the there has registered, datagrams for it would come back as undelivered.
    if (!relay_->WaitRegistered(ctx, MustPublic(there_))) return "there did not register";
    tunneladdr::Address a;
    a.server_key = MustPublic(there_);
    a.preshared_key = psk_;
    tunneladdr::RelayRegion region;
    region.id = 7;
    region.code = "lo";
    tunneladdr::RelayNode node;
    node.host = "127.0.0.1";
    node.relay_port = relay_->port();
    node.insecure_for_tests = true;
    region.nodes = {node};
    a.regions = {region};
    // Without `direct` the address names no UDP endpoint, which leaves the relay as the only path
    // it offers.
    if (direct) a.endpoints = {*tunneladdr::UDPEndpoint::Parse(there_proc_.endpoint())};
    address_ = tunneladdr::Encode(a);
    return "";
  }

  std::shared_ptr<peertunnel::Client> MakeClient(const tunneladdr::Key& device) {
    peertunnel::Config pc;
    pc.address = address_;
    pc.node_key = device;
    pc.relay_ca_file = pki_.ca_file;
    return *peertunnel::Client::Make(pc);
  }

  tunneladdr::Key psk_{};
  peertunnel::testing::ThereProcess there_proc_;
  std::string address_;
};

TEST_F(RelayTunnelTest, ReachesTheThereThroughTheRelayOnly) {
  const tunneladdr::Key device = MustNewKey();
  ASSERT_EQ(StartThere(device, false), "");
  // Admitted before the dial, since the relay forwards nothing from this device otherwise.
  ASSERT_TRUE(Admit(CertFor(*registry_, device, clock_.Now(), kHour))->admitted());
  auto client = MakeClient(device);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 60 * kSecond);
  // This 7 is a port inside the tunnel; the relay region checked below happens to have the same
  // number.
  auto conn = client->Dial(ctx, 7);
  ASSERT_TRUE(conn.ok()) << conn.err().Text();
  EXPECT_EQ(peertunnel::testing::EchoRoundTrip(**conn, 4 << 20, 11), "");
  auto ping = client->Ping(ctx);
  ASSERT_TRUE(ping.ok()) << ping.err().Text();
  EXPECT_EQ(ping->relay_region, 7);
  EXPECT_EQ(ping->peer_relay, "relay:7/127.0.0.1:" + std::to_string(relay_->port()));
  EXPECT_EQ(ping->endpoint, "");
  EXPECT_GT(relay_->stats().forwarded, 0u);
  client->Close().Ignore();
}

TEST_F(RelayTunnelTest, UnadmittedDeviceGetsNoTunnel) {
  const tunneladdr::Key device = MustNewKey();
  ASSERT_EQ(StartThere(device, false), "");
  auto client = MakeClient(device);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 3 * kSecond);
  auto conn = client->Dial(ctx, 7);
  EXPECT_FALSE(conn.ok());
  // Zero forwarded shows that nothing passed in either direction, and a nonzero undelivered count
  // shows that the client did try the relay, so the dial did not fail for want of reaching it.
  EXPECT_EQ(relay_->stats().forwarded, 0u);
  EXPECT_GT(relay_->stats().undelivered, 0u);
}

TEST_F(RelayTunnelTest, DirectPathWinsWhenItAnswers) {
  const tunneladdr::Key device = MustNewKey();
  ASSERT_EQ(StartThere(device, true), "");
  // The device is admitted here too, so both paths are open and the ping result shows which one
  // was chosen.
  ASSERT_TRUE(Admit(CertFor(*registry_, device, clock_.Now(), kHour))->admitted());
  auto client = MakeClient(device);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 60 * kSecond);
  auto conn = client->Dial(ctx, 7);
  ASSERT_TRUE(conn.ok()) << conn.err().Text();
  EXPECT_EQ(peertunnel::testing::EchoRoundTrip(**conn, 1 << 20, 5), "");
  auto ping = client->Ping(ctx);
  ASSERT_TRUE(ping.ok()) << ping.err().Text();
  EXPECT_EQ(ping->endpoint, there_proc_.endpoint());
  EXPECT_EQ(ping->peer_relay, "");
  EXPECT_EQ(ping->relay_region, 0);
  client->Close().Ignore();
}

}  // namespace
}  // namespace cobble::devrelay
