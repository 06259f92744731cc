// A small Connect-protocol unary server for tests and the devstack stand-ins: plain HTTP or
// HTTPS (TLS 1.3 minimum, HTTP/1.1) on a loopback port, handlers registered by procedure path,
// requests decoded with the codec the Content-Type names, the handler's error written as a
// Connect error body with the status the protocol gives its code. ServeConn answers one
// request on a connection the caller accepted (a tunnel stream) with the same handlers.
//
// Thread-safety: Handle, Start, Stop, port and BaseURL may be called from any thread; handlers
// run on the server's worker threads, several at once.
#ifndef COBBLE_DEVSTACK_CONNECTSERVER_CONNECTSERVER_H_
#define COBBLE_DEVSTACK_CONNECTSERVER_CONNECTSERVER_H_

#include <google/protobuf/message.h>
#include <httplib.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/conn.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/time.h"
#include "platform-components/connect/connect.h"

namespace cobble::connectserver {

struct RequestInfo {
  std::string procedure;  // "/pkg.Service/Method"
  connect::Codec codec = connect::Codec::kProto;
  connect::Headers headers;         // as received, names as the client wrote them
  std::string peer;                 // "127.0.0.1:54321"; for ServeConn, the text the caller gave
  std::optional<Duration> timeout;  // the client's Connect-Timeout-Ms, when it sent one

  // The first value of the header named `name` (letter case ignored); "" when absent.
  std::string Header(std::string_view name) const;
};

// Fills *resp (a fresh message of the registered response type) and returns success, or
// returns the call's error: a connect::CallError anywhere in the chain gives the code, message
// and details; ErrCanceled / ErrDeadlineExceeded read as canceled / deadline_exceeded; any
// other error is unknown with the error's text as message. `ctx` ends at the client's deadline
// and when the server stops.
using Handler = std::function<Error(const Context& ctx, const google::protobuf::Message& req,
                                    google::protobuf::Message* resp, const RequestInfo& info)>;

struct Config {
  // PEM files of the certificate chain and of its private key. Both set: HTTPS with TLS 1.3
  // as minimum version; both empty: plain HTTP.
  std::string cert_file{};
  std::string key_file{};
  // Listening address; "127.0.0.1" when empty. Port 0 picks a free port.
  std::string host{};
  uint16_t port = 0;
};

class Server {
 public:
  explicit Server(Config cfg = {});
  ~Server();  // Stop()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves `procedure` with `handler`; the prototypes give the request and response types
  // (only their types are used). Replaces an earlier handler for the same procedure.
  void Handle(const std::string& procedure, const google::protobuf::Message& request_prototype,
              const google::protobuf::Message& response_prototype, Handler handler);

  // The typed form: fn(ctx, const Req&, Resp*, info).
  template <class Req, class Resp>
  void Handle(const std::string& procedure,
              std::function<Error(const Context&, const Req&, Resp*, const RequestInfo&)> fn) {
    Handle(procedure, Req::default_instance(), Resp::default_instance(),
           [fn = std::move(fn)](const Context& ctx, const google::protobuf::Message& req,
                                google::protobuf::Message* resp, const RequestInfo& info) {
             return fn(ctx, static_cast<const Req&>(req), static_cast<Resp*>(resp), info);
           });
  }

  // Binds and starts serving on background threads; returns once the port accepts
  // connections. A Server starts at most once. Errors read "connectserver: ..." (certificate
  // or key files unusable, address in use, started twice).
  Error Start();
  // Stops listening, ends the contexts of handler calls in flight and waits for them and for
  // the worker threads. Later calls do nothing.
  void Stop();

  uint16_t port() const;        // 0 before Start
  std::string BaseURL() const;  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT"

  // The HTTP server underneath, for routes outside the protocol (tests answer with raw
  // statuses this way). Routes added before Start take precedence over the Connect ones.
  httplib::Server& raw() { return *http_; }

  // Reads one HTTP/1.1 request from `conn`, answers it with the registered handlers and
  // "Connection: close", then closes `conn`. Blocks until then; the context's end closes the
  // connection early. Returns the connection's read or write error, or an "http: ..." error
  // for a malformed request (which is answered with status 400 when possible). Needs no Start.
  Error ServeConn(const Context& ctx, ConnPtr conn, std::string peer = "") const;

 private:
  struct Route {
    const google::protobuf::Message* request_prototype;
    const google::protobuf::Message* response_prototype;
    Handler handler;
  };
  struct Reply {
    int status = 200;
    std::string content_type;
    std::string body;
  };

  Reply Dispatch(const Context& parent, const std::string& body, RequestInfo info) const;
  Reply Invoke(const Context& ctx, const Route& route, const std::string& body,
               const RequestInfo& info) const;
  void ServeHTTP(const httplib::Request& req, httplib::Response& res) const;

  // Constant after construction.
  const Config cfg_;
  std::unique_ptr<httplib::Server> http_;
  Context root_;  // ends on Stop
  CancelFunc cancel_root_;

  mutable Mutex mu_;
  std::map<std::string, Route> routes_ GUARDED_BY(mu_);
  bool started_ GUARDED_BY(mu_) = false;
  bool stopped_ GUARDED_BY(mu_) = false;
  uint16_t port_ GUARDED_BY(mu_) = 0;
  std::thread listener_;  // written by Start, joined by Stop (Start and Stop hold start_mu_)
  Mutex start_mu_;        // serialises Start and Stop; taken before mu_
};

}  // namespace cobble::connectserver

#endif  // COBBLE_DEVSTACK_CONNECTSERVER_CONNECTSERVER_H_
