#include "cli-sdk/here/session/admit_there.h"

#include <google/protobuf/util/time_util.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "cli-sdk/here/session/session.h"
#include "contracts/cobbleward/procedures.h"
#include "devstack/connectserver/connectserver.h"

namespace cobble::session {
namespace {

namespace therev1 = cobbleward::there::v1;

// Compared as text by these tests and never parsed here, so it need not be a complete certificate.
constexpr char kPEM[] = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";

// A tunnel whose dials are answered by `dial`.
class ScriptedTunnel : public Tunnel {
 public:
  explicit ScriptedTunnel(std::function<Result<ConnPtr>(const Context&, uint16_t)> dial)
      : dial_(std::move(dial)) {}
  Error Close() override { return Error(); }
  // Notes the port before the script runs, so a dial that fails or blocks is still counted. The
  // lock is dropped first because some scripts wait here until the context ends, and ports() takes
  // the same lock.
  Result<ConnPtr> DialTCPPort(const Context& ctx, uint16_t port) override {
    {
      MutexLock l(mu_);
      ports_.push_back(port);
    }
    return dial_(ctx, port);
  }
  std::vector<uint16_t> ports() {
    MutexLock l(mu_);
    return ports_;
  }

 private:
  std::function<Result<ConnPtr>(const Context&, uint16_t)> dial_;
  Mutex mu_;
  std::vector<uint16_t> ports_ GUARDED_BY(mu_);
};

// The errno form of a refusal, which connectionRefused recognises without looking at the text.
TunnelPtr RefusingTunnel() {
  return std::make_shared<ScriptedTunnel>(
      [](const Context&, uint16_t) -> Result<ConnPtr> { return SysError::From(ECONNREFUSED); });
}

// Gives the same certificate or error on each request and keeps the deadline of the latest
// context, which lets a test compare it with the deadline of the admission call. The field needs
// no lock: admitThere asks for the certificate on the caller's own thread, and the test reads it
// after admitThere returns.
class FixedCerts : public Certs {
 public:
  explicit FixedCerts(Result<relaycert::Cert> cert) : cert_(std::move(cert)) {}
  Result<relaycert::Cert> Cert(const Context& ctx) override {
    deadline = ctx.Deadline();
    return cert_;
  }
  std::optional<MonoTime> deadline;

 private:
  Result<relaycert::Cert> cert_;
};

std::shared_ptr<FixedCerts> WithCert() {
  relaycert::Cert c;
  c.PEM = kPEM;
  return std::make_shared<FixedCerts>(c);
}

// Collects log lines in one string. The logger's callback holds a pointer to this object, so a
// Logs must outlive each Logger made from it.
class Logs {
 public:
  log::Logger Logger() {
    // Debug level is needed because admissions, with or without an admission port, are logged at
    // that level; only a refusal is logged as an error.
    return log::Logger::TextTo(
        [this](std::string_view line) {
          MutexLock l(mu_);
          text_ += line;
        },
        log::Level::kDebug);
  }
  std::string Text() {
    MutexLock l(mu_);
    return text_;
  }

 private:
  Mutex mu_;
  std::string text_ GUARDED_BY(mu_);
};

// Null arguments choose a path: without certs admitThere succeeds at once, and without a call it
// falls back to callThereAdmit.
Config AdmissionConfig(std::shared_ptr<Certs> certs, Logs& logs, ThereAdmitFunc call) {
  Config cfg;
  cfg.There = "web";
  cfg.Certs = std::move(certs);
  cfg.Logger = logs.Logger();
  cfg.ThereAdmit = std::move(call);
  return cfg;
}

therev1::AdmitResponse Answer(bool admitted, std::string reason = "",
                              std::optional<int64_t> until_unix = std::nullopt) {
  therev1::AdmitResponse r;
  r.set_admitted(admitted);
  r.set_reason(std::move(reason));
  // Left unset, the field makes untilOf log the Unix epoch, which is the 1970 time one of the
  // cases expects.
  if (until_unix) {
    *r.mutable_until() = google::protobuf::util::TimeUtil::SecondsToTimestamp(*until_unix);
  }
  return r;
}

// The outcomes a caller of admitThere must tell apart: success, the there's own refusal, an error
// marked final with connectErr, and a plain error that may be retried.
enum class Kind { kAdmitted, kRefusal, kFinal, kPlain };

// Checks what an error is not as well as what it is, since an error matching two kinds would leave
// the retry decision unclear.
void ExpectKind(const Error& err, Kind kind) {
  switch (kind) {
    case Kind::kAdmitted:
      EXPECT_TRUE(err.ok()) << err.Text();
      break;
    case Kind::kRefusal:
      EXPECT_TRUE(Is(err, ErrThereRefused));
      EXPECT_NE(As<ThereRefusal>(err), nullptr);
      EXPECT_EQ(As<connectErr>(err), nullptr);
      break;
    case Kind::kFinal:
      EXPECT_NE(As<connectErr>(err), nullptr) << err.Text();
      EXPECT_FALSE(Is(err, ErrThereRefused));
      break;
    case Kind::kPlain:
      EXPECT_FALSE(err.ok());
      EXPECT_EQ(As<connectErr>(err), nullptr);
      EXPECT_FALSE(Is(err, ErrThereRefused));
      break;
  }
}

TEST(AdmitThereTest, AnswersOfTheThere) {
  // Carries both the errno and the wording, either of which is enough for connectionRefused.
  const Error kRefusedAtConnection = Error::Make<connect::CallError>(
      connect::Code::kUnavailable, "connect: POST x: dial: connection refused",
      std::vector<connect::ErrorDetail>{}, SysError::From(ECONNREFUSED));
  // Returned by the scripted call, so its text comes through with just the session prefix: the
  // rewording of time-outs happens in callThereAdmit, which is not run here.
  const Error kTimedOut = Errorf("connect: POST x: %w", ErrDeadlineExceeded);
  struct Case {
    const char* name;
    Result<therev1::AdmitResponse> answer;
    Kind kind;
    std::string err_text;  // "" for success
    std::string log;       // a line part that must be logged
  };
  const std::vector<Case> cases = {
      {"admitted", Answer(true, "", 1798761600), Kind::kAdmitted, "",
       "level=DEBUG msg=\"there admitted this device\" there=web until=2027-01-01T00:00:00Z"},
      {"admitted without until", Answer(true), Kind::kAdmitted, "",
       "msg=\"there admitted this device\" there=web until=1970-01-01T00:00:00Z"},
      {"refused without reason", Answer(false, "", 1798761600), Kind::kRefusal,
       "web: the there refused this device: refused",
       "level=ERROR msg=\"there admission refused\" there=web reason=refused"},
      {"refused with reason", Answer(false, "not on the allowlist"), Kind::kRefusal,
       "web: the there refused this device: not on the allowlist",
       "msg=\"there admission refused\" there=web reason=\"not on the allowlist\""},
      {"no admission port", kRefusedAtConnection, Kind::kAdmitted, "",
       "level=DEBUG msg=\"there has no admission port; it admits on its allowlist\" there=web "
       "port=7446"},
      {"call failed", kTimedOut, Kind::kPlain,
       "session: there admission: connect: POST x: context deadline exceeded", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Logs logs;
    std::shared_ptr<FixedCerts> certs = WithCert();
    std::optional<MonoTime> call_deadline;
    std::string presented;
    Config cfg = AdmissionConfig(
        certs, logs, [&](const Context& ctx, const TunnelPtr&, const therev1::AdmitRequest& req) {
          call_deadline = ctx.Deadline();
          presented = req.cert_pem();
          return c.answer;
        });
    // This tunnel is never dialled: a certificate is present, so there is no probe of the port,
    // and the scripted call ignores its tunnel.
    Error err = admitThere(cfg, Context::Background(), RefusingTunnel());
    // Taken after the call on purpose. If admitThere starts at second 5 its deadline is 15; when
    // it returns at 5.1 the bound is 15.1, so the comparison holds however slowly the test runs.
    MonoTime latest = MonoTime::clock::now() + std::chrono::seconds(10);
    ExpectKind(err, c.kind);
    EXPECT_EQ(err.Text(), c.err_text);
    // Also proves that the call was made, as the string would otherwise still be empty.
    EXPECT_EQ(presented, kPEM);
    // The certificate request and the call share one limit of at most 10 s.
    ASSERT_TRUE(certs->deadline.has_value());
    EXPECT_TRUE(call_deadline == certs->deadline);
    EXPECT_LE(*certs->deadline, latest);
    // An empty expected part is found in any text, so the failed call makes no demand on the log.
    EXPECT_NE(logs.Text().find(c.log), std::string::npos) << logs.Text();
    if (const auto* refusal = As<ThereRefusal>(err)) {
      EXPECT_EQ(refusal->There, "web");
    }
  }
}

// Admissions through the real transport that end on the caller's deadline. A tunnel whose
// dial waits for the end of the call is one that never came up (no handshake completed); one
// whose connection is accepted and never answered reached a there that did not answer.
TEST(AdmitThereTest, TimeOutsSayWhetherTheThereAnsweredOverTheTunnel) {
  // Kept open while the cases run, because closing an end early would give the client an end of
  // stream instead of silence.
  std::vector<int> peers;  // the there's ends of accepted connections, closed at the end
  const std::string not_answered =
      "session: there admission: the there did not answer over the tunnel within ";
  struct Case {
    const char* name;
    std::function<Result<ConnPtr>(const Context&)> dial;
    // The text is matched at its two ends because the limit between them depends on timing. With
    // 299 ms left limitOf computes (299 + 50) / 100 = 2 ms short of 3.5 tenths, cut to 3, and
    // prints "300ms"; after a slow start with 240 ms left it prints "200ms".
    std::string prefix;  // how the error text begins
    std::string suffix;  // and ends
    bool answered_text;  // whether the text says the there did not answer
    bool timed_out;
  };
  const Case cases[] = {
      {"tunnel never up",
       [](const Context& ctx) -> Result<ConnPtr> {
         // Waits out the deadline without a connection, so dialWatch never reports one and
         // callThereAdmit describes the there as not answering.
         ctx.Wait();
         return Errorf("peertunnel: dial port 7446: tunnel not up: %w", ctx.Err());
       },
       not_answered, "ms (offline, or unreachable from this network)", true, true},
      {"dial failing for its own reason as the time runs out",
       [](const Context& ctx) -> Result<ConnPtr> {
         ctx.Wait();
         // Neither a time-out nor a cancellation, so callThereAdmit leads with this text. The
         // transport's time-out is joined behind it, which is why the case still expects
         // ErrDeadlineExceeded to be found.
         return Error::New("session: start the tunnel broker: the tunnel broker did not start");
       },
       "session: there admission: session: start the tunnel broker: the tunnel broker did not "
       "start",
       "", false, true},
      {"connected, never answered",
       [&](const Context&) -> Result<ConnPtr> {
         // One end goes to the client and the other stays silent in peers. Since the dial
         // succeeded, the time-out keeps the transport's own text.
         int fds[2];
         if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
           return SysError::From(errno);
         }
         peers.push_back(fds[1]);
         return NewFdConn(fds[0]);
       },
       "session: there admission: deadline_exceeded: ", "", false, true},
      {"tunnel failed otherwise",
       [](const Context&) -> Result<ConnPtr> {
         // Fails at once, well before the deadline, so the error is not a time-out and
         // callThereAdmit returns it unchanged.
         return Error::New("peertunnel: dial port 7446: tunnel not up: relay refused the node key");
       },
       "session: there admission: unavailable: ", "relay refused the node key", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto tunnel = std::make_shared<ScriptedTunnel>(
        [&](const Context& ctx, uint16_t) -> Result<ConnPtr> { return c.dial(ctx); });
    Logs logs;
    // The null call selects callThereAdmit, so these cases go through the real transport.
    Config cfg = AdmissionConfig(WithCert(), logs, nullptr);
    // Shorter than the 10 s of admitThere, so this deadline is the one that ends the call.
    auto [outer, release] = WithTimeout(Context::Background(), 300 * kMillisecond);
    Error err = admitThere(cfg, outer, tunnel);
    release();
    ExpectKind(err, Kind::kPlain);
    const std::string text = err.Text();
    EXPECT_EQ(text.substr(0, c.prefix.size()), c.prefix) << text;
    // Guards the next line: with a text shorter than the suffix the unsigned subtraction would
    // wrap round and substr would throw.
    ASSERT_GE(text.size(), c.suffix.size());
    EXPECT_EQ(text.substr(text.size() - c.suffix.size()), c.suffix) << text;
    EXPECT_EQ(text.find("did not answer") != std::string::npos, c.answered_text) << text;
    EXPECT_EQ(Is(err, ErrDeadlineExceeded), c.timed_out) << text;
    // A time-out must be recognisable both by its sentinel and by its code, even where the text
    // was replaced.
    EXPECT_EQ(connect::CodeOf(err) == connect::Code::kDeadlineExceeded, c.timed_out);
    // Exactly one dial per admission: a failed one is not repeated within the call.
    EXPECT_EQ(tunnel->ports(), std::vector<uint16_t>{kAdmissionPort});
  }
  for (int fd : peers) ::close(fd);
}

TEST(AdmitThereTest, WithoutCertificateOnlyARefusedAdmissionPortAdmits) {
  // Declared outside the loop so that the peer's end can still be read once the cases are over; -1
  // marks that no pair was made.
  int fds[2] = {-1, -1};
  struct Case {
    const char* name;
    std::function<Result<ConnPtr>()> dial;
    Kind kind;
    std::string err_text;
  };
  const std::vector<Case> cases = {
      {"port refuses", [] { return Result<ConnPtr>(SysError::From(ECONNREFUSED)); },
       Kind::kAdmitted, ""},
      {"port accepts",
       [&]() -> Result<ConnPtr> {
         if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
           return SysError::From(errno);
         }
         // This end now belongs to admitThere, which has to close it after the probe; the test
         // keeps the other.
         return NewFdConn(fds[0]);
       },
       Kind::kFinal, "session: there admission: relaycert: no relay certificate"},
      {"dial fails otherwise", [] { return Result<ConnPtr>(Error::New("i/o timeout")); },
       Kind::kFinal, "session: there admission: relaycert: no relay certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Logs logs;
    bool called = false;
    Config cfg =
        AdmissionConfig(std::make_shared<FixedCerts>(relaycert::ErrNoCert), logs,
                        [&](const Context&, const TunnelPtr&, const therev1::AdmitRequest&) {
                          // Would admit the device if it were reached, so a call made without a
                          // certificate shows both here and in the outcome.
                          called = true;
                          return Result<therev1::AdmitResponse>(Answer(true));
                        });
    auto tunnel =
        std::make_shared<ScriptedTunnel>([&](const Context&, uint16_t) { return c.dial(); });
    Error err = admitThere(cfg, Context::Background(), tunnel);
    ExpectKind(err, c.kind);
    // Both final cases report the certificate error, even where the dial failed too: the missing
    // certificate is what stops the admission.
    EXPECT_EQ(err.Text(), c.err_text);
    EXPECT_FALSE(called);
    EXPECT_EQ(tunnel->ports(), std::vector<uint16_t>{kAdmissionPort});
    if (c.kind == Kind::kFinal) {
      EXPECT_TRUE(Is(err, relaycert::ErrNoCert));
    }
    if (c.kind == Kind::kAdmitted) {
      EXPECT_NE(logs.Text().find("level=DEBUG msg=\"no relay certificate and the there has no "
                                 "admission port; it admits on its allowlist\" there=web "
                                 "err=\"relaycert: no relay certificate\""),
                std::string::npos)
          << logs.Text();
    }
  }
  // The connection that was accepted has been closed: its peer reads end of stream.
  ASSERT_GE(fds[1], 0);
  char b;
  // A read of 0 means the other end was closed. Were it still open, this read would block and the
  // test would hang instead of failing.
  EXPECT_EQ(read(fds[1], &b, 1), 0);
  close(fds[1]);
}

TEST(AdmitThereTest, NoCertsMeansNoAdmission) {
  Logs logs;
  // The scripted error is not a refusal, so a dial made by mistake could not pass for an
  // admission.
  auto tunnel = std::make_shared<ScriptedTunnel>(
      [](const Context&, uint16_t) -> Result<ConnPtr> { return Error::New("must not dial"); });
  Config cfg = AdmissionConfig(nullptr, logs, nullptr);
  EXPECT_TRUE(admitThere(cfg, Context::Background(), tunnel).ok());
  EXPECT_TRUE(tunnel->ports().empty());
}

// The text rows carry no errno and so exercise the search of the wording; "the connection was
// refused" does not contain "connection refused" and needs the second phrase. Success returns
// false before any text is looked at.
TEST(AdmitThereTest, ConnectionRefusedRecognisesItsForms) {
  struct Case {
    const char* name;
    Error err;
    bool want;
  };
  const std::vector<Case> cases = {
      {"errno", SysError::From(ECONNREFUSED), true},
      {"wrapped errno", Errorf("dial: %w", Errorf("x: %w", SysError::From(ECONNREFUSED))), true},
      {"text", Error::New("dial tcp: connection refused by peer"), true},
      {"other wording", Error::New("the connection was refused"), true},
      {"other errno", SysError::From(ECONNRESET), false},
      {"other text", Error::New("connection reset"), false},
      {"success", Error(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(connectionRefused(c.err), c.want);
  }
}

// Unwrap returns the sentinel alone, so Is must find that one and no unrelated error.
TEST(AdmitThereTest, ThereRefusalMatchesOnlyItsSentinel) {
  Error err = Error::Make<ThereRefusal>("web", "refused");
  EXPECT_EQ(err.Text(), "web: the there refused this device: refused");
  EXPECT_TRUE(Is(err, ErrThereRefused));
  EXPECT_FALSE(Is(err, ErrClosed));
  EXPECT_EQ(ErrThereRefused.Text(), "the there refused this device");
}

// The production call over a real connection: each dial of the admission port is a socket
// pair whose other end is served by the Connect server's per-connection function.
class ServedTunnel : public Tunnel {
 public:
  // Keeps a reference, so the server must outlive the tunnel and its serving threads.
  explicit ServedTunnel(const connectserver::Server& server) : server_(server) {}
  // Joins before the members go, since destroying a joinable thread ends the program and the
  // threads use server_. Each join waits until ServeConn has returned for its connection.
  ~ServedTunnel() override {
    for (std::thread& t : serving_) t.join();
  }
  Error Close() override { return Error(); }
  Result<ConnPtr> DialTCPPort(const Context&, uint16_t port) override {
    // Answers as a there without that port would, which admitThere takes for an admission; the
    // tests therefore also count the requests that were served.
    if (port != kAdmissionPort) return SysError::From(ECONNREFUSED);
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      return SysError::From(errno);
    }
    // Served on its own thread because the client needs its end returned from this dial before it
    // can send anything.
    serving_.emplace_back([this, conn = NewFdConn(fds[1])] {
      server_.ServeConn(Context::Background(), conn, "tunnel").Ignore();
    });
    return NewFdConn(fds[0]);
  }

 private:
  const connectserver::Server& server_;
  std::vector<std::thread> serving_;  // one admission at a time in these tests
};

TEST(AdmitThereTest, AdmitsOverTheTunnelWithJSON) {
  connectserver::Server server;  // never started: it serves only the dialled connections
  Mutex mu;
  std::vector<connectserver::RequestInfo> seen;
  server.Handle<therev1::AdmitRequest, therev1::AdmitResponse>(
      std::string(contracts::kThereServiceAdmit),
      [&](const Context&, const therev1::AdmitRequest& req, therev1::AdmitResponse* resp,
          const connectserver::RequestInfo& info) -> Error {
        {
          MutexLock l(mu);
          seen.push_back(info);
        }
        if (req.cert_pem() == kPEM) {
          resp->set_admitted(true);
          *resp->mutable_until() = google::protobuf::util::TimeUtil::SecondsToTimestamp(
              1798761600);  // 2027-01-01T00:00:00Z
        } else {
          resp->set_reason("unknown certificate");
        }
        return Error();
      });

  Logs logs;
  auto tunnel = std::make_shared<ServedTunnel>(server);
  Config cfg = AdmissionConfig(WithCert(), logs, nullptr);
  Error err = admitThere(cfg, Context::Background(), tunnel);
  EXPECT_TRUE(err.ok()) << err.Text();
  EXPECT_NE(logs.Text().find("msg=\"there admitted this device\" there=web "
                             "until=2027-01-01T00:00:00Z"),
            std::string::npos)
      << logs.Text();

  relaycert::Cert other;
  other.PEM = "other";
  cfg.Certs = std::make_shared<FixedCerts>(other);
  err = admitThere(cfg, Context::Background(), tunnel);
  EXPECT_EQ(err.Text(), "web: the there refused this device: unknown certificate");

  MutexLock l(mu);
  ASSERT_EQ(seen.size(), 2u);
  for (const connectserver::RequestInfo& info : seen) {
    EXPECT_EQ(info.codec, connect::Codec::kJSON);
    EXPECT_EQ(info.Header("Host"), "admission.there.invalid:7446");
    ASSERT_TRUE(info.timeout.has_value());
    EXPECT_LE(*info.timeout, 10 * kSecond);
  }
}

// Here the refusal starts as a failed dial and passes through callThereAdmit and the transport, so
// it shows that connectionRefused still recognises it after they have wrapped it.
TEST(AdmitThereTest, RefusedAdmissionPortThroughTheTransportAdmits) {
  Logs logs;
  Config cfg = AdmissionConfig(WithCert(), logs, nullptr);
  EXPECT_TRUE(admitThere(cfg, Context::Background(), RefusingTunnel()).ok());
  EXPECT_NE(logs.Text().find("there has no admission port; it admits on its allowlist"),
            std::string::npos)
      << logs.Text();
}

}  // namespace
}  // namespace cobble::session
