// UTF-8 decoding with Go's rules, shared by the JSON writer and the log text form: an invalid,
// overlong, surrogate or truncated encoding decodes as U+FFFD of width one byte, so callers can
// step through any byte string one rune at a time.
//
// Thread-safety: pure functions.
#ifndef COBBLE_BASE_UTF8_H_
#define COBBLE_BASE_UTF8_H_

#include <cstddef>
#include <string_view>

namespace cobble::utf8 {

inline constexpr char32_t kRuneError = 0xFFFD;

struct Rune {
  char32_t rune;
  size_t size;  // bytes consumed; 1 for an invalid encoding
};

// The rune at the start of `s`. REQUIRES: !s.empty().
inline Rune Decode(std::string_view s) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1};
  size_t n;
  char32_t r;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // beyond U+10FFFF
  } else {
    return {kRuneError, 1};
  }
  if (s.size() < n || byte(1) < lo || byte(1) > hi) return {kRuneError, 1};
  r = (r << 6) | (byte(1) & 0x3F);
  for (size_t i = 2; i < n; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return {kRuneError, 1};
    r = (r << 6) | (byte(i) & 0x3F);
  }
  return {r, n};
}

}  // namespace cobble::utf8

#endif  // COBBLE_BASE_UTF8_H_
