// The dial variant: plain HTTP/1.1 over connections the caller supplies.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <future>
#include <thread>

#include "base/conn.h"
#include "base/context.h"
#include "base/format.h"
#include "base/mutex.h"
#include "cobbleward/registry/v1/errors.pb.h"
#include "cobbleward/there/v1/admit.pb.h"
#include "devstack/connectserver/connectserver.h"
#include "platform-components/connect/connect.h"
#include "platform-components/connect/http1.h"

namespace cobble::connect {
namespace {

using cobbleward::there::v1::AdmitRequest;
using cobbleward::there::v1::AdmitResponse;
using connectserver::RequestInfo;

// The same path keys the server's handler, names the procedure for the client and goes into the
// hand-written request lines, so the three must stay equal.
constexpr const char* kAdmit = "/cobbleward.there.v1.ThereService/Admit";
// The dial functions receive just a context, so this host is never looked up here. It reaches the
// server as the Host header, port included, which the first test checks.
constexpr const char* kBase = "http://there.example:7446/";

// Hands out one end of a fresh socket pair per dial and serves the other end on a thread of
// its own with `serve`.
class PairDialer {
 public:
  // `serve` runs on one thread per dial, so what it shares between connections needs its own
  // locking.
  explicit PairDialer(std::function<void(ConnPtr)> serve) : serve_(std::move(serve)) {}
  // Blocks until the serve callbacks return, so a callback that never sees its connection end
  // hangs the test. Declare whatever the callback captures before the dialer, so that it is still
  // alive during these joins.
  ~PairDialer() {
    for (std::thread& t : threads_) t.join();
  }
  // The returned function keeps a pointer to this object, so the dialer must outlive the calls
  // made through it.
  DialFunc Func() {
    return [this](const Context&) -> Result<ConnPtr> {
      int fds[2];
      if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        return SysError::From(errno);
      }
      ConnPtr server_end = NewFdConn(fds[1]);
      // Covers the count and the thread list together, as dials may come from several threads. A
      // failed socketpair returns earlier and is not counted.
      MutexLock lock(mu_);
      ++dials_;
      threads_.emplace_back([this, server_end] { serve_(server_end); });
      return NewFdConn(fds[0]);
    };
  }
  int dials() {
    MutexLock lock(mu_);
    return dials_;
  }

 private:
  std::function<void(ConnPtr)> serve_;
  Mutex mu_;
  int dials_ GUARDED_BY(mu_) = 0;
  std::vector<std::thread> threads_;  // joined by the destructor, after every call returned
};

TEST(DialTest, CallsTravelOverDialledConnectionsWithKeepAliveOff) {
  connectserver::Server server;  // never started: it only serves the dialled connections
  // Handlers run on the dialer's threads while the test body reads `seen`, hence the lock.
  Mutex mu;
  std::vector<RequestInfo> seen;
  server.Handle<AdmitRequest, AdmitResponse>(
      kAdmit,
      [&](const Context&, const AdmitRequest& req, AdmitResponse* resp,
          const RequestInfo& info) -> Error {
        {
          // The inner scope drops the lock before the answer is built.
          MutexLock lock(mu);
          seen.push_back(info);
        }
        if (req.cert_pem() == "refuse") {
          // The detail value holds a zero byte, so its length is given explicitly: without the 2,
          // the string would stop at the zero and be empty. Getting both bytes back shows that
          // binary details survive either codec.
          return Error::Make<CallError>(Code::kPermissionDenied, "not this one",
                                        std::vector<ErrorDetail>{{"a.B", std::string("\0\1", 2)}});
        }
        resp->set_reason("ok:" + req.cert_pem());
        return Error();
      });
  PairDialer dialer(
      [&](ConnPtr c) { server.ServeConn(Context::Background(), c, "tunnel").Ignore(); });
  auto http = std::make_shared<HTTPClient>(HTTPConfig{.dial = dialer.Func()});
  auto [ctx, cancel] = WithTimeout(Context::Background(), 60 * kSecond);

  // Two codecs with one accepted and one refused call each make the four dials and four recorded
  // requests expected below.
  for (Codec codec : {Codec::kProto, Codec::kJSON}) {
    SCOPED_TRACE(std::string(ContentType(codec)));
    Client client(http, kBase, kAdmit, codec);
    AdmitRequest req;
    req.set_cert_pem("pem");
    AdmitResponse resp;
    // The extra header goes with the accepted calls alone; the refused ones below send none.
    Error err = client.CallUnary(ctx, req, &resp, {{"x-test", "v"}});
    ASSERT_TRUE(err.ok()) << err.Text();
    EXPECT_EQ(resp.reason(), "ok:pem");

    req.set_cert_pem("refuse");
    err = client.CallUnary(ctx, req, &resp);
    const CallError* ce = As<CallError>(err);
    ASSERT_NE(ce, nullptr) << err.Text();
    EXPECT_EQ(ce->code(), Code::kPermissionDenied);
    EXPECT_EQ(ce->message(), "not this one");
    ASSERT_EQ(ce->details().size(), 1u);
    EXPECT_EQ(ce->details()[0].value, std::string("\0\1", 2));
  }
  cancel();
  EXPECT_EQ(dialer.dials(), 4) << "one connection per call";
  // Declared after the dialer, so it is released before the dialer's destructor joins the serving
  // threads.
  MutexLock lock(mu);
  ASSERT_EQ(seen.size(), 4u);
  for (const RequestInfo& info : seen) {
    EXPECT_EQ(info.Header("Connection"), "close");
    EXPECT_EQ(info.Header("Host"), "there.example:7446");
    EXPECT_EQ(info.peer, "tunnel");
    // The 60-second deadline of the client's context must arrive at the server as a timeout.
    EXPECT_TRUE(info.timeout.has_value());
  }
  // Calls run one after another, so entry 0 is the first accepted call, which carried the header.
  EXPECT_EQ(seen[0].Header("x-test"), "v");
}

TEST(DialTest, DialFailureIsUnavailableWithTheCauseKept) {
  auto http = std::make_shared<HTTPClient>(HTTPConfig{
      .dial = [](const Context&) -> Result<ConnPtr> { return SysError::From(ECONNREFUSED); }});
  AdmitResponse resp;
  Error err = Client(http, kBase, kAdmit, Codec::kJSON)
                  .CallUnary(Context::Background(), AdmitRequest(), &resp);
  EXPECT_EQ(CodeOf(err), Code::kUnavailable) << err.Text();
  // The code alone would not show why the call failed; the dial's errno must still be found inside
  // the wrapped error.
  EXPECT_TRUE(IsErrno(err, ECONNREFUSED));
}

TEST(DialTest, ContextEndClosesTheDialledConnection) {
  // Holds the cancel back until the request head has been read, so it hits a call that is already
  // waiting for its answer.
  std::promise<void> entered;
  // The server reads the request, then never answers; only the client's context ends it.
  PairDialer dialer([&](ConnPtr c) {
    http1::Reader reader(*c);
    Result<http1::Head> head = reader.ReadHead();
    // Set even when reading the head failed, or the canceller would wait forever. A promise can be
    // set once, so this relies on the call dialling a single time.
    entered.set_value();
    char b;
    // Drains the rest of the request, then blocks until the client closes its end. A read error
    // counts as the end too, through value_or(0). If cancelling left the connection open, this
    // loop would not end and the dialer's destructor would hang.
    while (c->Read(&b, 1).value_or(0) > 0) {
    }
    c->Close().Ignore();
  });
  auto http = std::make_shared<HTTPClient>(HTTPConfig{.dial = dialer.Func()});
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The init-capture copies the structured binding, which a plain reference capture could not name
  // before C++20.
  std::thread canceller([&, cancel = cancel] {
    entered.get_future().wait();
    cancel();
  });
  AdmitResponse resp;
  Error err = Client(http, kBase, kAdmit, Codec::kJSON).CallUnary(ctx, AdmitRequest(), &resp);
  canceller.join();
  EXPECT_EQ(CodeOf(err), Code::kCanceled) << err.Text();
  EXPECT_TRUE(Is(err, ErrCanceled));
}

// Answers as other HTTP/1.1 servers may frame them, and broken ones.
TEST(DialTest, AnswerFramingAndBrokenAnswers) {
  AdmitResponse want;
  want.set_reason("framed");
  std::string body = want.SerializeAsString();
  std::string len = std::to_string(body.size());
  // Chunk sizes are written in hexadecimal, unlike Content-Length, so the same body length is
  // needed in both forms.
  std::string hex = Sprintf("%x", body.size());
  // `answer` is sent byte for byte. In "early end", for example, 3 bytes follow a declared length
  // of 100, so the close comes 97 bytes short and the call must fail.
  struct Case {
    const char* name;
    std::string answer;
    Code want;
  } cases[] = {
      {"content length",
       "HTTP/1.1 200 OK\r\nContent-Type: application/proto\r\nContent-Length: " + len + "\r\n\r\n" +
           body,
       Code::kOK},
      {"chunked with trailer",
       "HTTP/1.1 200 OK\r\nContent-Type: application/proto\r\nTransfer-Encoding: chunked\r\n\r\n" +
           hex + ";ext=1\r\n" + body + "\r\n0\r\nX-T: 1\r\n\r\n",
       Code::kOK},
      {"until end of stream", "HTTP/1.1 200 OK\r\nContent-Type: application/proto\r\n\r\n" + body,
       Code::kOK},
      {"interim answer first",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Type: application/proto\r\n"
       "Content-Length: " +
           len + "\r\n\r\n" + body,
       Code::kOK},
      {"error status", "HTTP/1.1 503 Busy\r\nContent-Length: 0\r\n\r\n", Code::kUnavailable},
      {"malformed status line", "HTTP/1.1 OK\r\n\r\n", Code::kUnavailable},
      {"header line without colon", "HTTP/1.1 200 OK\r\nbroken\r\n\r\n", Code::kUnavailable},
      {"early end", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc", Code::kUnavailable},
      {"body beyond the limit", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n",
       Code::kUnavailable},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       Code::kUnavailable},
      {"nothing at all", "", Code::kUnavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Capturing the case by reference works because the dialer is destroyed, and its thread
    // joined, at the end of each iteration.
    PairDialer dialer([&c](ConnPtr conn) {
      http1::Reader reader(*conn);
      Result<http1::Head> head = reader.ReadHead();
      // The request is drained before answering: on Linux, closing a Unix socket with unread data
      // gives the peer a connection reset, which could hide the answer under test.
      if (head.ok()) reader.ReadBody(*head, false).err().Ignore();
      conn->Write(c.answer.data(), c.answer.size()).Ignore();
      // For "until end of stream" this close is what marks the end of the body.
      conn->Close().Ignore();
    });
    auto http = std::make_shared<HTTPClient>(HTTPConfig{.dial = dialer.Func()});
    AdmitResponse resp;
    Error err = Client(http, kBase, kAdmit, Codec::kProto)
                    .CallUnary(Context::Background(), AdmitRequest(), &resp);
    EXPECT_EQ(CodeOf(err), c.want) << err.Text();
    if (c.want == Code::kOK) {
      EXPECT_EQ(resp.reason(), "framed");
    }
  }
}

// What the server answers on a dialled connection when the request is not a good call.
TEST(DialTest, ServeConnAnswersRequestsItCannotServe) {
  connectserver::Server server;
  server.Handle<AdmitRequest, AdmitResponse>(
      kAdmit, [](const Context&, const AdmitRequest&, AdmitResponse*, const RequestInfo&) {
        return Error();
      });
  // The header block is left open: each case that uses it adds its own headers and the blank line.
  const std::string post = std::string("POST ") + kAdmit + " HTTP/1.1\r\nHost: t\r\n";
  struct Case {
    const char* name;
    std::string request;
    int want_status;
    const char* want_code;  // in the Connect error body; null when there is none
  } cases[] = {
      {"good call", post + "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}", 200,
       nullptr},
      {"not POST", "GET / HTTP/1.1\r\n\r\n", 405, nullptr},
      {"malformed request line", "hello\r\n\r\n", 400, nullptr},
      {"unknown procedure",
       "POST /x.Y/Z HTTP/1.1\r\nContent-Type: application/proto\r\nContent-Length: 0\r\n\r\n", 501,
       "unimplemented"},
      {"unsupported codec", post + "Content-Type: text/plain\r\nContent-Length: 0\r\n\r\n", 415,
       "unimplemented"},
      {"bad timeout", post + "Content-Type: application/proto\r\nConnect-Timeout-Ms: soon\r\n\r\n",
       400, "invalid_argument"},
      {"undecodable body", post + "Content-Type: application/json\r\nContent-Length: 3\r\n\r\n{x}",
       400, "invalid_argument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ConnPtr client = NewFdConn(fds[0]);
    // The peer name is left out here, unlike in the first test. The thread holds its own copy of
    // the connection pointer.
    std::thread serve(
        [&server, s = NewFdConn(fds[1])] { server.ServeConn(Context::Background(), s).Ignore(); });
    ASSERT_TRUE(client->Write(c.request.data(), c.request.size()).ok());
    http1::Reader reader(*client);
    Result<http1::Head> head = reader.ReadHead();
    ASSERT_TRUE(head.ok()) << head.err().Text();
    Result<std::string> body = reader.ReadBody(*head, true);
    // The client end is still open here, so this join returns only if ServeConn finishes by itself
    // after one answer.
    serve.join();
    ASSERT_TRUE(body.ok()) << body.err().Text();
    EXPECT_EQ(http1::ParseStatus(head->start_line), c.want_status);
    EXPECT_EQ(head->Get("Connection"), "close");
    // The status alone is not enough: 501 and 415 share the code "unimplemented", and 400 comes
    // with "invalid_argument" or, for a malformed request line, with no code expected.
    if (c.want_code) {
      std::optional<CallError> ce = DecodeErrorBody(*body);
      ASSERT_TRUE(ce.has_value()) << *body;
      EXPECT_EQ(CodeName(ce->code()), c.want_code);
    }
    client->Close().Ignore();
  }
}

}  // namespace
}  // namespace cobble::connect
