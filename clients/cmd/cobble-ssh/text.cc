/*
 * Lower-cases UTF-8 text and escapes text for display on a terminal. Both functions walk the input
 * with utf8::Decode and drop r.size bytes per step, so they end only because a non-empty input
 * yields a size of at least 1. LowerCase encodes each mapped rune anew, while TerminalSafe copies
 * the original bytes or writes an escape.
 */
#include "clients/cmd/cobble-ssh/text.h"

#include <locale.h>
#include <wctype.h>

#include "base/utf8.h"

namespace cobble::cobblessh {
namespace {

// Picks the length by range: U+00E9 is below 0x800 and becomes 0xC0 | 3 and 0x80 | 0x29, that is
// 0xC3 0xA9. The value is not checked, so it must be a valid code point.
void AppendUTF8(std::string* out, char32_t r) {
  if (r < 0x80) {
    *out += static_cast<char>(r);
  } else if (r < 0x800) {
    *out += static_cast<char>(0xC0 | (r >> 6));
    *out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    *out += static_cast<char>(0xE0 | (r >> 12));
    *out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | (r >> 18));
    *out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    *out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The Unicode case tables come from the C library's UTF-8 locale, used through its own handle
// so the process locale stays untouched. Without it only ASCII letters are mapped.
locale_t UTF8Locale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

}  // namespace

std::string LowerCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool ascii = true;
  for (char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    for (char c : s) out += AsciiLower(c);
    return out;
  }
  locale_t loc = UTF8Locale();
  while (!s.empty()) {
    utf8::Rune r = utf8::Decode(s);
    s.remove_prefix(r.size);
    char32_t lower = r.rune;
    // ASCII goes through AsciiLower here too, so it maps the same way with or without the locale.
    if (r.rune < 0x80) {
      lower = static_cast<unsigned char>(AsciiLower(static_cast<char>(r.rune)));
    } else if (loc != static_cast<locale_t>(0)) {
      lower = static_cast<char32_t>(towlower_l(static_cast<wint_t>(r.rune), loc));
    }
    AppendUTF8(&out, lower);
  }
  return out;
}

std::string TerminalSafe(std::string_view s, size_t max_bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  constexpr std::string_view kCut = " [... cut]";
  std::string out;
  while (!s.empty()) {
    utf8::Rune r = utf8::Decode(s);
    // A genuine U+FFFD in the input is three bytes long; only size 1 marks a byte that failed to
    // decode.
    const bool invalid = r.rune == utf8::kRuneError && r.size == 1;
    std::string piece;
    if (invalid || r.rune < 0x20 || r.rune == 0x7f) {
      const unsigned char b = static_cast<unsigned char>(s[0]);
      if (b == '\n') {
        piece = "\\n";
      } else if (b == '\r') {
        piece = "\\r";
      } else if (b == '\t') {
        piece = "\\t";
      } else {
        piece = {'\\', 'x', kHex[b >> 4], kHex[b & 0xf]};
      }
    } else if (r.rune >= 0x80 && r.rune < 0xa0) {
      piece = {'\\', 'u', '0', '0', kHex[r.rune >> 4], kHex[r.rune & 0xf]};
    } else {
      piece = std::string(s.substr(0, r.size));
    }
    // A piece goes in whole or not at all, so neither a character nor an escape is split: "abcd\n"
    // with a limit of 5 gives "abcd" and the marker, as 4 + 2 exceeds 5.
    if (out.size() + piece.size() > max_bytes) {
      out += kCut;
      break;
    }
    out += piece;
    s.remove_prefix(r.size);
  }
  return out;
}

}  // namespace cobble::cobblessh
