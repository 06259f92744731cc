#include "base/log.h"

#include <errno.h>
#include <fmt/format.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <string>
#include <utility>

#include "base/format.h"
#include "base/mutex.h"
#include "base/utf8.h"

namespace cobble::log {

class Handler {
 public:
  Handler(std::function<void(std::string_view)> sink, Level min)
      : min_(min), sink_(std::move(sink)) {}

  bool Enabled(Level level) const { return static_cast<int>(level) >= static_cast<int>(min_); }

  void Emit(std::string_view line) const {
    MutexLock lock(mu_);
    sink_(line);
  }

 private:
  const Level min_;
  const std::function<void(std::string_view)> sink_;
  mutable Mutex mu_;  // serialises calls of sink_, so lines never interleave
};

namespace {

// White space outside ASCII; such runes make a text ambiguous when unquoted.
bool IsUnicodeSpace(char32_t r) {
  return r == 0x85 || r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 ||
         r == 0x2029 || r == 0x202F || r == 0x205F || r == 0x3000;
}

// Runes outside ASCII that do not print: C1 controls, the format characters, private use and
// the noncharacters. Unassigned code points are not known here and count as printable; that
// only means they are written as they are.
bool IsUnicodeNonPrint(char32_t r) {
  if (r <= 0x9F || r == 0xAD) return true;
  if ((r >= 0x600 && r <= 0x605) || r == 0x61C || r == 0x6DD || r == 0x70F || r == 0x180E) {
    return true;
  }
  if ((r >= 0x200B && r <= 0x200F) || (r >= 0x202A && r <= 0x202E) ||
      (r >= 0x2060 && r <= 0x206F) || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB)) {
    return true;
  }
  if ((r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000 || (r >= 0xE0000 && r <= 0xE007F)) return true;
  return (r >= 0xFDD0 && r <= 0xFDEF) || (r & 0xFFFE) == 0xFFFE;
}

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // A backslash is safe unquoted: the reader splits on spaces and '=' only.
      if (b < 0x20 || b == 0x7F || b == ' ' || b == '=' || b == '"') return true;
      ++i;
      continue;
    }
    const utf8::Rune r = utf8::Decode(s.substr(i));
    if (r.rune == utf8::kRuneError || IsUnicodeSpace(r.rune) || IsUnicodeNonPrint(r.rune)) {
      return true;
    }
    i += r.size;
  }
  return false;
}

void AppendText(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    out += Quote(s);
  } else {
    out += s;
  }
}

void AppendAttr(std::string& out, const Attr& attr) {
  out += ' ';
  AppendText(out, attr.key);
  out += '=';
  AppendText(out, attr.value);
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log write
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string LevelText(Level level) {
  const int l = static_cast<int>(level);
  const auto named = [](const char* base, int delta) {
    return delta == 0 ? std::string(base) : fmt::format("{}{:+d}", base, delta);
  };
  if (l < static_cast<int>(Level::kInfo))
    return named("DEBUG", l - static_cast<int>(Level::kDebug));
  if (l < static_cast<int>(Level::kWarn)) return named("INFO", l - static_cast<int>(Level::kInfo));
  if (l < static_cast<int>(Level::kError)) return named("WARN", l - static_cast<int>(Level::kWarn));
  return named("ERROR", l - static_cast<int>(Level::kError));
}

namespace internal {

std::string FloatText(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string text(buf, sci.ptr);
  // The decimal exponent decides the form: exponent notation below 1e-4 and from 1e6 on.
  const int exp = std::stoi(text.substr(text.find('e') + 1));
  if (exp < -4 || exp >= 6) return text;
  auto fixed = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

}  // namespace internal

Logger Logger::Text(int fd, Level min) {
  return TextTo([fd](std::string_view line) { WriteAll(fd, line); }, min);
}

Logger Logger::TextTo(std::function<void(std::string_view line)> sink, Level min) {
  return Logger(std::make_shared<const Handler>(std::move(sink), min));
}

bool Logger::Enabled(Level level) const { return handler_ != nullptr && handler_->Enabled(level); }

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const {
  if (!Enabled(level)) return;
  std::string line = "time=";
  line += Time::Now().RFC3339Milli();
  line += " level=";
  AppendText(line, LevelText(level));
  line += " msg=";
  AppendText(line, msg);
  line += prefix_;
  for (const Attr& attr : attrs) AppendAttr(line, attr);
  line += '\n';
  handler_->Emit(line);
}

Logger Logger::With(std::initializer_list<Attr> attrs) const {
  Logger child = *this;
  if (handler_ == nullptr) return child;  // nothing is ever written: skip the rendering
  for (const Attr& attr : attrs) AppendAttr(child.prefix_, attr);
  return child;
}

}  // namespace cobble::log
