// A minimal HTTP/1.1 message reader and writer over a Conn, for requests that must travel over
// a connection the caller supplies (a tunnel stream) and for servers that answer on one. It
// speaks only what one request and one answer on a connection need: a start line, headers, and
// a body framed by Content-Length, chunked transfer coding or, for answers, the end of the
// stream. No keep-alive, no pipelining, no content codings.
//
// Thread-safety: a Reader is used by one thread at a time.
#ifndef COBBLE_PLATFORM_COMPONENTS_CONNECT_HTTP1_H_
#define COBBLE_PLATFORM_COMPONENTS_CONNECT_HTTP1_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/conn.h"
#include "base/error.h"

namespace cobble::connect::http1 {

struct Limits {
  // Bytes of the start line and headers together, blank line included.
  size_t max_head = 64 * 1024;
  // Bytes of a body after transfer decoding.
  size_t max_body = 16 * 1024 * 1024;
};

struct Head {
  std::string start_line;  // "POST /x HTTP/1.1" or "HTTP/1.1 200 OK", without the line end
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent, values trimmed

  // The first value of the header named `name` (letter case ignored); "" when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
};

// Reads messages from `conn`, which must outlive the Reader. Errors read "http: ..."; a read
// error of the connection is kept in the chain.
class Reader {
 public:
  explicit Reader(Conn& conn, Limits limits = {}) : conn_(conn), limits_(limits) {}

  // Reads a start line and headers up to the blank line. Fails on a stream that ends first,
  // a head larger than the limit, or a header line without a colon.
  Result<Head> ReadHead();

  // Reads the body `head` announces: chunked when Transfer-Encoding says so, else
  // Content-Length bytes, else (when `until_eof`) everything up to the end of the stream, else
  // nothing. Fails on a body beyond the limit, a malformed length or chunk, or an early end.
  Result<std::string> ReadBody(const Head& head, bool until_eof);

 private:
  Error Fill();  // reads more into buf_; error at the end of the stream
  Result<std::string> ReadLine(size_t max);
  Result<std::string> ReadExactly(size_t n);
  Result<std::string> ReadChunked();

  Conn& conn_;
  Limits limits_;
  std::string buf_;
  size_t pos_ = 0;
  size_t head_bytes_ = 0;
};

// "HTTP/1.1 200 OK" -> 200; -1 when the line is not a status line.
int ParseStatus(std::string_view status_line);

// Whether `text` may stand in a header name or value as sent: no CR, LF or NUL.
bool SafeHeaderText(std::string_view text);

}  // namespace cobble::connect::http1

#endif  // COBBLE_PLATFORM_COMPONENTS_CONNECT_HTTP1_H_
