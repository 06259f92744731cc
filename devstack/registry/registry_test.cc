/*
 * Calls the registry's handlers directly, without a server, against a manual clock and real key
 * and configuration files in a temporary directory. The fixture enrols dev-1 into a registry file,
 * loads that file, adds three theres in memory and builds the registry from the result. Most tests
 * then follow one path: sign an assertion, exchange it for a token and use the token on a
 * procedure. The last tests cover what enrolment writes to disk and that the CA persists.
 */
#include "devstack/registry/registry.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <thread>

#include "base/json.h"
#include "cli-sdk/here/platform/path.h"
#include "contracts/lib/clock/manual.h"
#include "devstack/registry/enroll.h"
#include "devstack/registry/testutil.h"
#include "platform-components/tunneladdr/address.h"
#include "tests/support/temp_dir.h"

namespace cobble::devstack {
namespace {

using testing::Claims;
using testing::FailureOf;
using testing::kES256Header;
using testing::SignToken;

// Used as the URL devices enrol under, the name their machine key is stored by and the audience
// the registry accepts, so these have to agree.
constexpr char kAud[] = "http://localhost:4000";
constexpr int kUnauthenticated = 16;

// Gives a recognisable public key of equal bytes. No private key belongs to it, which is enough
// where keys are just encoded and compared; different fills give different keys.
std::string NodeKey(uint8_t fill) {
  tunneladdr::Key k{};
  k.fill(fill);
  return tunneladdr::FormatPublicKey(k);
}

// Holds one registry per test, so jtis, tokens, faults and call counts start empty in each. The
// helpers build on one another: Assertion signs with Key, Exchange submits the result, and Bearer
// wraps both into a Call that ConnectTo can use.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    // No services are given for the device, so the there's own list applies.
    Enrolment e = EnrollDevice("dev-1", {});
    // EnrollDevice reports a failure but cannot stop the test, so its empty result is caught here
    // before the file is loaded and dereferenced.
    ASSERT_FALSE(e.base_url.empty());
    // Brings in the device that enrolment wrote. What is added to cfg below stays in memory and
    // never reaches the file.
    RegistryConfig cfg = *LoadConfig(platform::JoinPath({dir_, "reg", kConfigFile}));
    // Differs from the default of one hour, so the certificate test can tell that the configured
    // value is used.
    cfg.cert_validity = "2h";
    // The fully described there: endpoint, relay, host key and service, for the test that checks
    // what Connect returns.
    cfg.theres.push_back(
        ThereEntry{.name = "box",
                   .id = "t-1",
                   .node_key = NodeKey(7),
                   .endpoints = {"127.0.0.1:51820"},
                   .relays = {{.host = "localhost", .port = 8443, .insecure = true}},
                   .relay_region = 1,
                   .ssh_host_key = "ssh-ed25519 AAAA",
                   .services = {"ssh"}});
    // dev-1 belongs to org-dev, as its certificate shows, so this there is foreign to it.
    cfg.theres.push_back(ThereEntry{
        .name = "other-org", .org_id = "org-x", .node_key = NodeKey(8), .services = {"ssh"}});
    cfg.theres.push_back(
        ThereEntry{.name = "down", .node_key = NodeKey(9), .services = {"ssh"}, .offline = true});
    // Generated at the manual clock's time, so that the CA certificate is valid at the moments the
    // tests simulate.
    Result<std::unique_ptr<CA>> ca = CA::Generate(clock_.Now());
    ASSERT_TRUE(ca.ok()) << ca.err().Text();
    ca_ = std::move(ca).value();
    // config_path stays unset: devices enrolled later change the file but not this registry until
    // ApplyConfig is called.
    Registry::Options opts;
    opts.ca = ca_;
    opts.config = cfg;
    opts.audiences = {kAud};
    opts.clock = &clock_;
    Result<std::unique_ptr<Registry>> reg = Registry::New(std::move(opts));
    ASSERT_TRUE(reg.ok()) << reg.err().Text();
    reg_ = std::move(reg).value();
  }

  // Each ID gets an app directory of its own, and with it a key of its own, while the registry
  // directory is shared so that devices collect in one file.
  Enrolment EnrollDevice(const std::string& id,
                         std::map<std::string, std::vector<std::string>> services) {
    EnrollOptions opts;
    opts.app_state_dir = platform::JoinPath({dir_, "app-" + id});
    opts.base_url = kAud;
    opts.device_id = id;
    opts.registry_state_dir = platform::JoinPath({dir_, "reg"});
    opts.services = std::move(services);
    Result<Enrolment> e = Enroll(opts);
    EXPECT_TRUE(e.ok()) << e.err().Text();
    // ASSERT macros need a void function, so a failure is reported with EXPECT and answered with
    // an empty Enrolment.
    return e.ok() ? *e : Enrolment{};
  }

  // Opens the key store that Enroll filled for this ID, so the device must have been enrolled
  // first. Returns null on failure, which Assertion would dereference.
  platform::SignerPtr Key(const std::string& id) {
    platform::FileKeyStore keys(platform::JoinPath({dir_, "app-" + id, "keys"}));
    Result<platform::SignerPtr> k = keys.MachineKey(kAud);
    EXPECT_TRUE(k.ok()) << k.err().Text();
    return k.ok() ? *k : nullptr;
  }

  // Valid for 60 seconds of the manual clock. The jti must be new to the registry for the exchange
  // to succeed.
  std::string Assertion(const std::string& id, const std::string& jti) {
    int64_t now = clock_.Now().UnixSec();
    return SignToken(*Key(id), kES256Header, Claims(id, id, kAud, now, now + 60, jti));
  }

  Result<pb::ExchangeDeviceAssertionResponse> Exchange(const std::string& token) {
    pb::ExchangeDeviceAssertionRequest req;
    req.set_assertion(token);
    return reg_->ExchangeDeviceAssertion(Call{}, req);
  }

  // A second successful call in one test needs another jti, because the default is used up by the
  // first. If the exchange fails, the header carries an empty token.
  Call Bearer(const std::string& id, const std::string& jti = "j-bearer") {
    Result<pb::ExchangeDeviceAssertionResponse> r = Exchange(Assertion(id, jti));
    EXPECT_TRUE(r.ok()) << r.err().Text();
    return Call{.authorization = "Bearer " + (r.ok() ? r->access_token() : "")};
  }

  // Asks with a node key of fill 1, distinct from those of the theres (7, 8 and 9), so a mix-up of
  // the two sides would show.
  Result<pb::ConnectResponse> ConnectTo(const Call& call, const std::string& there) {
    pb::ConnectRequest req;
    req.set_there_name(there);
    req.set_service("ssh");
    req.set_node_public_key(NodeKey(1));
    return reg_->Connect(call, req);
  }

  // Declared before reg_ and so destroyed after it, as the registry needs its clock to outlive it.
  clock::Manual clock_;
  testsupport::TempDir tmp_{"devregistry-"};
  std::string dir_;
  std::shared_ptr<const CA> ca_;
  std::unique_ptr<Registry> reg_;
};

TEST_F(RegistryTest, ExchangeAcceptsOnlyValidFreshAssertions) {
  EnrollDevice("dev-2", {});  // a second key, enrolled only in the file
  platform::SignerPtr own = Key("dev-1");
  platform::SignerPtr stranger = Key("dev-2");
  int64_t now = clock_.Now().UnixSec();
  // Each row that carries a jti has its own, so none can fail as a replay of another. The row with
  // the extreme times has an iat and exp whose difference does not fit in int64_t, so a lifetime
  // check by plain subtraction would overflow.
  struct Case {
    const char* name;
    std::string token;
    bool ok;
  } cases[] = {
      {"valid", SignToken(*own, kES256Header, Claims("dev-1", "dev-1", kAud, now, now + 60, "a")),
       true},
      {"signed by another key",
       SignToken(*stranger, kES256Header, Claims("dev-1", "dev-1", kAud, now, now + 60, "b")),
       false},
      {"wrong aud",
       SignToken(*own, kES256Header,
                 Claims("dev-1", "dev-1", "http://localhost:4001", now, now + 60, "c")),
       false},
      {"expired",
       SignToken(*own, kES256Header, Claims("dev-1", "dev-1", kAud, now - 200, now - 140, "d")),
       false},
      {"issued in the future",
       SignToken(*own, kES256Header, Claims("dev-1", "dev-1", kAud, now + 600, now + 660, "e")),
       false},
      {"lifetime too long",
       SignToken(*own, kES256Header, Claims("dev-1", "dev-1", kAud, now, now + 3600, "f")), false},
      {"sub differs",
       SignToken(*own, kES256Header, Claims("dev-1", "dev-9", kAud, now, now + 60, "g")), false},
      {"unknown device",
       SignToken(*own, kES256Header, Claims("dev-9", "dev-9", kAud, now, now + 60, "h")), false},
      {"alg none",
       SignToken(*own, "{\"alg\":\"none\"}", Claims("dev-1", "dev-1", kAud, now, now + 60, "i")),
       false},
      {"exp beyond any clock",
       SignToken(*own, kES256Header,
                 Claims("dev-1", "dev-1", kAud, -9223372036854775807, 9223372036854775807, "o")),
       false},
      {"no jti", SignToken(*own, kES256Header, Claims("dev-1", "dev-1", kAud, now, now + 60, "")),
       false},
      {"garbage", "a.b.c", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<pb::ExchangeDeviceAssertionResponse> r = Exchange(c.token);
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << r.err().Text();
      // 32 random bytes written as hex digits.
      EXPECT_EQ(r->access_token().size(), 64u);
      // 900 seconds, the default token_ttl, which the fixture does not change.
      EXPECT_EQ(r->expires_at().seconds(), now + 15 * 60);
    } else {
      ASSERT_FALSE(r.ok());
      // The rejected rows share one code and one reason; the answer does not tell by them which
      // check failed.
      EXPECT_EQ(FailureOf(r.err()).code, kUnauthenticated);
      EXPECT_EQ(FailureOf(r.err()).reason, pb::REASON_ASSERTION_INVALID);
    }
  }
}

TEST_F(RegistryTest, ExchangeRejectsReplayedJtiAndTamperedClaims) {
  std::string token = Assertion("dev-1", "once");
  ASSERT_TRUE(Exchange(token).ok());
  // The clock has not moved and the token is identical, so the remembered jti is what makes the
  // difference.
  Result<pb::ExchangeDeviceAssertionResponse> again = Exchange(token);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(FailureOf(again.err()).reason, pb::REASON_ASSERTION_INVALID);

  // The same signature over different claims.
  std::string other = Assertion("dev-1", "twice");
  // The token has the form header.claims.signature, so the first and last dots enclose the claims.
  size_t d1 = other.find('.'), d2 = other.rfind('.');
  // Keeps the header with its dot and the signature with its dot, and puts new claims between
  // them.
  std::string forged = other.substr(0, d1 + 1) +
                       tunneladdr::Base64URLEncode(Claims("dev-1", "dev-1", kAud, 0, 60, "x")) +
                       other.substr(d2);
  EXPECT_FALSE(Exchange(forged).ok());
  // A rejected forgery does not burn the jti of the genuine assertion.
  EXPECT_TRUE(Exchange(other).ok());
}

TEST_F(RegistryTest, RevokedDeviceGetsRevokedReasonEverywhere) {
  // The token is obtained before the revocation, which shows that revocation is checked when a
  // token is used and not just when it is issued.
  Call call = Bearer("dev-1");
  ASSERT_TRUE(reg_->Revoke("dev-1"));
  EXPECT_FALSE(reg_->Revoke("nobody"));
  Result<pb::ConnectResponse> c = ConnectTo(call, "box");
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(FailureOf(c.err()).code, kUnauthenticated);
  EXPECT_EQ(FailureOf(c.err()).reason, pb::REASON_DEVICE_REVOKED);
  // A genuine assertion with a fresh jti, so the revocation is the one thing left to refuse it
  // for.
  Result<pb::ExchangeDeviceAssertionResponse> e = Exchange(Assertion("dev-1", "after"));
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(FailureOf(e.err()).reason, pb::REASON_DEVICE_REVOKED);
}

TEST_F(RegistryTest, ConnectReturnsTheThereEndpoint) {
  Result<pb::ConnectResponse> r = ConnectTo(Bearer("dev-1"), "box");
  ASSERT_TRUE(r.ok()) << r.err().Text();
  EXPECT_EQ(r->there_node_key(), NodeKey(7));
  // Decodes the text that AddressOf encoded, so the checks below cover the round trip and not the
  // text form.
  Result<tunneladdr::Address> addr = tunneladdr::Parse(r->address());
  ASSERT_TRUE(addr.ok()) << addr.err().Text();
  EXPECT_EQ(tunneladdr::FormatPublicKey(addr->server_key), NodeKey(7));
  ASSERT_EQ(addr->endpoints.size(), 1u);
  EXPECT_EQ(addr->endpoints[0].String(), "127.0.0.1:51820");
  // The single relay yields one region with one node.
  ASSERT_EQ(addr->regions.size(), 1u);
  ASSERT_EQ(addr->regions[0].nodes.size(), 1u);
  EXPECT_EQ(addr->regions[0].nodes[0].host, "localhost");
  EXPECT_EQ(addr->regions[0].nodes[0].relay_port, 8443);
  EXPECT_TRUE(addr->regions[0].nodes[0].insecure_for_tests);
  EXPECT_EQ(std::vector<std::string>(r->services().begin(), r->services().end()),
            std::vector<std::string>{"ssh"});
  EXPECT_EQ(r->ssh_host_key(), "ssh-ed25519 AAAA");
  // Reported in its own field; the address leaves this number out because the there lists a relay.
  EXPECT_EQ(r->relay_region(), 1);
  EXPECT_FALSE(r->connection_id().empty());
}

TEST_F(RegistryTest, ConnectFailuresFollowTheErrorModel) {
  Call call = Bearer("dev-1");
  // The codes are Connect's numbers: 3 invalid_argument, 5 not_found, 14 unavailable. A there of
  // another org gets the same code and reason as one that does not exist.
  struct Case {
    const char* name;
    Call call;
    std::string there;
    int code;
    int reason;
  } cases[] = {
      {"unknown there", call, "nope", 5, pb::REASON_THERE_UNKNOWN},
      {"there of another org", call, "other-org", 5, pb::REASON_THERE_UNKNOWN},
      {"offline there", call, "down", 14, pb::REASON_THERE_OFFLINE},
      {"no token", Call{}, "box", kUnauthenticated, 0},
      {"unknown token", Call{.authorization = "Bearer nope"}, "box", kUnauthenticated, 0},
      {"empty there name", call, "", 3, pb::REASON_INVALID_REQUEST},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<pb::ConnectResponse> r = ConnectTo(c.call, c.there);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(FailureOf(r.err()).code, c.code);
    EXPECT_EQ(FailureOf(r.err()).reason, c.reason);
  }
  // Exactly the token's lifetime, since the clock has stood still since the exchange: a token
  // counts as expired at its expiry instant, not after it.
  clock_.Advance(15 * kMinute);
  Result<pb::ConnectResponse> expired = ConnectTo(call, "box");
  ASSERT_FALSE(expired.ok());
  EXPECT_EQ(FailureOf(expired.err()).reason, pb::REASON_TOKEN_EXPIRED);
}

TEST_F(RegistryTest, DeviceServicesOverrideTheThereDefault) {
  // Grants services for box to this device. It goes into the file, so the registry learns of it
  // through the ApplyConfig below.
  EnrollDevice("dev-3", {{"box", {"tcp:8000-8100"}}});
  RegistryConfig cfg = *LoadConfig(platform::JoinPath({dir_, "reg", kConfigFile}));
  // Added again because the file has no theres and ApplyConfig replaces the whole configuration,
  // the fixture's box included.
  cfg.theres.push_back(ThereEntry{.name = "box", .node_key = NodeKey(7), .services = {"ssh"}});
  // An Error is true when it holds a failure, so ASSERT_FALSE means success here and for
  // SaveConfig below.
  ASSERT_FALSE(reg_->ApplyConfig(cfg));
  Result<pb::ConnectResponse> r = ConnectTo(Bearer("dev-3"), "box");
  ASSERT_TRUE(r.ok()) << r.err().Text();
  // The device's list replaces the there's "ssh" and is not merged with it.
  EXPECT_EQ(std::vector<std::string>(r->services().begin(), r->services().end()),
            std::vector<std::string>{"tcp:8000-8100"});
}

// The names of the leaf's URI subject alternative names.
std::vector<std::string> URIs(X509* cert) {
  std::vector<std::string> out;
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  // names is null when the certificate has no such extension; the loop is then skipped, and
  // freeing null is allowed.
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
    if (gn->type == GEN_URI) {
      // The length is passed along because an ASN.1 string need not end in a zero byte.
      out.emplace_back(
          reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.uniformResourceIdentifier)),
          ASN1_STRING_length(gn->d.uniformResourceIdentifier));
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

// Returns null when the text does not parse; the caller frees the certificate. The BIO reads pem
// in place without copying, so it is freed while pem still exists.
X509* ReadCert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return cert;
}

TEST_F(RegistryTest, RenewRelayCertIssuesAChainedCertForTheNodeKey) {
  clock_.Advance(1500 * kMillisecond);  // issuance truncates to whole seconds
  pb::RenewRelayCertRequest req;
  req.set_node_key(NodeKey(1));
  Result<pb::RenewRelayCertResponse> r = reg_->RenewRelayCert(Bearer("dev-1"), req);
  ASSERT_TRUE(r.ok()) << r.err().Text();

  X509* leaf = ReadCert(r->relay_cert_pem());
  X509* root = ReadCert(ca_->CertPEM());
  ASSERT_NE(leaf, nullptr);
  ASSERT_NE(root, nullptr);
  X509_STORE* store = X509_STORE_new();
  // The store takes its own reference, so root still has to be freed at the end.
  X509_STORE_add_cert(store, root);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf, nullptr);
  // OpenSSL would otherwise check validity against the real time, while these certificates are
  // dated by the manual clock. The extra minute lands inside the two hours of validity.
  X509_STORE_CTX_set_time(ctx, 0, static_cast<time_t>(clock_.Now().UnixSec() + 60));
  EXPECT_EQ(X509_verify_cert(ctx), 1)
      << X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);

  // The order is part of the comparison: device, org, node.
  EXPECT_EQ(URIs(leaf), (std::vector<std::string>{"cobble://device/dev-1", "cobble://org/org-dev",
                                                  "cobble://node/" + NodeKey(1)}));
  time_t from = 0, to = 0;
  struct tm tm_from {
  }, tm_to{};
  ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notBefore(leaf), &tm_from), 1);
  ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notAfter(leaf), &tm_to), 1);
  // ASN.1 times are in UTC, so timegm is used; mktime would shift them by the local time zone.
  from = timegm(&tm_from);
  to = timegm(&tm_to);
  EXPECT_EQ(from, clock_.Now().UnixSec());
  // The "2h" from the fixture, 7200 seconds.
  EXPECT_EQ(to - from, 2 * 3600);
  EXPECT_EQ(r->not_after().seconds(), to);
  X509_free(leaf);
  X509_free(root);

  req.set_node_key("nodekey:zz");
  // Needs a jti of its own because the default was spent above; the token is good, so the
  // malformed node key is what gets refused.
  Result<pb::RenewRelayCertResponse> bad = reg_->RenewRelayCert(Bearer("dev-1", "j2"), req);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(FailureOf(bad.err()).reason, pb::REASON_INVALID_REQUEST);
}

TEST_F(RegistryTest, InjectedFaultsAnswerTheGivenNumberOfCalls) {
  Call call = Bearer("dev-1");
  // Named by method name here and by full path in the count below, so both spellings have to lead
  // to the same procedure. The fault goes from times 2 to 1 to 0 over two calls and is then gone,
  // so the third succeeds.
  reg_->InjectFault("Connect", Fault{.code = connect::Code::kUnavailable,
                                     .reason = pb::REASON_THERE_OFFLINE,
                                     .retry_after = 2 * kSecond,
                                     .times = 2});
  for (int i = 0; i < 2; ++i) {
    Result<pb::ConnectResponse> r = ConnectTo(call, "box");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(FailureOf(r.err()).code, 14);
    EXPECT_EQ(FailureOf(r.err()).reason, pb::REASON_THERE_OFFLINE);
    EXPECT_EQ(FailureOf(r.err()).retry_after_ms, 2000);
  }
  EXPECT_TRUE(ConnectTo(call, "box").ok());
  // Two faulted calls and one that succeeded.
  EXPECT_EQ(reg_->Calls("/cobbleward.registry.v1.DeviceService/Connect"), 3);
  // The one exchange made by Bearer.
  EXPECT_EQ(reg_->Calls("ExchangeDeviceAssertion"), 1);
}

TEST_F(RegistryTest, DelayedCallWaitsForTheClockAndShutdownEndsIt) {
  Call call = Bearer("dev-1");
  reg_->SetDelay("Connect", 5 * kSecond);
  // Atomic because it is read while the thread runs. result is a plain variable and is read after
  // join.
  std::atomic<bool> done{false};
  Result<pb::ConnectResponse> result = Error::New("not run");
  std::thread t([&] {
    result = ConnectTo(call, "box");
    done = true;
  });
  // Waits until the call has set its timer; advancing the clock before that would leave the call
  // waiting for a moment still five seconds ahead.
  ASSERT_TRUE(clock_.BlockUntilTimers(1, 10 * kSecond));
  EXPECT_FALSE(done);
  clock_.Advance(5 * kSecond);
  t.join();
  EXPECT_TRUE(result.ok()) << result.err().Text();

  std::thread t2([&] { result = ConnectTo(call, "box"); });
  // The delay is still set and the clock is not advanced again, so Shutdown is what ends this
  // call.
  ASSERT_TRUE(clock_.BlockUntilTimers(1, 10 * kSecond));
  reg_->Shutdown();
  t2.join();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(FailureOf(result.err()).code, 14);
}

TEST_F(RegistryTest, ConfigFileIsReread) {
  std::string path = platform::JoinPath({dir_, "reg", kConfigFile});
  Registry::Options opts;
  opts.ca = ca_;
  // No initial configuration is given, so the devices can come from the file alone, read while New
  // runs.
  opts.config_path = path;
  opts.audiences = {kAud};
  opts.clock = &clock_;
  Result<std::unique_ptr<Registry>> reg = Registry::New(std::move(opts));
  ASSERT_TRUE(reg.ok()) << reg.err().Text();
  // Replaces the fixture's registry so that the helpers use this one.
  reg_ = std::move(reg).value();
  Call call = Bearer("dev-1");  // the device came from the file

  RegistryConfig cfg = *LoadConfig(path);
  cfg.theres.push_back(ThereEntry{.name = "box", .node_key = NodeKey(7), .services = {"ssh"}});
  cfg.faults.push_back(FaultEntry{
      .procedure = "Connect", .code = "resource_exhausted", .reason = "rate_limited", .times = 1});
  ASSERT_FALSE(SaveConfig(path, cfg));
  // The changed file is picked up by this very call, before it is answered, and the token issued
  // earlier stays valid across the reload.
  Result<pb::ConnectResponse> r = ConnectTo(call, "box");
  ASSERT_FALSE(r.ok());
  // Code 8 is resource_exhausted. The reason was written as "rate_limited" and is completed to the
  // enum's name.
  EXPECT_EQ(FailureOf(r.err()).code, 8);
  EXPECT_EQ(FailureOf(r.err()).reason, pb::REASON_RATE_LIMITED);
  // The file has not changed since, so it is not reread; a reread would bring the used-up fault
  // back.
  EXPECT_TRUE(ConnectTo(call, "box").ok());

  cfg.devices[0].revoked = true;
  // Without this, loading the new file would queue the fault afresh.
  cfg.faults.clear();
  ASSERT_FALSE(SaveConfig(path, cfg));
  EXPECT_EQ(FailureOf(ConnectTo(call, "box").err()).reason, pb::REASON_DEVICE_REVOKED);

  // A broken file keeps the configuration that was in force.
  ASSERT_FALSE(SaveConfig(path, RegistryConfig{.token_ttl = "soon"}));
  EXPECT_EQ(FailureOf(ConnectTo(call, "box").err()).reason, pb::REASON_DEVICE_REVOKED);
}

TEST_F(RegistryTest, EnrollWritesTheAppState) {
  EnrollOptions opts;
  std::string app = platform::JoinPath({dir_, "app-x"});
  opts.app_state_dir = app;
  // Mixed case and a trailing slash, to show that the URL is stored in normalised form.
  opts.base_url = "HTTP://LocalHost:4000/";
  opts.device_id = "dev-x";
  Result<Enrolment> e = Enroll(opts);
  ASSERT_TRUE(e.ok()) << e.err().Text();
  EXPECT_EQ(e->base_url, "http://localhost:4000");
  EXPECT_EQ(e->account_dir, app + "/" + AccountDirName("http://localhost:4000"));
  // The directory name is "accounts/" followed by 16 characters.
  EXPECT_EQ(AccountDirName("http://localhost:4000").size(), std::string("accounts/").size() + 16);

  Result<nlohmann::json> desktop = json::Parse(*platform::ReadFile(app + "/desktop.json"));
  ASSERT_TRUE(desktop.ok());
  EXPECT_EQ((*desktop)["active"], "http://localhost:4000");
  EXPECT_EQ((*desktop)["accounts"].size(), 1u);
  Result<nlohmann::json> account =
      json::Parse(*platform::ReadFile(e->account_dir + "/account.json"));
  ASSERT_TRUE(account.ok());
  EXPECT_EQ((*account)["base_url"], "http://localhost:4000");
  EXPECT_EQ((*account)["device_id"], "dev-x");
  EXPECT_EQ((*account)["relay_cert_not_after"], "0001-01-01T00:00:00Z");
  Result<tunneladdr::Key> priv =
      tunneladdr::ParsePrivateKey((*account)["node_key"].get<std::string>());
  ASSERT_TRUE(priv.ok());
  // The account file keeps the private node key and the result carries the public one; deriving
  // one from the other proves they are a pair.
  EXPECT_EQ(tunneladdr::FormatPublicKey(*tunneladdr::PublicKeyOf(*priv)), e->node_public_key);

  platform::FileKeyStore keys(app + "/keys");
  // Asked for by the normalised URL, although enrolment was given another spelling.
  Result<platform::SignerPtr> key = keys.MachineKey("http://localhost:4000");
  ASSERT_TRUE(key.ok()) << key.err().Text();
  EXPECT_EQ(*PublicKeyDERFromPEM(e->machine_public_key_pem), (*key)->PublicKeyDER());

  // Enrolling again keeps one account entry and replaces the key.
  Result<Enrolment> again = Enroll(opts);
  ASSERT_TRUE(again.ok());
  EXPECT_NE(again->machine_public_key_pem, e->machine_public_key_pem);
  EXPECT_EQ(json::Parse(*platform::ReadFile(app + "/desktop.json"))->at("accounts").size(), 1u);

  // Each URL has one part a base URL may not have, or lacks the host. A lone trailing slash was
  // accepted above, while a real path is refused.
  struct Case {
    const char* name;
    const char* url;
  } bad[] = {{"path", "http://localhost:4000/x"},
             {"query", "http://localhost?x"},
             {"user", "http://u@localhost"},
             {"scheme", "ftp://localhost"},
             {"no host", "http://"}};
  for (const Case& c : bad) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(NormaliseBaseURL(c.url).ok());
  }
}

TEST(CATest, PersistsAcrossLoads) {
  testsupport::TempDir tmp("devregistry-");
  std::string dir = tmp.path();
  Result<std::unique_ptr<CA>> a = CA::LoadOrCreate(dir, Time::Now());
  ASSERT_TRUE(a.ok()) << a.err().Text();
  // The directory now holds a CA, so this call has to load it; a newly generated one would have a
  // different certificate.
  Result<std::unique_ptr<CA>> b = CA::LoadOrCreate(dir, Time::Now());
  ASSERT_TRUE(b.ok()) << b.err().Text();
  EXPECT_EQ((*a)->CertPEM(), (*b)->CertPEM());
  // Space, slash and percent sign become %20, %2F and %25, so a value cannot add a path segment to
  // the URI.
  EXPECT_EQ(CobbleURI("device", "a b/%"), "cobble://device/a%20b%2F%25");
}

}  // namespace
}  // namespace cobble::devstack
