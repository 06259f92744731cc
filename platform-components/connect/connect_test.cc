/*
 * Exercises the Connect client end to end against real HTTP and HTTPS servers run inside the test
 * process. The ConnectTest fixture prepares a plain server, a TLS server with certificates in a
 * temporary directory, and a Recorder that both can report to. A typical test registers its
 * handlers, starts the servers it needs, calls through CallAdmit or a Client, and then checks the
 * response, the error chain or what the server saw. Raw routes stand in where a test must dictate
 * the exact status, headers or body.
 */
#include "platform-components/connect/connect.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <chrono>
#include <future>
#include <thread>

#include "base/conn.h"
#include "base/context.h"
#include "base/mutex.h"
#include "cobbleward/registry/v1/errors.pb.h"
#include "cobbleward/there/v1/admit.pb.h"
#include "devstack/connectserver/connectserver.h"
#include "devstack/connectserver/testcerts.h"

namespace cobble::connect {
namespace {

using cobbleward::there::v1::AdmitRequest;
using cobbleward::there::v1::AdmitResponse;
using connectserver::RequestInfo;

// Serves both as the route the servers register and as the procedure the client calls, so the two
// cannot drift apart.
constexpr const char* kAdmit = "/cobbleward.there.v1.ThereService/Admit";
constexpr auto kGenerous = std::chrono::seconds(60);  // only a broken test waits this long

// Answers Admit by echoing the request and records what each call saw.
class Recorder {
 public:
  Error Admit(const Context&, const AdmitRequest& req, AdmitResponse* resp,
              const RequestInfo& info) {
    {
      // Handlers can run on several server threads at once, as in ConcurrentCallsAllSucceed. The
      // inner scope lets go of the lock before the response is built.
      MutexLock lock(mu_);
      seen_.push_back(info);
    }
    resp->set_admitted(true);
    resp->set_reason("echo:" + req.cert_pem());
    resp->mutable_until()->set_seconds(1767225600);  // 2026-01-01T00:00:00Z
    return Error();
  }
  // Returns a copy, so a test can inspect the records without the lock while handlers may still be
  // appending.
  std::vector<RequestInfo> seen() {
    MutexLock lock(mu_);
    return seen_;
  }

 private:
  Mutex mu_;
  std::vector<RequestInfo> seen_ GUARDED_BY(mu_);
};

// The handler keeps the raw pointer, so rec has to outlive the server's last request.
void ServeAdmit(connectserver::Server& s, Recorder* rec) {
  s.Handle<AdmitRequest, AdmitResponse>(
      kAdmit, [rec](const Context& ctx, const AdmitRequest& req, AdmitResponse* resp,
                    const RequestInfo& info) { return rec->Admit(ctx, req, resp, info); });
}

// Builds a new Client for every call, so anything kept between calls, such as an open connection,
// comes from the shared http. The text travels in cert_pem, which Recorder echoes back in the
// reason.
Error CallAdmit(const std::shared_ptr<HTTPClient>& http, const std::string& base, Codec codec,
                const Context& ctx, const std::string& text, AdmitResponse* resp,
                const Headers& headers = {}) {
  AdmitRequest req;
  req.set_cert_pem(text);
  return Client(http, base, kAdmit, codec).CallUnary(ctx, req, resp, headers);
}

// SetUp creates the servers without starting them, so a test can add its own handlers first and
// start only the server it needs.
class ConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::string> dir = testcerts::MakeTempDir("connect-test-");
    ASSERT_TRUE(dir.ok()) << dir.err().Text();
    dir_ = *dir;
    Result<testcerts::LocalhostFiles> files = testcerts::WriteLocalhostPKI(dir_);
    ASSERT_TRUE(files.ok()) << files.err().Text();
    pki_ = *files;
    plain_ = std::make_unique<connectserver::Server>();
    tls_ = std::make_unique<connectserver::Server>(
        connectserver::Config{.cert_file = pki_.cert_file, .key_file = pki_.key_file});
  }
  void TearDown() override {
    // The servers go first, while the directory with their certificate files and the Recorder
    // their handlers point to still exist.
    plain_.reset();
    tls_.reset();
    testcerts::RemoveAll(dir_);
  }
  // Both servers report to the same rec_, so its entries are in call order across the two, not
  // separated by server.
  void StartBoth() {
    ServeAdmit(*plain_, &rec_);
    ServeAdmit(*tls_, &rec_);
    ASSERT_TRUE(plain_->Start().ok());
    ASSERT_TRUE(tls_->Start().ok());
  }
  // Trusts the CA that SetUp wrote. The same client also serves plain HTTP calls, where the CA
  // file plays no part.
  std::shared_ptr<HTTPClient> TrustingClient() {
    return std::make_shared<HTTPClient>(HTTPConfig{.ca_file = pki_.ca_file});
  }

  std::string dir_;
  testcerts::LocalhostFiles pki_;
  Recorder rec_;
  std::unique_ptr<connectserver::Server> plain_;
  std::unique_ptr<connectserver::Server> tls_;
};

// Crosses both schemes with both codecs through a single HTTPClient, so a pooled client is also
// shown to cope with a change of server and codec.
TEST_F(ConnectTest, RoundTripsBothCodecsOverHTTPAndHTTPS) {
  StartBoth();
  auto http = TrustingClient();
  struct Case {
    const char* name;
    connectserver::Server* server;
    Codec codec;
    const char* content_type;
  } cases[] = {
      {"http proto", plain_.get(), Codec::kProto, "application/proto"},
      {"http json", plain_.get(), Codec::kJSON, "application/json"},
      {"https proto", tls_.get(), Codec::kProto, "application/proto"},
      {"https json", tls_.get(), Codec::kJSON, "application/json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AdmitResponse resp;
    // The extra "//" tests the trimming in Client's constructor: the procedure must still arrive
    // exactly as kAdmit. The non-ASCII text checks that both codecs carry UTF-8 unchanged.
    Error err = CallAdmit(http, c.server->BaseURL() + "//", c.codec, Context::Background(),
                          "pem \xe2\x9c\x93", &resp, {{"x-test", "v1"}});
    ASSERT_TRUE(err.ok()) << err.Text();
    EXPECT_TRUE(resp.admitted());
    EXPECT_EQ(resp.reason(), "echo:pem \xe2\x9c\x93");
    EXPECT_EQ(resp.until().seconds(), 1767225600);
    // Calls run one after another here, so the last record belongs to the call just made.
    RequestInfo info = rec_.seen().back();
    EXPECT_EQ(info.procedure, kAdmit);
    EXPECT_EQ(info.Header("Content-Type"), c.content_type);
    EXPECT_EQ(info.Header("Connect-Protocol-Version"), "1");
    EXPECT_EQ(info.Header("x-test"), "v1");
    EXPECT_FALSE(info.timeout.has_value()) << "no deadline, so no timeout header";
  }
}

// The JSON codec writes canonical JSON, ignores unknown fields and refuses an empty body.
TEST_F(ConnectTest, JSONCodecIsCanonicalAndLenientOnUnknownFields) {
  std::string seen_body;
  // A raw route bypasses the server's own codec, so the test sees the exact bytes sent and chooses
  // the reply through the x-reply header.
  plain_->raw().Post(
      "/json.Service/Echo", [&](const httplib::Request& req, httplib::Response& res) {
        seen_body = req.body;
        // The charset parameter makes the client prove that it compares only the media type.
        res.set_content(req.get_header_value("x-reply"), "application/json; charset=utf-8");
      });
  ASSERT_TRUE(plain_->Start().ok());
  auto http = std::make_shared<HTTPClient>();
  Client client(http, plain_->BaseURL(), "/json.Service/Echo", Codec::kJSON);
  AdmitRequest req;
  req.set_cert_pem("x");
  AdmitResponse resp;
  Error err = client.CallUnary(
      Context::Background(), req, &resp,
      {{"x-reply", R"({"admitted":true,"futureField":{"a":1},"until":"2026-01-01T00:00:01Z"})"}});
  ASSERT_TRUE(err.ok()) << err.Text();
  // An exact match pins the canonical form: the field name in lowerCamelCase and no whitespace.
  EXPECT_EQ(seen_body, R"({"certPem":"x"})");
  EXPECT_TRUE(resp.admitted());
  EXPECT_EQ(resp.until().seconds(), 1767225601);

  // An empty body, text that is not JSON, and a string where a bool belongs. Each must end as
  // kInternal, since the answer itself was unusable rather than the server reporting a failure.
  for (const char* reply : {"", "not json", R"({"admitted":"maybe"})"}) {
    SCOPED_TRACE(reply);
    err = client.CallUnary(Context::Background(), req, &resp, {{"x-reply", reply}});
    EXPECT_EQ(CodeOf(err), Code::kInternal) << err.Text();
  }
}

// The client reads error bodies as JSON whichever codec the call uses, so both rounds of the loop
// expect exactly the same code, message and details.
TEST_F(ConnectTest, HandlerErrorsArriveWithCodeMessageAndDetails) {
  cobbleward::registry::v1::ErrorDetail detail;
  detail.set_reason(cobbleward::registry::v1::REASON_TOKEN_EXPIRED);
  std::string detail_bytes = detail.SerializeAsString();
  plain_->Handle<AdmitRequest, AdmitResponse>(
      kAdmit, [&](const Context&, const AdmitRequest&, AdmitResponse*, const RequestInfo&) {
        return Error::Make<CallError>(
            Code::kUnauthenticated, "token expired",
            std::vector<ErrorDetail>{{"cobbleward.registry.v1.ErrorDetail", detail_bytes},
                                     {"x.Empty", ""}});
      });
  ASSERT_TRUE(plain_->Start().ok());
  auto http = std::make_shared<HTTPClient>();
  for (Codec codec : {Codec::kProto, Codec::kJSON}) {
    AdmitResponse resp;
    Error err = CallAdmit(http, plain_->BaseURL(), codec, Context::Background(), "", &resp);
    EXPECT_EQ(err.Text(), "unauthenticated: token expired");
    const CallError* ce = As<CallError>(err);
    ASSERT_NE(ce, nullptr);
    EXPECT_EQ(ce->code(), Code::kUnauthenticated);
    ASSERT_EQ(ce->details().size(), 2u);
    EXPECT_EQ(ce->details()[0].type, "cobbleward.registry.v1.ErrorDetail");
    EXPECT_EQ(ce->details()[0].value, detail_bytes);
    // A detail with an empty value has to be kept, unlike one whose value cannot be decoded.
    EXPECT_EQ(ce->details()[1].value, "");
  }
}

// The request text carries the code's number: for "14" the handler fails with kUnavailable, and
// the client must report "unavailable: m".
TEST_F(ConnectTest, EveryCodeCrossesTheWireByName) {
  plain_->Handle<AdmitRequest, AdmitResponse>(
      kAdmit, [](const Context&, const AdmitRequest& req, AdmitResponse*, const RequestInfo&) {
        Code code = static_cast<Code>(std::stoi(req.cert_pem()));
        return Error::Make<CallError>(code, "m");
      });
  ASSERT_TRUE(plain_->Start().ok());
  auto http = std::make_shared<HTTPClient>();
  // Starts at 1 because 0 is kOK, which is no failure, and ends at 16, the last entry of the name
  // table.
  for (int n = 1; n <= 16; ++n) {
    Code code = static_cast<Code>(n);
    SCOPED_TRACE(CodeName(code));
    EXPECT_EQ(CodeFromName(CodeName(code)), code);
    AdmitResponse resp;
    Error err = CallAdmit(http, plain_->BaseURL(), Codec::kProto, Context::Background(),
                          std::to_string(n), &resp);
    EXPECT_EQ(CodeOf(err), code) << err.Text();
    EXPECT_EQ(err.Text(), CodeName(code) + ": m");
  }
  // The edges of the table: a number outside it still gets a printable name, names match only in
  // lower case, and an error without a CallError in its chain counts as unknown.
  EXPECT_EQ(CodeName(static_cast<Code>(99)), "code_99");
  EXPECT_EQ(CodeFromName("OK"), Code::kUnknown);
  EXPECT_EQ(CodeOf(Error()), Code::kOK);
  EXPECT_EQ(CodeOf(Error::New("plain")), Code::kUnknown);
}

// Answers that are not Connect errors take their code from the status; Connect error bodies
// are believed whatever the status, with details in any base64 form.
TEST_F(ConnectTest, ErrorBodiesAndStatusesMapToCodes) {
  // A null want_message leaves the message unchecked, while "" demands an empty one. An empty
  // want_details demands that no detail arrives.
  struct Case {
    const char* name;
    int status;
    const char* content_type;
    const char* body;
    Code want;
    const char* want_message;
    std::vector<std::string> want_details;  // values
  } cases[] = {
      {"400 plain", 400, "text/plain", "bad", Code::kInternal, "connect: HTTP status 400", {}},
      {"401", 401, "text/plain", "", Code::kUnauthenticated, "connect: HTTP status 401", {}},
      {"403", 403, "text/html", "<p>no</p>", Code::kPermissionDenied, nullptr, {}},
      {"404", 404, "text/plain", "", Code::kUnimplemented, nullptr, {}},
      {"429", 429, "text/plain", "", Code::kUnavailable, nullptr, {}},
      {"502", 502, "text/html", "<html>", Code::kUnavailable, nullptr, {}},
      {"503 empty object", 503, "application/json", "{}", Code::kUnavailable, nullptr, {}},
      {"504 null code",
       504,
       "application/json",
       R"({"code":null})",
       Code::kUnavailable,
       nullptr,
       {}},
      {"418", 418, "text/plain", "teapot", Code::kUnknown, nullptr, {}},
      {"connect body beats status",
       500,
       "application/json",
       R"({"code":"resource_exhausted","message":"slow down"})",
       Code::kResourceExhausted,
       "slow down",
       {}},
      {"unknown code name",
       500,
       "application/json",
       R"({"code":"bogus","message":"m"})",
       Code::kUnknown,
       "m",
       {}},
      {"details in every base64 form",
       503,
       "application/json",
       R"({"code":"unavailable","details":[{"type":"a.B","value":"CgIIPA"},)"
       R"({"type":"a.B","value":"CgIIPA=="},{"type":"a.B","value":"-_8"},)"
       R"({"type":"a.B","value":"+/8="},{"type":"a.B","value":"!!"},{"value":"CgIIPA"}]})",
       Code::kUnavailable,
       "",
       {"\x0a\x02\x08\x3c", "\x0a\x02\x08\x3c", "\xfb\xff", "\xfb\xff"}},
  };
  // The x-case header carries an index into cases, so one route can play every row.
  plain_->raw().Post("/raw.Service/Case", [&](const httplib::Request& req, httplib::Response& res) {
    const Case& c = cases[std::stoi(req.get_header_value("x-case"))];
    res.status = c.status;
    res.set_content(c.body, c.content_type);
  });
  ASSERT_TRUE(plain_->Start().ok());
  auto http = std::make_shared<HTTPClient>();
  Client client(http, plain_->BaseURL(), "/raw.Service/Case", Codec::kProto);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    AdmitResponse resp;
    Error err = client.CallUnary(Context::Background(), AdmitRequest(), &resp,
                                 {{"x-case", std::to_string(i)}});
    const CallError* ce = As<CallError>(err);
    ASSERT_NE(ce, nullptr) << err.Text();
    EXPECT_EQ(ce->code(), c.want);
    if (c.want_message) {
      EXPECT_EQ(ce->message(), c.want_message);
    }
    std::vector<std::string> values;
    for (const ErrorDetail& d : ce->details()) values.push_back(d.value);
    // In the base64 row six details are sent and four come back: the one with value "!!" and the
    // one without a type are left out, and the order of the rest is kept.
    EXPECT_EQ(values, c.want_details);
  }
}

TEST_F(ConnectTest, RefusedConnectionIsUnavailableWithErrno) {
  // Port 0 lets the system pick a free port. Closing the listener then leaves an address where
  // nothing listens, so the connection is refused.
  Result<std::unique_ptr<Listener>> ln = ListenTCP("127.0.0.1", 0);
  ASSERT_TRUE(ln.ok());
  std::string addr = (*ln)->Addr();
  ASSERT_TRUE((*ln)->Close().ok());
  AdmitResponse resp;
  Error err = CallAdmit(std::make_shared<HTTPClient>(), "http://" + addr, Codec::kProto,
                        Context::Background(), "", &resp);
  EXPECT_EQ(CodeOf(err), Code::kUnavailable) << err.Text();
  // The code alone would also fit other network failures; the errno shows that the original cause
  // is still in the chain.
  EXPECT_TRUE(IsErrno(err, ECONNREFUSED)) << err.Text();
}

TEST_F(ConnectTest, DeadlineTravelsInHeaderAndEndsTheCall) {
  std::promise<std::optional<Duration>> seen_timeout;
  plain_->Handle<AdmitRequest, AdmitResponse>(kAdmit, [&](const Context& ctx, const AdmitRequest&,
                                                          AdmitResponse*, const RequestInfo& info) {
    // Recorded before the wait, so the test can read the timeout even though its own call has been
    // abandoned by then.
    seen_timeout.set_value(info.timeout);
    ctx.Wait();  // the header's deadline (or the server's stop) ends it
    return ctx.Err();
  });
  ASSERT_TRUE(plain_->Start().ok());
  auto [ctx, cancel] = WithTimeout(Context::Background(), 300 * kMillisecond);
  AdmitResponse resp;
  Error err =
      CallAdmit(std::make_shared<HTTPClient>(), plain_->BaseURL(), Codec::kProto, ctx, "", &resp);
  cancel();
  EXPECT_EQ(CodeOf(err), Code::kDeadlineExceeded) << err.Text();
  EXPECT_TRUE(Is(err, ErrDeadlineExceeded)) << err.Text();
  auto fut = seen_timeout.get_future();
  // The client's deadline can end the call before the handler's record is visible here, so the
  // test waits for it instead of assuming it is ready.
  ASSERT_EQ(fut.wait_for(kGenerous), std::future_status::ready);
  std::optional<Duration> timeout = fut.get();
  ASSERT_TRUE(timeout.has_value());
  // The header holds the time left when the request was built, which cannot exceed the 300 ms
  // given and is sent as a positive number.
  EXPECT_GT(*timeout, Duration(0));
  EXPECT_LE(*timeout, 300 * kMillisecond);
}

// Blocks in the handler until the test lets go; tells the test once it is inside.
struct BlockingHandler {
  // A promise can be fulfilled only once and throws the second time, so one BlockingHandler serves
  // a single request.
  std::promise<void> entered;
  // A context used as a latch: calling release.second cancels it and wakes the Wait in the
  // handler.
  std::pair<Context, CancelFunc> release = WithCancel(Context::Background());
  Error operator()(const Context&, const AdmitRequest&, AdmitResponse*, const RequestInfo&) {
    entered.set_value();
    release.first.Wait();
    return Error::New("released");
  }
};

// Runs the call on this thread and cancels its context from another once the handler has been
// entered, so the cancellation hits a request in flight. If the handler is never reached, the wait
// gives up after kGenerous and cancels anyway, which keeps the call from blocking for good.
Error CancelWhenEntered(BlockingHandler& h, const std::function<Error(const Context&)>& call) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The init capture copies cancel under its own name, because C++17 does not allow a structured
  // binding to be captured directly.
  std::thread canceller([&h, cancel = cancel] {
    h.entered.get_future().wait_for(kGenerous);
    cancel();
  });
  Error err = call(ctx);
  // The thread refers to h and its context, so it must finish before this function returns.
  canceller.join();
  return err;
}

TEST_F(ConnectTest, CancellationStopsACallInFlight) {
  BlockingHandler h;
  // The lambda refers to h because a struct holding a promise cannot be copied.
  plain_->Handle<AdmitRequest, AdmitResponse>(
      kAdmit, [&h](const Context& ctx, const AdmitRequest& r, AdmitResponse* p,
                   const RequestInfo& i) { return h(ctx, r, p, i); });
  ASSERT_TRUE(plain_->Start().ok());
  auto http = std::make_shared<HTTPClient>();
  Error err = CancelWhenEntered(h, [&](const Context& ctx) {
    AdmitResponse resp;
    return CallAdmit(http, plain_->BaseURL(), Codec::kJSON, ctx, "", &resp);
  });
  // Must come before Stop: the handler waits on this context and not on the call's own, so Stop
  // would otherwise wait for a handler that never returns.
  h.release.second();
  plain_->Stop();  // waits for the handler, which refers to h
  EXPECT_EQ(CodeOf(err), Code::kCanceled) << err.Text();
  EXPECT_TRUE(Is(err, ErrCanceled));
}

TEST_F(ConnectTest, CertificateVerificationIsNeverSkipped) {
  // This second CA plays two parts below: the wrong authority for the fixture's TLS server, and
  // the right one for a server whose certificate names another host.
  Result<testcerts::Authority> other = testcerts::Authority::New("other CA");
  ASSERT_TRUE(other.ok());
  Result<std::string> other_ca = testcerts::WriteFile(dir_, "other-ca.pem", other->cert_pem());
  ASSERT_TRUE(other_ca.ok());
  Result<testcerts::Issued> wrong_name = other->IssueServer({"elsewhere.example"}, {});
  ASSERT_TRUE(wrong_name.ok());
  auto wrong_cert = testcerts::WriteFile(dir_, "wrong.pem", wrong_name->cert_pem);
  auto wrong_key = testcerts::WriteFile(dir_, "wrong-key.pem", wrong_name->key_pem);
  ASSERT_TRUE(wrong_cert.ok() && wrong_key.ok());
  connectserver::Server misnamed(
      connectserver::Config{.cert_file = *wrong_cert, .key_file = *wrong_key});
  ServeAdmit(misnamed, &rec_);
  ASSERT_TRUE(misnamed.Start().ok());
  StartBoth();

  struct Case {
    const char* name;
    std::string ca_file;
    std::string base;
  } cases[] = {
      {"system trust store", "", tls_->BaseURL()},
      {"another CA", *other_ca, tls_->BaseURL()},
      {"trusted CA, certificate for another name", *other_ca, misnamed.BaseURL()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AdmitResponse resp;
    Error err = CallAdmit(std::make_shared<HTTPClient>(HTTPConfig{.ca_file = c.ca_file}), c.base,
                          Codec::kProto, Context::Background(), "", &resp);
    EXPECT_EQ(CodeOf(err), Code::kUnavailable) << err.Text();
  }
  // All the servers involved record into rec_, so an empty list shows that the calls failed before
  // any request was handled.
  EXPECT_TRUE(rec_.seen().empty()) << "no request may reach an unverified server";
}

TEST_F(ConnectTest, ServerLimitedToTLS12IsRefused) {
  std::string cert = pki_.cert_file, key = pki_.key_file;
  // Built directly on httplib to get at the SSL_CTX and cap it at TLS 1.2. It presents the
  // fixture's certificate and the client trusts that CA, so the protocol version is what the test
  // is about.
  httplib::SSLServer old([&](SSL_CTX& ctx) {
    return SSL_CTX_set_max_proto_version(&ctx, TLS1_2_VERSION) == 1 &&
           SSL_CTX_use_certificate_chain_file(&ctx, cert.c_str()) == 1 &&
           SSL_CTX_use_PrivateKey_file(&ctx, key.c_str(), SSL_FILETYPE_PEM) == 1;
  });
  ASSERT_TRUE(old.is_valid());
  bool reached = false;
  // The pattern matches any path, so a request that got through would set the flag whatever its
  // URL.
  old.Post(".*", [&](const httplib::Request&, httplib::Response&) { reached = true; });
  int port = old.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  // listen_after_bind blocks until stop, so it needs its own thread. The loop after it holds the
  // call back until the server is running.
  std::thread serve([&] { old.listen_after_bind(); });
  while (!old.is_running()) std::this_thread::yield();
  AdmitResponse resp;
  Error err = CallAdmit(TrustingClient(), "https://127.0.0.1:" + std::to_string(port),
                        Codec::kProto, Context::Background(), "", &resp);
  // stop lets the listening thread return so that join can finish. Joining before reached is read
  // also keeps the read from racing with a handler.
  old.stop();
  serve.join();
  EXPECT_EQ(CodeOf(err), Code::kUnavailable) << err.Text();
  EXPECT_FALSE(reached);
}

// Restores the variables it sets.
class ScopedEnv {
 public:
  void Set(const char* name, const std::string& value) {
    // The old value is copied at once, since setenv may invalidate the pointer from getenv.
    // nullopt records a variable that was not set, which the destructor must unset rather than set
    // to an empty text.
    const char* old = getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // Goes backwards so that, if a name was set twice, the value saved first, which is the
    // original, is written last.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(ConnectTest, ProxyVariablesOfTheEnvironmentAreIgnored) {
  StartBoth();
  // A port that was just closed serves as the proxy address, so a call that went through the proxy
  // would fail instead of quietly succeeding.
  Result<std::unique_ptr<Listener>> dead = ListenTCP("127.0.0.1", 0);
  ASSERT_TRUE(dead.ok());
  std::string proxy = "http://" + (*dead)->Addr();
  ASSERT_TRUE((*dead)->Close().ok());
  ScopedEnv env;
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
    env.Set(name, proxy);
  }
  // An exemption inherited from the environment could cover the local servers and hide a client
  // that does use the proxy, so these two are overridden as well.
  env.Set("NO_PROXY", "");
  env.Set("no_proxy", "");
  // Created after the variables are set, so reading them at construction would show up too.
  auto http = TrustingClient();
  for (connectserver::Server* s : {plain_.get(), tls_.get()}) {
    SCOPED_TRACE(s->BaseURL());
    AdmitResponse resp;
    Error err = CallAdmit(http, s->BaseURL(), Codec::kProto, Context::Background(), "p", &resp);
    EXPECT_TRUE(err.ok()) << err.Text();
  }
}

// Each connection comes from its own client port, so the same peer in all three records means that
// the connection was reused.
TEST_F(ConnectTest, ConsecutiveCallsReuseOneConnection) {
  StartBoth();
  auto http = TrustingClient();
  for (connectserver::Server* s : {plain_.get(), tls_.get()}) {
    SCOPED_TRACE(s->BaseURL());
    // rec_ is shared by both servers, so each round looks only at its own records: the second
    // starts at index 3, after the first round's three calls.
    size_t before = rec_.seen().size();
    for (int i = 0; i < 3; ++i) {
      AdmitResponse resp;
      Error err = CallAdmit(http, s->BaseURL(), Codec::kProto, Context::Background(), "", &resp);
      ASSERT_TRUE(err.ok()) << err.Text();
    }
    std::vector<RequestInfo> seen = rec_.seen();
    ASSERT_EQ(seen.size(), before + 3);
    EXPECT_EQ(seen[before].peer, seen[before + 1].peer);
    EXPECT_EQ(seen[before].peer, seen[before + 2].peer);
  }
}

TEST_F(ConnectTest, ConcurrentCallsAllSucceed) {
  StartBoth();
  auto http = TrustingClient();
  std::vector<std::thread> threads;
  // Sized before the threads start, and each thread touches only its own element, so no lock is
  // needed.
  std::vector<Error> errs(8);
  for (size_t i = 0; i < errs.size(); ++i) {
    threads.emplace_back([&, i] {
      // Odd threads call the TLS server and even ones the plain server, four each, all through the
      // same HTTPClient.
      connectserver::Server* s = i % 2 ? tls_.get() : plain_.get();
      for (int j = 0; j < 5 && errs[i].ok(); ++j) {
        AdmitResponse resp;
        errs[i] = CallAdmit(http, s->BaseURL(), Codec::kJSON, Context::Background(),
                            std::to_string(i), &resp);
        // Every thread sends its own number, so an answer delivered to the wrong call is caught
        // even when the call itself succeeds.
        if (errs[i].ok() && resp.reason() != "echo:" + std::to_string(i)) {
          errs[i] = Error::New("wrong answer " + resp.reason());
        }
      }
    });
  }
  // The results may be read only after every thread has finished writing them.
  for (std::thread& t : threads) t.join();
  for (const Error& e : errs) EXPECT_TRUE(e.ok()) << e.Text();
}

}  // namespace
}  // namespace cobble::connect
