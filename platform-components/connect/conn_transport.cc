// HTTP/1.1 over a connection the caller dials (a tunnel stream). libcurl cannot adopt a
// connected socket, and a tunnel stream need not be a kernel socket at all, so rather than a
// loopback bridge with copy threads the request is written and the answer read here directly:
// one request per connection ("Connection: close"), the answer framed by Content-Length,
// chunked coding or the end of the stream, within the same size limits as the curl path.
#include <chrono>

#include "base/format.h"
#include "platform-components/connect/internal.h"

namespace cobble::connect::internal {

Error ContextFailure(const std::string& url, const Error& ctx_err) {
  Code code = Is(ctx_err, ErrCanceled) ? Code::kCanceled : Code::kDeadlineExceeded;
  Error cause = Errorf("connect: POST %s: %w", url, ctx_err);
  return Error::Make<CallError>(code, cause.Text(), std::vector<ErrorDetail>{}, cause);
}

Error Unavailable(const Error& cause) {
  return Error::Make<CallError>(Code::kUnavailable, cause.Text(), std::vector<ErrorDetail>{},
                                cause);
}

Headers ProtocolHeaders(const Context& ctx, const RawRequest& req) {
  Headers out{{"Content-Type", req.content_type}, {"Connect-Protocol-Version", "1"}};
  if (auto deadline = ctx.Deadline()) {
    int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                     *deadline - std::chrono::steady_clock::now())
                     .count();
    // A positive number of at most 10 digits.
    ms = std::clamp<int64_t>(ms, 1, 9'999'999'999);
    out.emplace_back("Connect-Timeout-Ms", std::to_string(ms));
  }
  return out;
}

namespace {

struct Target {
  std::string host;  // authority as written in the URL
  std::string path;  // from the first "/" after the authority; "/" when absent
};

Result<Target> SplitURL(const std::string& url) {
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return Errorf("connect: invalid URL %q", url);
  size_t host_start = scheme_end + 3;
  size_t path_start = url.find('/', host_start);
  Target t;
  t.host = url.substr(host_start, path_start - host_start);
  t.path = path_start == std::string::npos ? "/" : url.substr(path_start);
  if (t.host.empty() || !http1::SafeHeaderText(url) || url.find(' ') != std::string::npos) {
    return Errorf("connect: invalid URL %q", url);
  }
  return t;
}

std::string RequestText(const Context& ctx, const RawRequest& req, const Target& target) {
  std::string out = "POST " + target.path + " HTTP/1.1\r\nHost: " + target.host + "\r\n";
  for (const auto& [name, value] : ProtocolHeaders(ctx, req)) out += name + ": " + value + "\r\n";
  out += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
  out += "Connection: close\r\nUser-Agent: cobble-ssh\r\n";
  for (const auto& [name, value] : req.headers) out += name + ": " + value + "\r\n";
  out += "\r\n";
  out += req.body;
  return out;
}

Result<RawResponse> Exchange(Conn& conn, const std::string& request) {
  RETURN_IF_ERROR(conn.Write(request.data(), request.size()));
  http1::Reader reader(conn, http1::Limits{.max_body = kMaxResponseBody});
  for (;;) {
    ASSIGN_OR_RETURN(http1::Head head, reader.ReadHead());
    int status = http1::ParseStatus(head.start_line);
    if (status < 0) return Errorf("http: malformed status line %q", head.start_line);
    if (status >= 100 && status < 200) continue;  // interim answers carry no body
    RawResponse resp;
    resp.status = status;
    resp.content_type = head.Get("Content-Type");
    if (status != 204 && status != 304) {
      ASSIGN_OR_RETURN(resp.body, reader.ReadBody(head, /*until_eof=*/true));
    }
    return resp;
  }
}

}  // namespace

Result<RawResponse> DoOverConn(const Context& ctx, const DialFunc& dial, const RawRequest& req) {
  Result<Target> target = SplitURL(req.url);
  if (!target.ok()) return Error::Make<CallError>(Code::kInternal, target.err().Text());
  Result<ConnPtr> conn = dial(ctx);
  if (!conn.ok()) {
    if (Error ctx_err = ctx.Err()) return ContextFailure(req.url, ctx_err);
    return Unavailable(Errorf("connect: POST %s: dial: %w", req.url, conn.err()));
  }
  ConnPtr c = *conn;
  // Closing the connection is what unblocks a pending read or write when the context ends.
  DoneRegistration on_done = ctx.OnDone([c] { c->Close().Ignore(); });
  Result<RawResponse> resp = Exchange(*c, RequestText(ctx, req, *target));
  on_done.Stop();
  c->Close().Ignore();
  if (Error ctx_err = ctx.Err(); ctx_err && !resp.ok()) return ContextFailure(req.url, ctx_err);
  if (!resp.ok()) return Unavailable(Errorf("connect: POST %s: %w", req.url, resp.err()));
  return resp;
}

}  // namespace cobble::connect::internal
