/*
 * Turns the byte stream of a connection into HTTP/1.1 heads and bodies, and checks status lines
 * and header text. Fill appends raw reads to buf_, and ReadLine and ReadExactly consume from pos_
 * onward, so a read may run past the piece being parsed without losing bytes. ReadHead must
 * therefore come before ReadBody on the same Reader: the start of the body is often already
 * buffered when the head ends. Size limits are checked as data arrives, and the first error is
 * returned to the caller.
 */
#include "platform-components/connect/http1.h"

#include <strings.h>

#include <algorithm>
#include <charconv>

#include "base/format.h"

namespace cobble::connect::http1 {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Whether the comma-separated list `value` holds `token` (letter case ignored).
bool ListHas(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    // Without a comma, substr(0, npos) takes the whole rest. For "gzip, chunked" the second pass
    // compares "chunked", its leading space trimmed.
    if (EqualFold(Trim(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

std::string Head::Get(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

bool Head::Has(std::string_view name) const {
  for (const auto& kv : headers) {
    if (EqualFold(kv.first, name)) return true;
  }
  return false;
}

Error Reader::Fill() {
  // The buffer is dropped only when wholly consumed, so unread bytes stay and pos_ never exceeds
  // buf_.size(), which the callers' subtractions rely on.
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  char chunk[16 * 1024];
  Result<size_t> n = conn_.Read(chunk, sizeof(chunk));
  if (!n.ok()) return Errorf("http: read: %w", n.err());
  if (*n == 0) return Error::New("http: unexpected end of stream");
  buf_.append(chunk, *n);
  return Error();
}

Result<std::string> Reader::ReadLine(size_t max) {
  for (;;) {
    size_t nl = buf_.find('\n', pos_);
    if (nl != std::string::npos) {
      // The limit counts a trailing CR but not the LF.
      if (nl - pos_ > max) return Error::New("http: line too long");
      std::string line = buf_.substr(pos_, nl - pos_);
      pos_ = nl + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (buf_.size() - pos_ > max) return Error::New("http: line too long");
    RETURN_IF_ERROR(Fill());
  }
}

Result<std::string> Reader::ReadExactly(size_t n) {
  while (buf_.size() - pos_ < n) RETURN_IF_ERROR(Fill());
  std::string out = buf_.substr(pos_, n);
  pos_ += n;
  return out;
}

Result<Head> Reader::ReadHead() {
  Head head;
  for (;;) {
    // Clamped because head_bytes_ can pass the limit: with max_head 100 and 96 used, a 4-byte line
    // fits, yet its line end brings the count to 102. Stray blank lines before the start line use
    // up this budget too.
    size_t room = limits_.max_head > head_bytes_ ? limits_.max_head - head_bytes_ : 0;
    if (room == 0) return Error::New("http: header too large");
    ASSIGN_OR_RETURN(std::string line, ReadLine(room));
    head_bytes_ += line.size() + 2;
    if (head.start_line.empty()) {
      if (line.empty()) continue;  // a stray line end before the start line is tolerated
      head.start_line = std::move(line);
      continue;
    }
    if (line.empty()) break;
    size_t colon = line.find(':');
    // Only the first colon splits, so "Host: a:80" gives the value "a:80"; an empty name is
    // refused.
    if (colon == std::string::npos || colon == 0) {
      return Errorf("http: malformed header line %q", line);
    }
    std::string_view view(line);
    head.headers.emplace_back(std::string(Trim(view.substr(0, colon))),
                              std::string(Trim(view.substr(colon + 1))));
  }
  // The next head on this Reader starts with a full budget.
  head_bytes_ = 0;
  return head;
}

Result<std::string> Reader::ReadChunked() {
  std::string body;
  for (;;) {
    ASSIGN_OR_RETURN(std::string line, ReadLine(1024));
    std::string_view size_text = Trim(std::string_view(line).substr(0, line.find(';')));
    uint64_t size = 0;
    auto [end, ec] =
        std::from_chars(size_text.data(), size_text.data() + size_text.size(), size, 16);
    // The whole text must be hex digits: "1A;x=1" gives 26, while "0x1A" stops at the x and is
    // refused.
    if (ec != std::errc() || end != size_text.data() + size_text.size() || size_text.empty()) {
      return Errorf("http: malformed chunk size %q", line);
    }
    if (size == 0) break;
    // Cannot wrap, as accepted chunks keep body.size() within max_body. Checking first avoids
    // buffering an oversized chunk.
    if (size > limits_.max_body - body.size()) return Error::New("http: body too large");
    ASSIGN_OR_RETURN(std::string data, ReadExactly(size));
    body += data;
    // Consumes the line end after the data; anything before it means the chunk was longer than its
    // stated size.
    ASSIGN_OR_RETURN(std::string crlf, ReadLine(2));
    if (!crlf.empty()) return Error::New("http: malformed chunk end");
  }
  for (;;) {  // trailer fields, up to the blank line; their content is not used
    ASSIGN_OR_RETURN(std::string line, ReadLine(limits_.max_head));
    if (line.empty()) break;
  }
  return body;
}

Result<std::string> Reader::ReadBody(const Head& head, bool until_eof) {
  std::string te = head.Get("Transfer-Encoding");
  if (!te.empty()) {
    if (!ListHas(te, "chunked")) return Errorf("http: unsupported transfer encoding %q", te);
    return ReadChunked();
  }
  // Has tells an empty Content-Length, which is malformed, from an absent one; Get returns "" for
  // both.
  if (head.Has("Content-Length")) {
    std::string text = head.Get("Content-Length");
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
      return Errorf("http: malformed Content-Length %q", text);
    }
    if (n > limits_.max_body) return Error::New("http: body too large");
    return ReadExactly(n);
  }
  if (!until_eof) return std::string();
  // Takes what is already buffered, then reads the connection directly, because Fill reports the
  // end of the stream as an error.
  std::string body = buf_.substr(pos_);
  pos_ = buf_.size();
  char chunk[16 * 1024];
  for (;;) {
    if (body.size() > limits_.max_body) return Error::New("http: body too large");
    Result<size_t> n = conn_.Read(chunk, sizeof(chunk));
    if (!n.ok()) return Errorf("http: read: %w", n.err());
    if (*n == 0) return body;
    // Keeps at most one byte over the limit, enough for the check above to fail: with a limit of
    // 10 and 8 held, a read of 100 adds 3.
    body.append(chunk, std::min(*n, limits_.max_body + 1 - body.size()));
  }
}

int ParseStatus(std::string_view line) {
  if (line.substr(0, 5) != "HTTP/") return -1;
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos || line.size() < sp + 4) return -1;
  int status = 0;
  // Exactly three digits must follow the first space, then a space or the end: "HTTP/1.1 2000"
  // gives -1.
  auto [end, ec] = std::from_chars(line.data() + sp + 1, line.data() + sp + 4, status);
  if (ec != std::errc() || end != line.data() + sp + 4 || status < 100) return -1;
  if (line.size() > sp + 4 && line[sp + 4] != ' ') return -1;
  return status;
}

bool SafeHeaderText(std::string_view text) {
  // The explicit length 3 keeps the NUL in the set; a plain literal would end before it.
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace cobble::connect::http1
