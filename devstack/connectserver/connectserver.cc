/*
 * Answers Connect unary calls arriving either through httplib or on a connection the caller hands
 * over. Both entry points, ServeHTTP and ServeConn, build a RequestInfo and pass it to Dispatch,
 * which settles codec, timeout and route before Invoke decodes, runs the handler and encodes.
 * Failed calls become a status and JSON body in ErrorBody. The route table is shared under mu_,
 * which is released before a handler runs. Calls from httplib hang off root_, which Stop cancels,
 * while ServeConn calls follow the context their caller passed.
 */
#include "devstack/connectserver/connectserver.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <strings.h>

#include <charconv>

#include "base/format.h"
#include "platform-components/connect/http1.h"

namespace cobble::connectserver {
namespace {

using connect::CallError;
using connect::Code;

// Joins the queued OpenSSL errors, oldest first, with "; ". Reading removes them, so a second call
// would find the queue empty. The queue belongs to the calling thread.
std::string OpenSSLErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof(buf));
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown error" : out;
}

// Parses Connect-Timeout-Ms: 1 to 10 ASCII digits.
std::optional<Duration> ParseTimeout(const std::string& text, bool* bad) {
  *bad = false;
  // Header returns "" for an absent header, so empty text means no timeout rather than a bad one.
  if (text.empty()) return std::nullopt;
  int64_t ms = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  // The end check rejects "12ms", and the length check rejects eleven digits even when the value
  // is small. The explicit '-' test is needed for "-0", which parses to 0 and slips past ms < 0.
  // Plain "0" is accepted and means a timeout of zero, not none.
  if (ec != std::errc() || end != text.data() + text.size() || text.size() > 10 || ms < 0 ||
      text[0] == '-' || text[0] == '+') {
    *bad = true;
    return std::nullopt;
  }
  return ms * kMillisecond;
}

// A CallError in the chain wins over the cancellation errors, and its own message replaces the
// text of the whole chain. *status is set on every path, from the final code.
std::string ErrorBody(const Error& err, int* status) {
  Code code = Code::kUnknown;
  std::string message = err.Text();
  std::vector<connect::ErrorDetail> details;
  if (const CallError* ce = As<CallError>(err)) {
    code = ce->code();
    message = ce->message();
    details = ce->details();
  } else if (Is(err, ErrDeadlineExceeded)) {
    code = Code::kDeadlineExceeded;
  } else if (Is(err, ErrCanceled)) {
    code = Code::kCanceled;
  }
  if (code == Code::kOK) code = Code::kUnknown;  // an error must never read as success
  *status = connect::HTTPStatusFor(code);
  return connect::EncodeErrorBody(code, message, details);
}

// Reason phrase for the status line that ServeConn writes itself. Unlisted statuses share a phrase
// by range: 502 reads "Internal Server Error", 408 reads "Error".
const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 415:
      return "Unsupported Media Type";
    case 429:
      return "Too Many Requests";
    case 499:
      return "Client Closed Request";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return status >= 500 ? "Internal Server Error" : "Error";
  }
}

// A colon in the host marks an IPv6 literal, which needs brackets to keep its colons apart from
// the port: "::1" and 80 give "[::1]:80".
std::string JoinHostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

}  // namespace

std::string RequestInfo::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // Comparing sizes first rules out prefix matches and bounds the comparison, as a string_view
    // need not end in NUL.
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return "";
}

Server::Server(Config cfg) : cfg_(std::move(cfg)) {
  // Either file name alone selects TLS, so a half-filled Config fails in Start instead of being
  // served as plain HTTP. The setup callback runs inside the SSLServer constructor; when it
  // returns false, is_valid() later reports it.
  if (!cfg_.cert_file.empty() || !cfg_.key_file.empty()) {
    std::string cert = cfg_.cert_file, key = cfg_.key_file;
    http_ = std::make_unique<httplib::SSLServer>([cert, key](SSL_CTX& ctx) {
      return SSL_CTX_set_min_proto_version(&ctx, TLS1_3_VERSION) == 1 &&
             SSL_CTX_use_certificate_chain_file(&ctx, cert.c_str()) == 1 &&
             SSL_CTX_use_PrivateKey_file(&ctx, key.c_str(), SSL_FILETYPE_PEM) == 1 &&
             SSL_CTX_check_private_key(&ctx) == 1;
    });
  } else {
    http_ = std::make_unique<httplib::Server>();
  }
  std::tie(root_, cancel_root_) = WithCancel(Context::Background());
}

// Joining the listener here keeps server threads from using members that are being destroyed.
Server::~Server() { Stop(); }

// The prototypes are kept as pointers, so they must outlive the server; generated default
// instances do. Calls already dispatched finish with the handler they copied.
void Server::Handle(const std::string& procedure,
                    const google::protobuf::Message& request_prototype,
                    const google::protobuf::Message& response_prototype, Handler handler) {
  MutexLock lock(mu_);
  routes_[procedure] = Route{&request_prototype, &response_prototype, std::move(handler)};
}

Error Server::Start() {
  MutexLock start(start_mu_);
  {
    MutexLock lock(mu_);
    if (started_ || stopped_) return Error::New("connectserver: already started or stopped");
    // Set before anything can fail and not reset, so a Server whose Start failed cannot be started
    // again.
    started_ = true;
  }
  if (!http_->is_valid()) {
    return Errorf("connectserver: TLS certificate %q or key %q: %s", cfg_.cert_file, cfg_.key_file,
                  OpenSSLErrors());
  }
  // Registered here rather than in the constructor so that routes added through raw() beforehand
  // are matched first.
  http_->Post(".*",
              [this](const httplib::Request& req, httplib::Response& res) { ServeHTTP(req, res); });
  std::string host = cfg_.host.empty() ? "127.0.0.1" : cfg_.host;
  // With port 0 the bind happens on this line and a result of 0 or less means failure; a fixed
  // port is bound in the condition below.
  int port = cfg_.port == 0 ? http_->bind_to_any_port(host) : cfg_.port;
  if (port <= 0 || (cfg_.port != 0 && !http_->bind_to_port(host, cfg_.port))) {
    return Errorf("connectserver: listen on %s: %w", JoinHostPort(host, cfg_.port),
                  SysError::From(errno != 0 ? errno : EADDRINUSE));
  }
  {
    // Published only after a successful bind, so port() stays 0 when Start fails, and before the
    // listener thread can run a handler.
    MutexLock lock(mu_);
    port_ = static_cast<uint16_t>(port);
  }
  listener_ = std::thread([this] { http_->listen_after_bind(); });
  // stop() only takes effect once the accept loop runs, so wait for it to begin: a brief,
  // bounded wait for a thread that has just been started.
  while (!http_->is_running()) std::this_thread::yield();
  return Error();
}

// Holding start_mu_ throughout makes a Stop that overlaps Start wait until the accept loop runs,
// and a second Stop wait for the first. A handler running on the HTTP server must not call this,
// because the join would wait for that same handler.
void Server::Stop() {
  MutexLock start(start_mu_);
  {
    MutexLock lock(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  // Cancelled before the join: handlers waiting on their context must be released first, or the
  // join would wait for them.
  cancel_root_();
  if (listener_.joinable()) {
    http_->stop();
    listener_.join();
  }
}

uint16_t Server::port() const {
  MutexLock lock(mu_);
  return port_;
}

std::string Server::BaseURL() const {
  std::string scheme = cfg_.cert_file.empty() ? "http://" : "https://";
  return scheme + JoinHostPort(cfg_.host.empty() ? "127.0.0.1" : cfg_.host, port());
}

Server::Reply Server::Invoke(const Context& ctx, const Route& route, const std::string& body,
                             const RequestInfo& info) const {
  // New messages for each call, so concurrent calls share no request or response state.
  std::unique_ptr<google::protobuf::Message> req(route.request_prototype->New());
  std::unique_ptr<google::protobuf::Message> resp(route.response_prototype->New());
  Reply reply;
  Error err = connect::Decode(info.codec, body, req.get());
  if (err) {
    err = Error::Make<CallError>(Code::kInvalidArgument, err.Text());
  } else {
    err = route.handler(ctx, *req, resp.get(), info);
  }
  if (!err) {
    Result<std::string> out = connect::Encode(info.codec, *resp);
    if (out.ok()) {
      reply.content_type = std::string(connect::ContentType(info.codec));
      reply.body = std::move(*out);
      return reply;
    }
    err = Error::Make<CallError>(Code::kInternal, out.err().Text());
  }
  // Decode, handler and encode failures all end here, as invalid argument, the handler's own error
  // and internal respectively.
  reply.content_type = "application/json";
  reply.body = ErrorBody(err, &reply.status);
  return reply;
}

Server::Reply Server::Dispatch(const Context& parent, const std::string& body,
                               RequestInfo info) const {
  Route route;
  {
    MutexLock lock(mu_);
    auto it = routes_.find(info.procedure);
    // The route is copied so that the lock is not held while the handler runs; a handler may
    // itself call Handle.
    if (it != routes_.end()) route = it->second;
  }
  Reply reply;
  reply.content_type = "application/json";
  std::optional<connect::Codec> codec = connect::CodecFromContentType(info.Header("Content-Type"));
  if (!codec) {
    reply.status = 415;
    reply.body = connect::EncodeErrorBody(Code::kUnimplemented, "unsupported content type", {});
    return reply;
  }
  info.codec = *codec;
  bool bad_timeout = false;
  info.timeout = ParseTimeout(info.Header("Connect-Timeout-Ms"), &bad_timeout);
  // An empty handler covers an unknown procedure as well as one registered without a function. The
  // order of checks decides the answer: a bad content type is reported before a bad timeout, and
  // that before a missing route.
  if (bad_timeout || !route.handler) {
    Error err = bad_timeout
                    ? Error::Make<CallError>(Code::kInvalidArgument, "invalid Connect-Timeout-Ms")
                    : Error::Make<CallError>(Code::kUnimplemented,
                                             Sprintf("%s is not served", info.procedure));
    reply.body = ErrorBody(err, &reply.status);
    return reply;
  }
  auto [ctx, cancel] = info.timeout ? WithTimeout(parent, *info.timeout) : WithCancel(parent);
  reply = Invoke(ctx, route, body, info);
  // Ends the call's context once the reply is built, so work the handler left waiting on it is
  // released.
  cancel();
  return reply;
}

void Server::ServeHTTP(const httplib::Request& req, httplib::Response& res) const {
  RequestInfo info;
  info.procedure = req.path;
  for (const auto& [k, v] : req.headers) info.headers.emplace_back(k, v);
  info.peer = JoinHostPort(req.remote_addr, req.remote_port);
  Reply reply = Dispatch(root_, req.body, std::move(info));
  res.status = reply.status;
  res.set_content(reply.body, reply.content_type.c_str());
}

Error Server::ServeConn(const Context& ctx, ConnPtr conn, std::string peer) const {
  // Closing the connection is what breaks a blocked read or write when the context ends.
  DoneRegistration on_done = ctx.OnDone([conn] { conn->Close().Ignore(); });
  connect::http1::Reader reader(*conn);
  Reply reply;
  Error read_err;
  Result<connect::http1::Head> head = reader.ReadHead();
  if (!head.ok()) {
    read_err = head.err();
  } else {
    Result<std::string> body = reader.ReadBody(*head, /*until_eof=*/false);
    std::string_view line = head->start_line;
    // The target lies between the first and last space: in "POST /a.B/C HTTP/1.1" these are at 4
    // and 11, giving the six characters "/a.B/C". A line with one space has sp2 == sp1 and is
    // malformed.
    size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    if (!body.ok()) {
      read_err = body.err();
    } else if (sp1 == std::string_view::npos || sp2 <= sp1 || line.substr(sp2 + 1, 5) != "HTTP/") {
      read_err = Errorf("http: malformed request line %q", head->start_line);
    } else if (line.substr(0, sp1) != "POST") {
      reply.status = 405;
      reply.content_type = "text/plain";
      reply.body = "only POST is served\n";
    } else {
      RequestInfo info;
      info.procedure = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
      info.headers = head->headers;
      info.peer = std::move(peer);
      reply = Dispatch(ctx, *body, std::move(info));
    }
  }
  // On a closed connection there is nobody left to answer, so the 400 below is skipped.
  if (read_err && Is(read_err, ErrClosed)) {
    conn->Close().Ignore();
    return read_err;
  }
  if (read_err) {  // a request we could not parse; tell the client so, as far as possible
    reply.status = 400;
    reply.content_type = "text/plain";
    reply.body = "malformed request\n";
  }
  std::string out = Sprintf(
      "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %d\r\n"
      "Connection: close\r\n\r\n",
      reply.status, Reason(reply.status), reply.content_type, reply.body.size());
  // Appended as raw bytes after formatting, since a protobuf body is binary.
  out += reply.body;
  Error write_err = conn->Write(out.data(), out.size());
  // Withdrawn before the normal close, as the context no longer needs to cut this connection
  // short.
  on_done.Stop();
  conn->Close().Ignore();
  return read_err ? read_err : write_err;
}

}  // namespace cobble::connectserver
