#include "base/json.h"

#include <charconv>
#include <cmath>
#include <exception>
#include <string>

#include "base/format.h"
#include "base/utf8.h"

namespace cobble::json {
namespace {

// Nesting past this is refused before parsing: decoding and writing raw values recurse once
// per level, and no document of ours comes anywhere near it.
constexpr int kMaxDepth = 10000;

constexpr char kHex[] = "0123456789abcdef";

Error CheckDepth(std::string_view data) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < data.size(); ++i) {
    const char c = data[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return Error::New("json: exceeded max depth");
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return {};
}

// The parser's explanation without the excerpt of the input it quotes (which may be part of a
// secret), keeping only a trailing "expected end of input".
std::string SyntaxReason(const std::string& what) {
  const size_t dash = what.find(" - ");
  std::string reason = dash == std::string::npos ? what : what.substr(dash + 3);
  const size_t excerpt = reason.find("; last read: '");
  if (excerpt == std::string::npos) return reason;
  constexpr std::string_view kEnd = "'; expected end of input";
  const bool expected_end =
      reason.size() >= kEnd.size() &&
      reason.compare(reason.size() - kEnd.size(), kEnd.size(), kEnd.data(), kEnd.size()) == 0;
  reason.resize(excerpt);
  if (expected_end) reason += "; expected end of input";
  return reason;
}

Error SyntaxError(std::string_view data, const nlohmann::json::parse_error& e) {
  // The parser counts the end of input as one more byte read.
  if (e.byte > data.size()) return Error::New("json: unexpected end of JSON input");
  return Errorf("json: syntax error at offset %d: %s", e.byte, SyntaxReason(e.what()));
}

std::string PathText(const internal::Path* path) {
  if (path == nullptr) return "";
  std::string parent = PathText(path->parent);
  if (!parent.empty()) parent += '.';
  parent += path->name;
  return parent;
}

std::string KindName(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return "number " + j.dump();
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    default:
      return "value";
  }
}

// Simple case folding: ASCII, Latin-1, basic Greek and Cyrillic, and the Kelvin, Angstrom,
// long s and micro signs that fold onto them.
char32_t Fold(char32_t r) {
  if (r >= 'A' && r <= 'Z') return r + 32;
  if (r < 0x80) return r;
  if (r >= 0xC0 && r <= 0xDE && r != 0xD7) return r + 32;
  if (r >= 0x391 && r <= 0x3A9 && r != 0x3A2) return r + 32;
  if (r >= 0x410 && r <= 0x42F) return r + 32;
  if (r >= 0x400 && r <= 0x40F) return r + 80;
  switch (r) {
    case 0x212A:  // KELVIN SIGN
      return 'k';
    case 0x17F:  // LATIN SMALL LETTER LONG S
      return 's';
    case 0x212B:  // ANGSTROM SIGN
      return 0xE5;
    case 0xB5:  // MICRO SIGN
      return 0x3BC;
    case 0x3C2:  // GREEK SMALL LETTER FINAL SIGMA
      return 0x3C3;
    default:
      return r;
  }
}

bool EqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    const utf8::Rune ra = utf8::Decode(a);
    const utf8::Rune rb = utf8::Decode(b);
    if (ra.size == 1 && rb.size == 1 && ra.rune == utf8::kRuneError) {
      if (a[0] != b[0]) return false;  // invalid bytes match only themselves
    } else if (Fold(ra.rune) != Fold(rb.rune)) {
      return false;
    }
    a.remove_prefix(ra.size);
    b.remove_prefix(rb.size);
  }
  return a.empty() && b.empty();
}

}  // namespace

void AppendString(std::string& out, std::string_view text) {
  out += '"';
  size_t start = 0;  // first byte not yet copied
  const auto replace = [&](size_t i, size_t width, std::string_view with) {
    out.append(text, start, i - start);
    out += with;
    start = i + width;
  };
  for (size_t i = 0; i < text.size();) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    if (b >= 0x80) {
      const utf8::Rune r = utf8::Decode(text.substr(i));
      if (r.rune == utf8::kRuneError && r.size == 1) {
        replace(i, 1, "\\ufffd");
      } else if (r.rune == 0x2028 || r.rune == 0x2029) {
        replace(i, r.size, r.rune == 0x2028 ? "\\u2028" : "\\u2029");
      }
      i += r.size;
      continue;
    }
    if (b == '"' || b == '\\') {
      const char escaped[] = {'\\', static_cast<char>(b)};
      replace(i, 1, std::string_view(escaped, 2));
    } else if (b == '\n') {
      replace(i, 1, "\\n");
    } else if (b == '\r') {
      replace(i, 1, "\\r");
    } else if (b == '\t') {
      replace(i, 1, "\\t");
    } else if (b < 0x20 || b == '<' || b == '>' || b == '&') {
      const char escaped[] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]};
      replace(i, 1, std::string_view(escaped, 6));
    }
    ++i;
  }
  out.append(text, start, text.size() - start);
  out += '"';
}

std::string QuoteString(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  AppendString(out, text);
  return out;
}

Result<nlohmann::json> Parse(std::string_view data) {
  RETURN_IF_ERROR(CheckDepth(data));
  try {
    return nlohmann::json::parse(data.begin(), data.end());
  } catch (const nlohmann::json::parse_error& e) {
    return SyntaxError(data, e);
  } catch (const std::exception& e) {
    return Errorf("json: %s", std::string(e.what()));
  }
}

namespace internal {

Error TypeError(const nlohmann::json& j, const Path* path, const std::string& type) {
  if (path == nullptr) {
    return Errorf("json: cannot unmarshal %s into value of type %s", KindName(j), type);
  }
  return Errorf("json: cannot unmarshal %s into field %q of type %s", KindName(j), PathText(path),
                type);
}

Error TimeError(const Path* path, const Error& cause) {
  if (path == nullptr) return Errorf("json: %w", cause);
  return Errorf("json: field %q: %w", PathText(path), cause);
}

const nlohmann::json* FindKey(const nlohmann::json& object, std::string_view name) {
  if (auto it = object.find(name); it != object.end()) return &*it;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (EqualFold(it.key(), name)) return &*it;
  }
  return nullptr;
}

void AppendDouble(std::string& out, double f) {
  if (!std::isfinite(f)) {
    out += "null";
    return;
  }
  // Plain decimal notation within [1e-6, 1e21), exponent notation outside, both with the
  // fewest digits that read back as the same double.
  const double a = std::fabs(f);
  const bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[400];  // the longest fixed form below 1e21 is far shorter
  const auto res =
      std::to_chars(buf, buf + sizeof buf, f,
                    exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buf, res.ptr);
  // "1e-07" is written "1e-7".
  const size_t n = text.size();
  if (exponent && n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
    text.erase(n - 2, 1);
  }
  out += text;
}

void AppendRaw(std::string& out, const nlohmann::json& j) {
  using Type = nlohmann::json::value_t;
  switch (j.type()) {
    case Type::boolean:
      out += j.get<bool>() ? "true" : "false";
      return;
    case Type::number_integer:
      out += std::to_string(j.get<int64_t>());
      return;
    case Type::number_unsigned:
      out += std::to_string(j.get<uint64_t>());
      return;
    case Type::number_float:
      AppendDouble(out, j.get<double>());
      return;
    case Type::string:
      AppendString(out, j.get_ref<const std::string&>());
      return;
    case Type::array: {
      out += '[';
      for (size_t i = 0; i < j.size(); ++i) {
        if (i > 0) out += ',';
        AppendRaw(out, j[i]);
      }
      out += ']';
      return;
    }
    case Type::object: {
      out += '{';
      bool first = true;
      for (auto it = j.begin(); it != j.end(); ++it) {  // keys in sorted byte order
        if (!first) out += ',';
        first = false;
        AppendString(out, it.key());
        out += ':';
        AppendRaw(out, it.value());
      }
      out += '}';
      return;
    }
    default:  // null, and the binary and discarded kinds no parse produces
      out += "null";
  }
}

}  // namespace internal
}  // namespace cobble::json
