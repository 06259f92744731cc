/*
 * Tests the registry client without a real registry. FakeRegistry stands behind Config::Unary,
 * records each request and answers from scripted replies, while a manual clock replaces time for
 * token age, assertions and retry waits. ClientTest joins the two with a file key store in a
 * temporary directory, and the tests compare the recorded calls with what Client returns. Tests
 * that reach a retry wait run the client on a second thread, because the clock has to be advanced,
 * or the context cancelled, from the first. ServiceClient is tried against a loopback port and
 * ValidateBaseURL directly, both without the fake.
 */
#include "cli-sdk/here/regclient/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "contracts/cobbleward/procedures.h"
#include "contracts/lib/clock/manual.h"
#include "tests/support/temp_dir.h"

namespace cobble::regclient {
namespace {

using connect::Code;

// Tells a local refusal from a network attempt by the error alone: the refused procedures must
// give their exact text, and the offered one must fail as unavailable because nothing listens at
// the address.
TEST(ServiceClientTest, OffersOnlyUnaryProcedures) {
  // A loopback port bound but not listening: a call that reaches the network is refused.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  // The port in addr is still zero here, so the kernel picks a free one; getsockname then writes
  // the chosen port back into addr for the URL. The socket stays open until the end of the test so
  // that no other process can take the port and answer.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ServiceClient device(std::make_shared<connect::HTTPClient>(),
                       "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)),
                       "cobbleward.registry.v1.DeviceService");
  struct Case {
    const char* name;
    std::string_view procedure;
    std::string want;
  };
  const Case cases[] = {
      {"server-streaming", contracts::kDeviceServiceWatchTheres,
       "regclient: \"/cobbleward.registry.v1.DeviceService/WatchTheres\" is a streaming "
       "procedure; only unary calls are offered"},
      {"another service", contracts::kAuthServiceExchangeDeviceAssertion,
       "regclient: no such procedure "
       "\"/cobbleward.registry.v1.AuthService/ExchangeDeviceAssertion\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases pass WatchTheres messages, although the second names an exchange procedure. That
    // works because the procedure is refused by its path before a message would be sent.
    registryv1::WatchTheresRequest request;
    registryv1::WatchTheresResponse response;
    EXPECT_EQ(device.Call(Context(), c.procedure, request, &response, {}).Text(), c.want);
  }
  // A unary procedure of the service is offered: it goes to the network, which is not there.
  registryv1::ConnectRequest request;
  registryv1::ConnectResponse response;
  // Unavailable is the code for a refused connection. A procedure wrongly left out of the client's
  // table would fail with the "no such procedure" text instead.
  EXPECT_EQ(connect::CodeOf(
                device.Call(Context(), contracts::kDeviceServiceConnect, request, &response, {})),
            connect::Code::kUnavailable);
  ::close(fd);
}

// Covers both sides of the base URL rule in one table: accepted inputs are compared with their
// normalised form, refused ones with the error's identity and text.
TEST(ValidateBaseURLTest, AcceptsHTTPSAndDevLocalhostOnly) {
  struct Case {
    const char* name;
    const char* raw;
    bool dev;
    const char* want;  // nullptr: refused
  };
  const Case cases[] = {
      {"plain https", "https://registry.example", false, "https://registry.example"},
      {"upper case, port, slash", "HTTPS://Registry.Example:8443/", false,
       "https://registry.example:8443"},
      {"ipv6 literal", "https://[::1]:443", false, "https://[::1]:443"},
      {"dev localhost with port", "http://localhost:8080", true, "http://localhost:8080"},
      {"localhost without dev", "http://localhost:8080", false, nullptr},
      {"loopback digits even in dev", "http://127.0.0.1:8080", true, nullptr},
      {"upper-case localhost in dev", "http://LOCALHOST:8080", true, nullptr},
      {"plain http elsewhere in dev", "http://registry.example", true, nullptr},
      {"further path", "https://registry.example/api", false, nullptr},
      {"double slash path", "https://registry.example//", false, nullptr},
      {"query", "https://registry.example/?a=b", false, nullptr},
      {"empty query", "https://registry.example?", false, nullptr},
      {"fragment", "https://registry.example#top", false, nullptr},
      {"user information", "https://user@registry.example", false, nullptr},
      {"no host", "https:///", false, nullptr},
      {"no scheme", "registry.example", false, nullptr},
      {"bad port", "https://registry.example:x1", false, nullptr},
      {"space in host", "https://regi stry.example", false, nullptr},
      {"other scheme", "ftp://registry.example", false, nullptr},
      {"empty", "", false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> got = ValidateBaseURL(c.raw, c.dev);
    if (c.want != nullptr) {
      ASSERT_TRUE(got.ok()) << got.err().Text();
      EXPECT_EQ(*got, c.want);
      continue;
    }
    ASSERT_FALSE(got.ok()) << *got;
    EXPECT_TRUE(Is(got.err(), ErrBaseURL));
    // The message quotes the input exactly as given, not a lower-cased or trimmed form, so the
    // owner can find it again in the configuration.
    EXPECT_EQ(got.err().Text(), ErrBaseURL.Text() + ": " + Quote(c.raw));
  }
}

// Decodes unpadded base64url by collecting 6 bits per character and emitting a byte whenever 8 are
// there. For "QUI" the values are 16, 20 and 8: after two characters 12 bits are held and 65 ('A')
// comes out, after the third 10 bits are held and 66 ('B') comes out. The last 2 bits are dropped
// without a check that they are zero.
std::string Base64URLDecode(std::string_view in) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      v = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      v = c - '0' + 52;
    } else if (c == '-') {
      v = 62;
    } else if (c == '_') {
      v = 63;
    } else {
      // Padding lands here too, since "=" is outside the alphabet. The test is marked as failed
      // and the caller gets an empty string, which the later comparisons then reject.
      ADD_FAILURE() << "not base64url without padding: " << in;
      return "";
    }
    // Old bits are never cleared from acc. At most 12 of them are still needed at this point, so
    // those shifted out at the top of the 32-bit value are already used, and the 0xff mask hides
    // the rest.
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

// Cuts a token at its dots and keeps empty pieces: "a..b" gives "a", "" and "b", and an empty
// string gives one empty piece. A compact JWT must therefore give exactly three.
std::vector<std::string> SplitDots(const std::string& s) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t dot; (dot = s.find('.', start)) != std::string::npos; start = dot + 1) {
    parts.push_back(s.substr(start, dot - start));
  }
  // The text after the last dot has no dot to end it, so the loop leaves it out and it is added
  // here.
  parts.push_back(s.substr(start));
  return parts;
}

// Checks the compact ES256 signature of `jwt` against `pkey`.
bool VerifyES256(const std::string& jwt, EVP_PKEY* pkey) {
  // The signature covers everything before the last dot, which is header, dot and claims in their
  // encoded form. `last` serves both as the cut and, below, as the length of the signed text.
  const size_t last = jwt.rfind('.');
  const std::string raw = Base64URLDecode(jwt.substr(last + 1));
  // An ES256 signature in a JWT is the two P-256 numbers r and s, 32 bytes each, with no framing.
  // A DER signature in its place would have another shape and is refused here.
  if (raw.size() != 64) return false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(raw.data());
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // OpenSSL verifies DER, so the two halves are turned into numbers and encoded again. set0 hands
  // both numbers over to sig, which is why freeing sig is enough and they must not be freed
  // separately.
  ECDSA_SIG_set0(sig, BN_bin2bn(bytes, 32, nullptr), BN_bin2bn(bytes + 32, 32, nullptr));
  unsigned char* der = nullptr;
  // With der null, i2d_ECDSA_SIG allocates the buffer itself; it has to be released with
  // OPENSSL_free below.
  const int der_len = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // Both calls are compared with 1 because OpenSSL can report an error with a negative value,
  // which would count as true if it were converted to bool.
  const bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, pkey) == 1 &&
                  EVP_DigestVerify(md, der, der_len,
                                   reinterpret_cast<const unsigned char*>(jwt.data()), last) == 1;
  EVP_MD_CTX_free(md);
  OPENSSL_free(der);
  return ok;
}

// A scripted registry behind Config::Unary. Each procedure answers from its queue of scripted
// replies; when the queue is empty, exchanges hand out "tok-N" and device calls succeed.
class FakeRegistry {
 public:
  // What one request looked like on arrival. The assertion and connect fields are filled just for
  // their own procedure and stay empty for others.
  struct Call {
    std::string procedure;
    connect::Headers headers;
    std::string assertion;               // for exchanges
    registryv1::ConnectRequest connect;  // for Connect
    std::optional<MonoTime> deadline;
    MonoTime arrived{};  // steady time when the call reached the registry
  };
  using Reply = std::function<cobble::Error(google::protobuf::Message* response)>;

  // The returned function holds a bare pointer to this registry, so the registry has to outlive
  // each client that was given it.
  UnaryFunc Func() {
    return [this](const Context& ctx, std::string_view procedure,
                  const google::protobuf::Message& request, google::protobuf::Message* response,
                  const connect::Headers& headers) {
      return Serve(ctx, procedure, request, response, headers);
    };
  }

  // Replies are used up in the order they were scripted, one per call of that procedure. A reply
  // left over would be served to a later client on the same registry, so table tests must use up
  // what they script.
  void Script(std::string_view procedure, Reply reply) {
    MutexLock lock(mu_);
    scripts_[std::string(procedure)].push_back(std::move(reply));
  }
  // Queues n equal failures. The reason travels as a serialized ErrorDetail attached to the
  // CallError under its message type name, which lets a test combine any code with any reason,
  // such as permission denied with a draining registry.
  void ScriptFailures(std::string_view procedure, int n, Code code, registryv1::Reason reason) {
    for (int i = 0; i < n; ++i) {
      // code and reason are captured by value because the reply runs long after this call has
      // returned.
      Script(procedure, [code, reason](google::protobuf::Message*) {
        registryv1::ErrorDetail detail;
        detail.set_reason(reason);
        return cobble::Error::Make<connect::CallError>(
            code, "scripted",
            std::vector<connect::ErrorDetail>{
                {"cobbleward.registry.v1.ErrorDetail", detail.SerializeAsString()}});
      });
    }
  }
  // Sets the expiry of exchanged tokens (none when zero).
  void SetTokenExpiry(Time t) {
    MutexLock lock(mu_);
    expiry_ = t;
  }

  std::vector<Call> Calls() {
    MutexLock lock(mu_);
    // A copy is returned, so a test can walk through the calls while a client thread is still
    // adding new ones.
    return calls_;
  }
  int Count(std::string_view procedure) {
    int n = 0;
    // Goes through Calls, which takes and releases the lock itself; holding mu_ here as well would
    // lock it twice. Each match adds 1, since the comparison converts to 0 or 1.
    for (const Call& c : Calls()) n += c.procedure == procedure;
    return n;
  }

 private:
  // Handles a call in two steps: under the lock it records the request and takes what it needs for
  // the answer, then it answers with the lock released.
  cobble::Error Serve(const Context& ctx, std::string_view procedure,
                      const google::protobuf::Message& request, google::protobuf::Message* response,
                      const connect::Headers& headers) {
    Reply reply;
    Time expiry;
    int token_number;
    {
      MutexLock lock(mu_);
      Call call{std::string(procedure), headers, "", {}, ctx.Deadline()};
      call.arrived = std::chrono::steady_clock::now();
      if (procedure == contracts::kAuthServiceExchangeDeviceAssertion) {
        // The cast is unchecked and relies on the procedure path to tell the message's real type;
        // a client that paired a path with the wrong message would break here.
        call.assertion =
            static_cast<const registryv1::ExchangeDeviceAssertionRequest&>(request).assertion();
      } else if (procedure == contracts::kDeviceServiceConnect) {
        call.connect = static_cast<const registryv1::ConnectRequest&>(request);
      }
      // Recorded before the answer is chosen, so failed attempts count as well. The retry tests
      // depend on that.
      calls_.push_back(std::move(call));
      auto& queue = scripts_[std::string(procedure)];
      if (!queue.empty()) {
        // The reply is moved out so that it can run after the lock is released. A reply may block,
        // as in ConcurrentCallersShareOneExchange, and the test must still be able to call Count
        // meanwhile.
        reply = std::move(queue.front());
        queue.pop_front();
      }
      expiry = expiry_;
      // Counts calls of all procedures, scripted ones included, not just exchanges. An exchange, a
      // Connect and a second exchange therefore hand out "tok-1" and "tok-3", with 2 spent on the
      // Connect.
      token_number = ++tokens_;
    }
    if (reply) return reply(response);
    if (procedure == contracts::kAuthServiceExchangeDeviceAssertion) {
      auto* r = static_cast<registryv1::ExchangeDeviceAssertionResponse*>(response);
      r->set_access_token(Sprintf("tok-%d", token_number));
      // Without an expiry the field is left unset rather than set to the epoch, which is how the
      // tests play a registry that gives no expiry.
      if (!expiry.IsZero()) {
        r->mutable_expires_at()->set_seconds(expiry.UnixSec());
        r->mutable_expires_at()->set_nanos(static_cast<int32_t>(expiry.UnixNano() % 1000000000));
      }
    } else if (procedure == contracts::kDeviceServiceConnect) {
      static_cast<registryv1::ConnectResponse*>(response)->set_connection_id("conn-1");
    }
    // Other procedures, such as RenewRelayCert, succeed with the response left as the caller
    // passed it.
    return {};
  }

  Mutex mu_;
  std::map<std::string, std::deque<Reply>> scripts_ GUARDED_BY(mu_);
  std::vector<Call> calls_ GUARDED_BY(mu_);
  Time expiry_ GUARDED_BY(mu_);
  int tokens_ GUARDED_BY(mu_) = 0;
};

// Already in normalised form, because the machine key is stored under this name. NewClient passes
// a differently written URL, so the key is found only if Client normalises it before the lookup.
constexpr char kBase[] = "https://registry.example";

// Gives each test a fresh key store, clock and registry. Clients made in a test body are destroyed
// before these members, which they point to.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = platform::NewFileKeyStore(dir_ + "/keys");
    ASSERT_TRUE(store.ok()) << store.err().Text();
    keys_ = *store;
    auto signer = keys_->Create(kBase);
    ASSERT_TRUE(signer.ok()) << signer.err().Text();
    signer_ = *signer;
  }

  // Builds a client whose clock, jitter, registry and revocation callback are under the test's
  // control. If New fails, the test is marked as failed and null is returned. The default of
  // "dev-1" stands for an enrolled device; an empty string means none.
  std::unique_ptr<Client> NewClient(std::string device_id = "dev-1") {
    auto client = Client::New({.BaseURL = "HTTPS://Registry.Example/",
                               .DeviceID = std::move(device_id),
                               .Keys = keys_,
                               .Clock = &clock_,
                               // The largest delay every time, so the waits are known.
                               .Rand = [](int64_t n) { return n - 1; },
                               .OnDeviceRevoked = [this] { ++revoked_; },
                               .Unary = registry_.Func()});
    EXPECT_TRUE(client.ok()) << client.err().Text();
    return client.ok() ? std::move(*client) : nullptr;
  }

  // Runs `fn` on a thread and advances the clock through the retry waits it will make.
  void WithWaits(const std::vector<Duration>& waits, const std::function<void()>& fn) {
    std::thread worker(fn);
    for (Duration d : waits) {
      // The clock may move only once the worker is waiting. If it moved earlier, the worker would
      // start its wait from the later time, and nothing would be left to end it.
      ASSERT_TRUE(clock_.BlockUntilTimers(1, 10 * kSecond)) << "no retry wait started";
      clock_.Advance(d);
    }
    worker.join();
  }

  testsupport::TempDir tmp_{"regclient_test.", "/tmp"};
  // Initialised from tmp_, so it has to be declared after it.
  const std::string dir_ = tmp_.path();
  std::shared_ptr<platform::FileKeyStore> keys_;
  platform::SignerPtr signer_;
  clock::Manual clock_{Time::Unix(1767261600, 0)};  // 2026-01-01T10:00:00Z
  FakeRegistry registry_;
  // Atomic because the callback runs on whichever thread finds the revocation.
  std::atomic<int> revoked_{0};
};

// Each refused config has one fault, so the error shows which check fired: the first has keys but
// plain http without Dev, the second a good URL but no keys.
TEST_F(ClientTest, NewChecksConfig) {
  Result<std::unique_ptr<Client>> bad = Client::New({.BaseURL = "http://x", .Keys = keys_});
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(Is(bad.err(), ErrBaseURL));
  Result<std::unique_ptr<Client>> no_keys = Client::New({.BaseURL = kBase});
  ASSERT_FALSE(no_keys.ok());
  EXPECT_EQ(no_keys.err().Text(), "regclient: Keys is required");
  auto ok = NewClient();
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(ok->base(), kBase);
  EXPECT_EQ(ok->DeviceID(), "dev-1");
  EXPECT_TRUE(registry_.Calls().empty()) << "New makes no call";
}

// Takes two assertions from one client, 1.5 s apart, and checks each byte for byte as far as it
// can be predicted; the random identifier is checked by its shape and the signature with the key
// itself.
TEST_F(ClientTest, AssertionIsSignedES256WithExactHeaderAndClaims) {
  // Characters a JSON encoder escapes for HTML show the claims go through the shared encoder.
  auto client = NewClient("dev<&>1");
  ASSERT_TRUE(client->AccessToken(Context()).ok());
  clock_.Advance(1500 * kMillisecond);  // iat truncates to whole seconds
  // The cached token is only 1.5 s old and would be reused; dropping it forces the second exchange
  // that the test needs.
  client->Invalidate();
  ASSERT_TRUE(client->AccessToken(Context()).ok());

  std::vector<FakeRegistry::Call> calls = registry_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  std::vector<std::string> jtis;
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(calls[i].headers.empty()) << "the exchange carries no Authorization";
    std::vector<std::string> parts = SplitDots(calls[i].assertion);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(Base64URLDecode(parts[0]), R"({"alg":"ES256","typ":"JWT"})");
    const std::string claims = Base64URLDecode(parts[1]);
    // The second assertion is made at 1.5 s past the start, which truncates to 1 s, so the
    // expected time is just the start plus the index.
    const int64_t iat = 1767261600 + static_cast<int64_t>(i);
    // Fixes the order of the keys, the escaping and the lifetime of 60 s in one comparison.
    // Everything up to the opening quote of "jti" is known in advance.
    const std::string prefix =
        Sprintf(R"({"iss":"dev\u003c\u0026\u003e1","sub":"dev\u003c\u0026\u003e1",)"
                R"("aud":"https://registry.example","iat":%d,"exp":%d,"jti":")",
                iat, iat + 60);
    ASSERT_EQ(claims.substr(0, prefix.size()), prefix) << claims;
    const std::string jti = claims.substr(prefix.size());
    // 32 hexadecimal digits, the closing quote and the closing brace make 34. The first character
    // that is not a hexadecimal digit must then be the quote at index 32.
    ASSERT_EQ(jti.size(), 34u) << claims;
    EXPECT_EQ(jti.substr(32), "\"}");
    EXPECT_EQ(jti.find_first_not_of("0123456789abcdef"), 32u);
    jtis.push_back(jti);
    EXPECT_TRUE(VerifyES256(calls[i].assertion, signer_->pkey()));
  }
  EXPECT_NE(jtis[0], jtis[1]);
  // A changed signing text must not verify.
  std::string tampered = calls[0].assertion;
  // Flips the lowest bit of the second character of the claims part. The signature after the last
  // dot stays as it was, so a failed check is due to the changed text alone.
  tampered[tampered.find('.') + 2] ^= 1;
  EXPECT_FALSE(VerifyES256(tampered, signer_->pkey()));
}

// Probes the end of the reuse window from both sides: one second before it the cached token must
// come back, and at the exact moment a new one. With a 5 minute expiry that means 4:59 and 5:00.
TEST_F(ClientTest, TokenReusedForTwelveMinutesAndNeverPastRegistryExpiry) {
  const Time start = clock_.Now();
  struct Case {
    const char* name;
    Duration expires_in;  // zero: the registry gives no expiry
    Duration reused_until;
  };
  const Case cases[] = {
      {"long expiry: twelve minutes", kHour, 12 * kMinute},
      {"short expiry wins", 5 * kMinute, 5 * kMinute},
      {"no expiry: twelve minutes", Duration::zero(), 12 * kMinute},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts again at the same instant with a new client, whose cache is empty. The
    // registry is shared between cases, which is why exchanges are counted against `before`.
    clock_.Set(start);
    auto client = NewClient();
    registry_.SetTokenExpiry(c.expires_in == Duration::zero() ? Time() : start.Add(c.expires_in));
    const int before = registry_.Count(contracts::kAuthServiceExchangeDeviceAssertion);
    Result<std::string> first = client->AccessToken(Context());
    ASSERT_TRUE(first.ok()) << first.err().Text();
    clock_.Set(start.Add(c.reused_until - kSecond));
    Result<std::string> again = client->AccessToken(Context());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *first);
    clock_.Set(start.Add(c.reused_until));
    // For the short expiry the registry still gives the old expiry, already reached at this
    // moment. The new token must be returned all the same rather than lead to another exchange.
    Result<std::string> fresh = client->AccessToken(Context());
    ASSERT_TRUE(fresh.ok());
    EXPECT_NE(*fresh, *first);
    // The first call and the one at the boundary; the one between them must not have reached the
    // registry.
    EXPECT_EQ(registry_.Count(contracts::kAuthServiceExchangeDeviceAssertion) - before, 2);
  }
}

// Makes the start and the end of an exchange differ by 3 s, since otherwise measuring from either
// would give the same window.
TEST_F(ClientTest, TokenReuseWindowStartsWhenTheExchangeBegan) {
  const Time start = clock_.Now();
  auto client = NewClient();
  // The registry is draining twice, so the exchange ends 3 s (two retry waits) after it began.
  registry_.ScriptFailures(contracts::kAuthServiceExchangeDeviceAssertion, 2, Code::kUnavailable,
                           registryv1::REASON_REGISTRY_DRAINING);
  // Starts as an error so that a call that never ran cannot pass for a success.
  Result<std::string> first = cobble::Error::New("unset");
  WithWaits({kSecond, 2 * kSecond}, [&] { first = client->AccessToken(Context()); });
  ASSERT_TRUE(first.ok()) << first.err().Text();
  ASSERT_EQ(clock_.Now(), start.Add(3 * kSecond));

  clock_.Set(start.Add(12 * kMinute - kSecond));
  Result<std::string> again = client->AccessToken(Context());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *first);
  // Twelve minutes after the exchange began, not after it ended.
  clock_.Set(start.Add(12 * kMinute));
  // The token is only 11 min 57 s old counted from its arrival, so a window measured from the end
  // of the exchange would still return the old one here.
  Result<std::string> fresh = client->AccessToken(Context());
  ASSERT_TRUE(fresh.ok());
  EXPECT_NE(*fresh, *first);
}

// An empty string also marks an empty cache, so an empty token cannot be kept: the caller gets it
// once and the next call exchanges again.
TEST_F(ClientTest, EmptyTokenIsReturnedAndExchangedAgain) {
  auto client = NewClient();
  registry_.Script(contracts::kAuthServiceExchangeDeviceAssertion,
                   [](google::protobuf::Message*) { return cobble::Error(); });
  Result<std::string> empty = client->AccessToken(Context());
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "");
  Result<std::string> next = client->AccessToken(Context());
  ASSERT_TRUE(next.ok());
  // The scripted exchange used up number 1 although it handed out no token.
  EXPECT_EQ(*next, "tok-2");
}

// True once the thread `tid` of this process is asleep (blocked, here on the refresh lock).
bool ThreadSleeping(pid_t tid) {
  // Linux shows the state letter after the thread's name, as in "42 (name) S ...". If the thread
  // has already gone, the file cannot be read, the line stays empty and the result is false.
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The name in parentheses may itself contain spaces or a ")", so the last ")" is the reliable
  // mark; the state letter follows it after one space.
  const size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'S';
}

// Holds the first exchange open inside a scripted reply while a second caller arrives, then checks
// that one exchange served both. Only one reply is scripted, so an exchange of the second caller's
// own would give it a "tok-N" instead of "shared".
TEST_F(ClientTest, ConcurrentCallersShareOneExchange) {
  auto client = NewClient();
  Mutex mu;
  CondVar cv;
  bool in_exchange = false;
  bool release = false;
  registry_.Script(
      contracts::kAuthServiceExchangeDeviceAssertion, [&](google::protobuf::Message* response) {
        MutexLock lock(mu);
        in_exchange = true;
        cv.SignalAll();
        while (!release) cv.Wait(mu);
        static_cast<registryv1::ExchangeDeviceAssertionResponse*>(response)->set_access_token(
            "shared");
        return cobble::Error();
      });
  Result<std::string> a = cobble::Error::New("unset");
  Result<std::string> b = cobble::Error::New("unset");
  std::thread first([&] { a = client->AccessToken(Context()); });
  {
    // The second thread is started only after the first is inside the exchange; otherwise either
    // could be the one that refreshes.
    MutexLock lock(mu);
    while (!in_exchange) cv.Wait(mu);
  }
  std::atomic<pid_t> second_tid{0};
  std::thread second([&] {
    // Published before the call that blocks, so the main thread knows which thread to watch.
    second_tid = static_cast<pid_t>(syscall(SYS_gettid));
    b = client->AccessToken(Context());
  });
  // Hold the first exchange open until the second caller is blocked (or, were refresh not
  // single-flight, has started an exchange of its own).
  const MonoTime deadline = std::chrono::steady_clock::now() + 10 * kSecond;
  // Ends on the first of three events: time is up, a second exchange was seen, or the second
  // thread is asleep. The test for 0 comes first so that no state is looked up before the thread
  // has published its id.
  while (std::chrono::steady_clock::now() < deadline &&
         registry_.Count(contracts::kAuthServiceExchangeDeviceAssertion) < 2 &&
         (second_tid == 0 || !ThreadSleeping(second_tid))) {
    std::this_thread::yield();
  }
  {
    MutexLock lock(mu);
    release = true;
    cv.SignalAll();
  }
  first.join();
  second.join();
  ASSERT_TRUE(a.ok()) << a.err().Text();
  ASSERT_TRUE(b.ok()) << b.err().Text();
  EXPECT_EQ(*a, "shared");
  EXPECT_EQ(*b, "shared");
  EXPECT_EQ(registry_.Count(contracts::kAuthServiceExchangeDeviceAssertion), 1);
}

// Follows a call from arguments to wire: one exchange, then the device call with the token from
// it, then two more device calls that must reuse that token.
TEST_F(ClientTest, ConnectSendsNameAndBearerToken) {
  auto client = NewClient();
  Result<registryv1::ConnectResponse> resp =
      client->Connect(Context(), "box", false, "ssh", "nodekey:00");
  ASSERT_TRUE(resp.ok()) << resp.err().Text();
  EXPECT_EQ(resp->connection_id(), "conn-1");
  std::vector<FakeRegistry::Call> calls = registry_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].procedure, contracts::kDeviceServiceConnect);
  EXPECT_EQ(calls[1].headers, (connect::Headers{{"Authorization", "Bearer tok-1"}}));
  // The name and the id share one field of the request, so checking which one is set shows that
  // `by_id` was obeyed.
  EXPECT_EQ(calls[1].connect.there_case(), registryv1::ConnectRequest::kThereName);
  EXPECT_EQ(calls[1].connect.there_name(), "box");
  EXPECT_EQ(calls[1].connect.service(), "ssh");
  EXPECT_EQ(calls[1].connect.node_public_key(), "nodekey:00");
  ASSERT_TRUE(calls[1].deadline.has_value()) << "each attempt has its own deadline";
  // NewClient sets no UnaryTimeout, so the default of 10 s applies. The deadline was set before
  // this line runs, so it cannot lie later than now plus 10 s.
  EXPECT_LE(*calls[1].deadline, std::chrono::steady_clock::now() + 10 * kSecond);

  ASSERT_TRUE(client->Connect(Context(), "t-1", true, "tcp:80", "nodekey:00").ok());
  EXPECT_EQ(registry_.Calls().back().connect.there_id(), "t-1");

  Result<registryv1::RenewRelayCertResponse> renewed =
      client->RenewRelayCert(Context(), "nodekey:00");
  ASSERT_TRUE(renewed.ok()) << renewed.err().Text();
  EXPECT_EQ(registry_.Calls().back().procedure, contracts::kDeviceServiceRenewRelayCert);
  EXPECT_EQ(registry_.Count(contracts::kAuthServiceExchangeDeviceAssertion), 1);
}

// Shows that either the code or the reason can make a failure transient: unavailable without a
// reason is retried, and so is a draining registry under permission denied. Four failures use up
// the first try and three retries, with waits of 1, 2 and 4 s, 7 s in all.
TEST_F(ClientTest, RetriesOnlyTransientFailures) {
  struct Case {
    const char* name;
    int failures;
    Code code;
    registryv1::Reason reason;
    std::vector<Duration> waits;  // the jittered waits, at their largest
    int want_calls;
    bool want_ok;
    bool want_exhausted;
  };
  const Case cases[] = {
      {"offline twice, then answers",
       2,
       Code::kUnavailable,
       registryv1::REASON_THERE_OFFLINE,
       {kSecond, 2 * kSecond},
       3,
       true,
       false},
      {"offline four times: retries exhausted",
       4,
       Code::kUnavailable,
       registryv1::REASON_THERE_OFFLINE,
       {kSecond, 2 * kSecond, 4 * kSecond},
       4,
       false,
       true},
      {"draining under another code is still retried",
       1,
       Code::kPermissionDenied,
       registryv1::REASON_REGISTRY_DRAINING,
       {kSecond},
       2,
       true,
       false},
      {"unavailable without reason",
       1,
       Code::kUnavailable,
       registryv1::REASON_UNSPECIFIED,
       {kSecond},
       2,
       true,
       false},
      {"rule denied is returned at once",
       1,
       Code::kPermissionDenied,
       registryv1::REASON_RULE_DENIED,
       {},
       1,
       false,
       false},
      {"internal is returned at once",
       1,
       Code::kInternal,
       registryv1::REASON_INTERNAL,
       {},
       1,
       false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = NewClient();
    // Fetches the token first, so that the calls and waits measured below belong to Connect alone.
    ASSERT_TRUE(client->AccessToken(Context()).ok());
    const int before = registry_.Count(contracts::kDeviceServiceConnect);
    registry_.ScriptFailures(contracts::kDeviceServiceConnect, c.failures, c.code, c.reason);
    const Time start = clock_.Now();
    Result<registryv1::ConnectResponse> resp = cobble::Error::New("unset");
    WithWaits(c.waits, [&] { resp = client->Connect(Context(), "box", false, "ssh", "k"); });
    EXPECT_EQ(registry_.Count(contracts::kDeviceServiceConnect) - before, c.want_calls);
    Duration waited{};
    for (Duration d : c.waits) waited += d;
    EXPECT_EQ(clock_.Now().Sub(start), waited);
    EXPECT_EQ(resp.ok(), c.want_ok);
    if (c.want_ok) continue;
    // The exhausted error is joined with the last failure, so its reason and code must still be
    // found below. An error returned at once must not carry the exhausted mark.
    EXPECT_EQ(Is(resp.err(), backoff::ErrRetriesExhausted), c.want_exhausted);
    EXPECT_EQ(resp.err().Text().rfind("backoff: retries exhausted", 0) == 0, c.want_exhausted);
    EXPECT_EQ(ReasonOf(resp.err()), c.reason);
    EXPECT_EQ(CodeOf(resp.err()), c.code);
    EXPECT_NE(resp.err().Text().find("registry: "), std::string::npos);
  }
}

// Deadlines are measured on the real steady clock, while the retry waits pass on the manual one
// and take almost no real time. The check therefore compares deadlines with recorded arrival times
// instead of with the 7 s of waits.
TEST_F(ClientTest, EveryAttemptGetsItsOwnDeadline) {
  auto client = NewClient();
  ASSERT_TRUE(client->AccessToken(Context()).ok());
  // Index of the first Connect, after the exchange already recorded; the four attempts follow from
  // there.
  const size_t first = registry_.Calls().size();
  registry_.ScriptFailures(contracts::kDeviceServiceConnect, 3, Code::kUnavailable,
                           registryv1::REASON_THERE_OFFLINE);
  Result<registryv1::ConnectResponse> resp = cobble::Error::New("unset");
  WithWaits({kSecond, 2 * kSecond, 4 * kSecond},
            [&] { resp = client->Connect(Context(), "box", false, "ssh", "k"); });
  ASSERT_TRUE(resp.ok()) << resp.err().Text();
  std::vector<FakeRegistry::Call> calls = registry_.Calls();
  ASSERT_EQ(calls.size() - first, 4u);
  for (size_t i = first; i < calls.size(); ++i) {
    SCOPED_TRACE("attempt " + std::to_string(i - first));
    ASSERT_TRUE(calls[i].deadline.has_value());
    EXPECT_LE(*calls[i].deadline, calls[i].arrived + 10 * kSecond);
    // An attempt starts after the one before it reached the registry, so a deadline of its
    // own lies past that moment plus the whole 10 s; one deadline shared by all attempts
    // would not.
    if (i > first) {
      EXPECT_GE(*calls[i].deadline, calls[i - 1].arrived + 10 * kSecond);
    }
  }
}

// A rejected token is dropped and exchanged once, and the call repeated once. A second rejection
// must be returned to the caller instead of starting a loop.
TEST_F(ClientTest, UnauthenticatedCallIsRepeatedOnceWithFreshToken) {
  struct Case {
    const char* name;
    int failures;
    bool want_ok;
  };
  const Case cases[] = {{"one rejection", 1, true}, {"two rejections", 2, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A registry of its own for each case makes the token numbers start at 1 again.
    FakeRegistry registry;
    auto client = Client::New({.BaseURL = kBase,
                               .DeviceID = "dev-1",
                               .Keys = keys_,
                               .Clock = &clock_,
                               .Unary = registry.Func()});
    ASSERT_TRUE(client.ok());
    registry.ScriptFailures(contracts::kDeviceServiceConnect, c.failures, Code::kUnauthenticated,
                            registryv1::REASON_TOKEN_EXPIRED);
    Result<registryv1::ConnectResponse> resp =
        (*client)->Connect(Context(), "box", false, "ssh", "k");
    EXPECT_EQ(resp.ok(), c.want_ok);
    if (!c.want_ok) {
      EXPECT_EQ(CodeOf(resp.err()), Code::kUnauthenticated);
    }
    std::vector<std::string> authorizations;
    for (const FakeRegistry::Call& call : registry.Calls()) {
      if (call.procedure == contracts::kDeviceServiceConnect) {
        authorizations.push_back(call.headers.at(0).second);
      }
    }
    // The numbers follow the calls: exchange 1, rejected Connect 2, exchange 3, repeated Connect
    // 4. Both cases send the same two tokens and differ only in the last answer.
    EXPECT_EQ(authorizations, (std::vector<std::string>{"Bearer tok-1", "Bearer tok-3"}));
    EXPECT_EQ(registry.Count(contracts::kAuthServiceExchangeDeviceAssertion), 2);
    // An expired token is no revocation, although both arrive as unauthenticated; the device must
    // stay enrolled.
    EXPECT_EQ((*client)->DeviceID(), "dev-1");
  }
}

// The revocation may surface in the exchange or in the device call, and both paths must end in the
// same state: key gone, device forgotten, owner told once, and later calls refused locally.
TEST_F(ClientTest, RevocationWipesKeyForgetsDeviceAndCallsBackOnce) {
  struct Case {
    const char* name;
    std::string_view procedure;  // where the registry reports the revocation
  };
  const Case cases[] = {{"during the exchange", contracts::kAuthServiceExchangeDeviceAssertion},
                        {"during a device call", contracts::kDeviceServiceConnect}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case deletes the key, so the second has to create it again. Create runs only when
    // no key is found.
    ASSERT_TRUE(keys_->MachineKey(kBase).ok() || keys_->Create(kBase).ok());
    revoked_ = 0;
    auto client = NewClient();
    registry_.ScriptFailures(c.procedure, 1, Code::kUnauthenticated,
                             registryv1::REASON_DEVICE_REVOKED);
    const size_t before = registry_.Calls().size();
    Result<registryv1::ConnectResponse> resp = client->Connect(Context(), "box", false, "ssh", "k");
    ASSERT_FALSE(resp.ok());
    EXPECT_EQ(ReasonOf(resp.err()), registryv1::REASON_DEVICE_REVOKED);
    EXPECT_EQ(resp.err().Text(), "registry: unauthenticated (device_revoked): scripted");
    EXPECT_EQ(revoked_, 1);
    EXPECT_EQ(client->DeviceID(), "");
    Result<platform::SignerPtr> key = keys_->MachineKey(kBase);
    ASSERT_FALSE(key.ok());
    EXPECT_TRUE(Is(key.err(), platform::ErrNoMachineKey));

    const size_t after = registry_.Calls().size();
    // The exchange case makes one call and the device case two, an exchange and the Connect. A
    // retry or a repeat with a fresh token would go past two in the device case.
    EXPECT_LE(after - before, 2u) << "a revocation is not retried";
    Result<registryv1::ConnectResponse> later =
        client->Connect(Context(), "box", false, "ssh", "k");
    ASSERT_FALSE(later.ok());
    EXPECT_TRUE(Is(later.err(), ErrNoDevice));
    EXPECT_EQ(registry_.Calls().size(), after) << "no registry call after a revocation";
    EXPECT_EQ(revoked_, 1);
  }
}

// Forwards to a real store but cannot delete.
class UndeletableKeys : public platform::KeyStore {
 public:
  explicit UndeletableKeys(platform::KeyStorePtr inner) : inner_(std::move(inner)) {}
  Result<platform::SignerPtr> Create(const std::string& name) override {
    return inner_->Create(name);
  }
  // Fails without touching the inner store, so the key is still there afterwards, as with a disk
  // that cannot be written.
  cobble::Error Delete(const std::string&) override {
    return cobble::Error::New("platform: delete machine key: read-only file system");
  }
  Result<platform::SignerPtr> MachineKey(const std::string& name) override {
    return inner_->MachineKey(name);
  }

 private:
  platform::KeyStorePtr inner_;
};

// A key that cannot be deleted must not stop the rest: the device is still forgotten and the owner
// still told, and the failure is left in the log.
TEST_F(ClientTest, FailedKeyWipeIsLoggedWithoutSecrets) {
  std::vector<std::string> lines;
  Mutex lines_mu;
  auto client = Client::New({.BaseURL = kBase,
                             .DeviceID = "dev-1",
                             .Keys = std::make_shared<UndeletableKeys>(keys_),
                             .Clock = &clock_,
                             .Logger = log::Logger::TextTo(
                                 [&](std::string_view line) {
                                   // Log lines may come from any thread that uses the client, so
                                   // the list has a lock of its own.
                                   MutexLock lock(lines_mu);
                                   lines.emplace_back(line);
                                 },
                                 log::Level::kDebug),
                             .OnDeviceRevoked = [this] { ++revoked_; },
                             .Unary = registry_.Func()});
  ASSERT_TRUE(client.ok());
  registry_.ScriptFailures(contracts::kDeviceServiceConnect, 1, Code::kUnauthenticated,
                           registryv1::REASON_DEVICE_REVOKED);
  EXPECT_FALSE((*client)->Connect(Context(), "box", false, "ssh", "k").ok());
  EXPECT_EQ(revoked_, 1) << "the revocation goes on after a failed wipe";
  EXPECT_EQ((*client)->DeviceID(), "");
  MutexLock lock(lines_mu);
  // The logger records from debug level up, so exactly one line also means that nothing else was
  // written on the way.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=ERROR msg=\"wiping machine key after revocation failed\""),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("err=\"platform: delete machine key: read-only file system\""),
            std::string::npos)
      << lines[0];
  // "tok-1" is the token this client was given by the exchange before the Connect.
  EXPECT_EQ(lines[0].find("tok-1"), std::string::npos);
}

TEST_F(ClientTest, MissingDeviceOrKeyFailsWithoutCallingRegistry) {
  auto no_device = NewClient("");
  Result<std::string> token = no_device->AccessToken(Context());
  ASSERT_FALSE(token.ok());
  // Compares identity, not just the chain as Is does, because this error is returned unwrapped.
  EXPECT_TRUE(token.err().SameAs(ErrNoDevice));

  // Removes the key that SetUp made, so the next client has a device identifier but nothing to
  // sign with.
  ASSERT_TRUE(keys_->Delete(kBase).ok());
  auto no_key = NewClient();
  Result<registryv1::RenewRelayCertResponse> resp = no_key->RenewRelayCert(Context(), "k");
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(Is(resp.err(), platform::ErrNoMachineKey));
  EXPECT_EQ(resp.err().Text(), "regclient: machine key: platform: no machine key for account");
  EXPECT_TRUE(registry_.Calls().empty());
}

// The clock is never advanced here, so cancelling is the one thing that can end the wait.
TEST_F(ClientTest, CanceledContextEndsRetryWait) {
  auto client = NewClient();
  ASSERT_TRUE(client->AccessToken(Context()).ok());
  registry_.ScriptFailures(contracts::kDeviceServiceConnect, 4, Code::kUnavailable,
                           registryv1::REASON_THERE_ACK_TIMEOUT);
  auto [ctx, cancel] = WithCancel(Context());
  Result<registryv1::ConnectResponse> resp = cobble::Error::New("unset");
  std::thread worker([&, c = ctx] { resp = client->Connect(c, "box", false, "ssh", "k"); });
  // Waits until the retry timer is set, so that the cancel meets the wait and not the first
  // attempt.
  ASSERT_TRUE(clock_.BlockUntilTimers(1, 10 * kSecond));
  cancel();
  worker.join();
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(Is(resp.err(), ErrCanceled));
  // The failure that led to the wait must survive next to the cancellation, so the caller can see
  // why the client was waiting.
  EXPECT_EQ(ReasonOf(resp.err()), registryv1::REASON_THERE_ACK_TIMEOUT);
  // Four failures were scripted but only one used; the cancel must not let another attempt
  // through.
  EXPECT_EQ(registry_.Count(contracts::kDeviceServiceConnect), 1);
}

}  // namespace
}  // namespace cobble::regclient
