#include "base/format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <iterator>

#include "base/utf8.h"

namespace cobble {
namespace {

using fmt_internal::Arg;

using utf8::kRuneError;
constexpr char32_t kMaxRune = 0x10FFFF;
// Index 16 is the letter of the "0x" prefix.
constexpr char kLowerDigits[] = "0123456789abcdefx";
constexpr char kUpperDigits[] = "0123456789ABCDEFX";

bool ValidRune(char32_t r) { return r <= kMaxRune && !(r >= 0xD800 && r <= 0xDFFF); }

// Appends the UTF-8 form of `r`; an invalid rune is written as U+FFFD.
void AppendRune(std::string& out, char32_t r) {
  if (!ValidRune(r)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += utf8::Decode(s.substr(i)).size) ++n;
  return n;
}

// Code points that are not printable: controls, format characters, separators other than the
// ASCII space, surrogates, private use and noncharacters. This is an approximation of "letter,
// mark, number, punctuation, symbol or ASCII space" that needs no Unicode tables: every code
// point of these classes is listed, and any other code point counts as printable, including
// code points not yet assigned inside the planes that are in use (0 to 3).
struct RuneRange {
  char32_t lo, hi;
};
constexpr RuneRange kNonPrintable[] = {
    {0x0000, 0x001F},   {0x007F, 0x00A0},    {0x00AD, 0x00AD},   {0x0600, 0x0605},
    {0x061C, 0x061C},   {0x06DD, 0x06DD},    {0x070F, 0x070F},   {0x0890, 0x0891},
    {0x08E2, 0x08E2},   {0x1680, 0x1680},    {0x180E, 0x180E},   {0x2000, 0x200F},
    {0x2028, 0x202F},   {0x205F, 0x206F},    {0x3000, 0x3000},   {0xD800, 0xF8FF},
    {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},    {0xFFF0, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F},  {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
    {0x40000, 0xE00FF}, {0xE01F0, 0x10FFFF},
};

bool IsPrint(char32_t r) {
  if (r >= 0x20 && r < 0x7F) return true;
  if ((r & 0xFFFE) == 0xFFFE) return false;  // U+xFFFE and U+xFFFF in every plane
  const auto* it =
      std::upper_bound(std::begin(kNonPrintable), std::end(kNonPrintable), r,
                       [](char32_t v, const RuneRange& range) { return v < range.lo; });
  if (it == std::begin(kNonPrintable)) return true;
  return r > std::prev(it)->hi;
}

void AppendHex(std::string& out, const char* prefix, uint32_t v, int digits) {
  out += prefix;
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
    out += kLowerDigits[(v >> shift) & 0xF];
}

void AppendEscapedRune(std::string& out, char32_t r, char quote, bool ascii_only) {
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (ascii_only ? (r < 0x80 && IsPrint(r)) : IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  static constexpr std::string_view kNamed = "\a\b\f\n\r\t\v";
  static constexpr std::string_view kLetters = "abfnrtv";
  if (const size_t named = r < 0x80 ? kNamed.find(static_cast<char>(r)) : kNamed.npos;
      named != kNamed.npos) {
    out += {'\\', kLetters[named]};
    return;
  }
  if (r < ' ' || r == 0x7F) {
    AppendHex(out, "\\x", r, 2);
  } else if (!ValidRune(r) || r < 0x10000) {
    AppendHex(out, "\\u", ValidRune(r) ? r : kRuneError, 4);
  } else {
    AppendHex(out, "\\U", r, 8);
  }
}

std::string QuoteWith(std::string_view s, char quote, bool ascii_only) {
  std::string out(1, quote);
  while (!s.empty()) {
    const utf8::Rune d = utf8::Decode(s);
    if (d.size == 1 && d.rune == kRuneError) {
      AppendHex(out, "\\x", static_cast<unsigned char>(s[0]), 2);
    } else {
      AppendEscapedRune(out, d.rune, quote, ascii_only);
    }
    s.remove_prefix(d.size);
  }
  out += quote;
  return out;
}

// Whether `s` can stand between backquotes unchanged: valid UTF-8 without controls other than
// tab, without a backquote and without a byte order mark.
bool CanBackquote(std::string_view s) {
  while (!s.empty()) {
    const utf8::Rune d = utf8::Decode(s);
    s.remove_prefix(d.size);
    if (d.size > 1) {
      if (d.rune == 0xFEFF) return false;
      continue;
    }
    if (d.rune == kRuneError) return false;
    if ((d.rune < ' ' && d.rune != '\t') || d.rune == '`' || d.rune == 0x7F) return false;
  }
  return true;
}

// The shortest decimal digits that read back as `v` (finite), with the position of the decimal
// point: v = 0.digits * 10^point, sign aside.
struct ShortestDigits {
  bool negative = false;
  std::string digits;
  int point = 0;
};

ShortestDigits Shortest(double v) {
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, res.ptr - buf);  // "-1.2345e+07"
  ShortestDigits out;
  if (!s.empty() && s[0] == '-') {
    out.negative = true;
    s.remove_prefix(1);
  }
  const size_t e = s.find('e');
  for (char c : s.substr(0, e)) {
    if (c != '.') out.digits += c;
  }
  int exp = 0;
  std::string_view exp_text = s.substr(e + 1);
  if (!exp_text.empty() && exp_text[0] == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  out.point = exp + 1;
  return out;
}

// %g with the shortest digits: exponent form when the exponent is below -4 or at least 6.
std::string FormatShortestG(double v, bool upper) {
  const ShortestDigits d = Shortest(v);
  const int nd = static_cast<int>(d.digits.size());
  const int exp = d.point - 1;
  std::string out = d.negative ? "-" : "";
  if (exp < -4 || exp >= 6) {
    out += d.digits[0];
    if (nd > 1) out += "." + d.digits.substr(1);
    out += upper ? 'E' : 'e';
    out += exp < 0 ? '-' : '+';
    const int abs_exp = exp < 0 ? -exp : exp;
    if (abs_exp < 10) out += '0';
    out += std::to_string(abs_exp);
  } else if (d.point <= 0) {
    out += "0." + std::string(-d.point, '0') + d.digits;
  } else if (d.point >= nd) {
    out += d.digits + std::string(d.point - nd, '0');
  } else {
    out += d.digits.substr(0, d.point) + "." + d.digits.substr(d.point);
  }
  return out;
}

// The number in the form of verb (one of e E f g G) with `prec` digits (-1: shortest), with a
// '-' sign when negative; infinities are "+Inf" and "-Inf", not-a-number "NaN".
std::string FormatFloat(double v, char verb, int prec) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (prec < 0) return FormatShortestG(v, verb == 'G');
  const char spec[] = {'%', '.', '*', verb, '\0'};
  const int n = std::snprintf(nullptr, 0, spec, prec, v);
  std::string out(n + 1, '\0');
  std::snprintf(out.data(), out.size(), spec, prec, v);
  out.resize(n);
  return out;
}

struct Flags {
  bool sharp = false, zero = false, plus = false, minus = false, space = false;
  bool sharp_v = false;  // %#v
  bool wid_present = false, prec_present = false;
  int wid = 0, prec = 0;
};

// Widths and precisions beyond this are taken as malformed, so that a hostile format cannot
// ask for gigabytes of padding.
constexpr int kMaxNum = 1000000;

// One formatting run over a format and its arguments.
class Printer {
 public:
  Printer(const std::vector<Arg>& args, std::vector<Error>* wrapped)
      : args_(args), wrapped_(wrapped) {}

  std::string Run(std::string_view format);

 private:
  size_t ParseFlags(std::string_view format, size_t i);
  size_t ParseWidth(std::string_view format, size_t i);
  size_t ParsePrecision(std::string_view format, size_t i);
  bool IntFromArg(int* num);
  void PrintVerb(char32_t verb);
  void PrintExtra();

  void PrintArg(const Arg& a, char32_t verb);
  void PrintError(const Arg& a, char32_t verb);
  void BadVerb(const Arg& a, char32_t verb);
  void PrintInteger(const Arg& a, uint64_t u, bool is_signed, char32_t verb);
  void PrintFloat(const Arg& a, char32_t verb);
  void PrintString(const Arg& a, std::string_view s, char32_t verb);

  void FmtInteger(uint64_t u, int base, bool is_signed, const char* digits);
  void FmtRune(uint64_t u, bool quoted);
  void FmtFloat(double v, char verb, int prec);
  void FmtQ(std::string_view s);
  void FmtHex(std::string_view s, const char* digits);
  std::string_view Truncate(std::string_view s) const;
  void Pad(std::string_view s);
  void WritePadding(int n);

  const std::vector<Arg>& args_;
  std::vector<Error>* wrapped_;  // null: %w attaches nothing
  std::string out_;
  Flags f_;
  size_t arg_num_ = 0;
  bool erroring_ = false;  // printing the value inside a "%!verb(type=value)"
};

bool IsNil(const Arg& a) { return a.kind == Arg::kNil || (a.kind == Arg::kError && a.err.ok()); }

std::string Printer::Run(std::string_view format) {
  size_t i = 0;
  while (i < format.size()) {
    const size_t percent = format.find('%', i);
    if (percent == std::string_view::npos) {
      out_.append(format.substr(i));
      break;
    }
    out_.append(format.substr(i, percent - i));
    f_ = Flags{};
    i = ParseFlags(format, percent + 1);
    i = ParseWidth(format, i);
    i = ParsePrecision(format, i);
    if (i >= format.size()) {
      out_ += "%!(NOVERB)";
      break;
    }
    const utf8::Rune verb = utf8::Decode(format.substr(i));
    i += verb.size;
    PrintVerb(verb.rune);
  }
  PrintExtra();
  return std::move(out_);
}

size_t Printer::ParseFlags(std::string_view format, size_t i) {
  for (; i < format.size(); ++i) {
    switch (format[i]) {
      case '#':
        f_.sharp = true;
        break;
      case '0':
        f_.zero = !f_.minus;  // zero padding only to the left
        break;
      case '+':
        f_.plus = true;
        break;
      case '-':
        f_.minus = true;
        f_.zero = false;
        break;
      case ' ':
        f_.space = true;
        break;
      default:
        return i;
    }
  }
  return i;
}

// Parses a decimal number at `*i`; false when there is none. An absurdly large number moves
// `*i` to the end of the format, which then reports a missing verb.
bool ParseNum(std::string_view format, size_t* i, int* num) {
  *num = 0;
  bool found = false;
  for (; *i < format.size() && format[*i] >= '0' && format[*i] <= '9'; ++*i) {
    if (*num > kMaxNum) {
      *num = 0;
      *i = format.size();
      return false;
    }
    *num = *num * 10 + (format[*i] - '0');
    found = true;
  }
  return found;
}

size_t Printer::ParseWidth(std::string_view format, size_t i) {
  if (i < format.size() && format[i] == '*') {
    f_.wid_present = IntFromArg(&f_.wid);
    if (!f_.wid_present) out_ += "%!(BADWIDTH)";
    if (f_.wid < 0) {  // a negative width asks for left alignment
      f_.wid = -f_.wid;
      f_.minus = true;
      f_.zero = false;
    }
    return i + 1;
  }
  f_.wid_present = ParseNum(format, &i, &f_.wid);
  return i;
}

size_t Printer::ParsePrecision(std::string_view format, size_t i) {
  if (i + 1 >= format.size() || format[i] != '.') return i;
  ++i;
  if (format[i] == '*') {
    f_.prec_present = IntFromArg(&f_.prec);
    if (f_.prec < 0) {
      f_.prec = 0;
      f_.prec_present = false;
    }
    if (!f_.prec_present) out_ += "%!(BADPREC)";
    return i + 1;
  }
  ParseNum(format, &i, &f_.prec);
  f_.prec_present = true;  // "%.f" means precision 0
  return i;
}

// Takes the next argument as a '*' width or precision; false when it is missing, not an
// integer, or too large.
bool Printer::IntFromArg(int* num) {
  *num = 0;
  if (arg_num_ >= args_.size()) return false;
  const Arg& a = args_[arg_num_++];
  int64_t v = 0;
  if (a.kind == Arg::kInt || a.kind == Arg::kDuration) {
    v = a.i;
  } else if (a.kind == Arg::kUint && a.u <= static_cast<uint64_t>(kMaxNum)) {
    v = static_cast<int64_t>(a.u);
  } else {
    return false;
  }
  if (v > kMaxNum || v < -kMaxNum) return false;
  *num = static_cast<int>(v);
  return true;
}

void Printer::PrintVerb(char32_t verb) {
  if (verb == '%') {  // takes no argument and ignores flags, width and precision
    out_ += '%';
    return;
  }
  if (arg_num_ >= args_.size()) {
    out_ += "%!";
    AppendRune(out_, verb);
    out_ += "(MISSING)";
    return;
  }
  if (verb == 'v') {
    // %#v asks for the literal form; %+v has nothing extra to add for these types.
    f_.sharp_v = f_.sharp;
    f_.sharp = false;
    f_.plus = false;
  }
  PrintArg(args_[arg_num_++], verb);
}

void Printer::PrintExtra() {
  if (arg_num_ >= args_.size()) return;
  f_ = Flags{};
  out_ += "%!(EXTRA ";
  for (size_t i = arg_num_; i < args_.size(); ++i) {
    if (i > arg_num_) out_ += ", ";
    if (IsNil(args_[i])) {
      out_ += "<nil>";
      continue;
    }
    out_ += args_[i].type_name;
    out_ += '=';
    PrintArg(args_[i], 'v');
  }
  out_ += ')';
}

void Printer::PrintArg(const Arg& a, char32_t verb) {
  if (verb == 'T') {
    Pad(IsNil(a) ? "<nil>" : a.type_name);
    return;
  }
  if (a.verbatim) {  // secret values: their fixed text under every verb, flag and width
    out_ += a.str;
    return;
  }
  switch (a.kind) {
    case Arg::kNil:
      if (verb == 'v') {
        Pad("<nil>");
      } else {
        BadVerb(a, verb);
      }
      return;
    case Arg::kBool:
      if (verb == 'v' || verb == 't') {
        Pad(a.b ? "true" : "false");
      } else {
        BadVerb(a, verb);
      }
      return;
    case Arg::kInt:
      PrintInteger(a, static_cast<uint64_t>(a.i), true, verb);
      return;
    case Arg::kUint:
      PrintInteger(a, a.u, false, verb);
      return;
    case Arg::kFloat:
      PrintFloat(a, verb);
      return;
    case Arg::kString:
      PrintString(a, a.str, verb);
      return;
    case Arg::kError:
      PrintError(a, verb);
      return;
    case Arg::kDuration: {
      // The text form for the text verbs; the integer (nanoseconds) for the rest, and inside
      // an error report, where the raw value is the useful one.
      const bool text = verb == 'v' || verb == 's' || verb == 'q' || verb == 'x' || verb == 'X';
      if (text && !erroring_ && !f_.sharp_v) {
        PrintString(a, FormatDuration(Duration(a.i)), verb);
      } else {
        PrintInteger(a, static_cast<uint64_t>(a.i), true, verb);
      }
      return;
    }
  }
}

void Printer::PrintError(const Arg& a, char32_t verb) {
  if (a.err.ok()) {
    if (verb == 'v' || verb == 's') {
      Pad("<nil>");
    } else {
      BadVerb(a, verb);
    }
    return;
  }
  if (verb == 'w') {
    if (wrapped_ != nullptr) wrapped_->push_back(a.err);
    verb = 'v';
  }
  if (verb == 'v' || verb == 's' || verb == 'q' || verb == 'x' || verb == 'X') {
    const std::string text = a.err.Text();
    if (f_.sharp_v) {
      FmtQ(text);
    } else {
      PrintString(a, text, verb);
    }
  } else {
    BadVerb(a, verb);
  }
}

void Printer::BadVerb(const Arg& a, char32_t verb) {
  erroring_ = true;
  out_ += "%!";
  AppendRune(out_, verb);
  out_ += '(';
  if (IsNil(a)) {
    out_ += "<nil>";
  } else {
    out_ += a.type_name;
    out_ += '=';
    PrintArg(a, 'v');
  }
  out_ += ')';
  erroring_ = false;
}

// The base of an integer verb; 0 when the verb takes no integer.
int IntegerBase(char32_t verb) {
  switch (verb) {
    case 'v':
    case 'd':
      return 10;
    case 'b':
      return 2;
    case 'o':
      return 8;
    case 'x':
    case 'X':
      return 16;
    default:
      return 0;
  }
}

void Printer::PrintInteger(const Arg& a, uint64_t u, bool is_signed, char32_t verb) {
  if (verb == 'c' || verb == 'q') {
    FmtRune(u, verb == 'q');
    return;
  }
  if (verb == 'v' && f_.sharp_v && !is_signed) {  // the literal form of unsigned is hex
    f_.sharp = true;
    verb = 'x';
  }
  const int base = IntegerBase(verb);
  if (base == 0) {
    BadVerb(a, verb);
    return;
  }
  FmtInteger(u, base, is_signed, verb == 'X' ? kUpperDigits : kLowerDigits);
}

void Printer::PrintFloat(const Arg& a, char32_t verb) {
  if (verb == 'v') verb = 'g';
  if (verb == 'F') verb = 'f';
  if (verb == 'g' || verb == 'G') {
    FmtFloat(a.f, static_cast<char>(verb), -1);  // shortest digits unless a precision is given
  } else if (verb == 'e' || verb == 'E' || verb == 'f') {
    FmtFloat(a.f, static_cast<char>(verb), 6);
  } else {
    BadVerb(a, verb);
  }
}

void Printer::PrintString(const Arg& a, std::string_view s, char32_t verb) {
  if (verb == 'v' && f_.sharp_v) verb = 'q';  // the literal form of a text is quoted
  if (verb == 'v' || verb == 's') {
    Pad(Truncate(s));
  } else if (verb == 'q') {
    FmtQ(s);
  } else if (verb == 'x' || verb == 'X') {
    FmtHex(s, verb == 'X' ? kUpperDigits : kLowerDigits);
  } else {
    BadVerb(a, verb);
  }
}

// Digits of `u` in `base`, at least `precision` of them; with '0' and a width and no precision,
// zero-filled to the width (the sign included, a "0x" prefix not).
void Printer::FmtInteger(uint64_t u, int base, bool is_signed, const char* digits) {
  const bool negative = is_signed && static_cast<int64_t>(u) < 0;
  if (negative) u = ~u + 1;  // magnitude, also for the most negative value
  int prec = 0;
  if (f_.prec_present) {
    prec = f_.prec;
    if (prec == 0 && u == 0) {  // "%.0d" of 0 prints nothing but the padding
      const bool zero = f_.zero;
      f_.zero = false;
      WritePadding(f_.wid);
      f_.zero = zero;
      return;
    }
  } else if (f_.zero && f_.wid_present) {
    prec = f_.wid;
    if (negative || f_.plus || f_.space) --prec;  // room for the sign
  }
  std::string buf;  // reversed
  do {
    buf += digits[u % base];
    u /= base;
  } while (u != 0);
  while (static_cast<int>(buf.size()) < prec) buf += '0';
  if (f_.sharp) {
    if (base == 2) buf += "b0";
    if (base == 8 && buf.back() != '0') buf += '0';
    if (base == 16) buf += {digits[16], '0'};
  }
  if (negative) {
    buf += '-';
  } else if (f_.plus) {
    buf += '+';
  } else if (f_.space) {
    buf += ' ';
  }
  std::reverse(buf.begin(), buf.end());
  const bool zero = f_.zero;  // zeros were placed above; pad the rest with spaces
  f_.zero = false;
  Pad(buf);
  f_.zero = zero;
}

// %c (the rune itself) and %q (the rune in single quotes) of an integer; values beyond
// U+10FFFF become U+FFFD.
void Printer::FmtRune(uint64_t u, bool quoted) {
  char32_t r = u > kMaxRune ? kRuneError : static_cast<char32_t>(u);
  std::string s;
  if (!quoted) {
    AppendRune(s, r);
  } else {
    if (!ValidRune(r)) r = kRuneError;
    s += '\'';
    AppendEscapedRune(s, r, '\'', f_.plus);
    s += '\'';
  }
  Pad(s);
}

void Printer::FmtFloat(double v, char verb, int prec) {
  if (f_.prec_present) prec = f_.prec;
  std::string num = FormatFloat(v, verb, prec);
  if (num[0] != '-' && num[0] != '+') num.insert(num.begin(), '+');
  if (f_.space && num[0] == '+' && !f_.plus) num[0] = ' ';
  if (num[1] == 'I' || num[1] == 'N') {  // no zero padding for what is not a number
    const bool zero = f_.zero;
    f_.zero = false;
    if (num[1] == 'N' && !f_.space && !f_.plus) num.erase(0, 1);
    Pad(num);
    f_.zero = zero;
    return;
  }
  if (f_.plus || num[0] != '+') {
    if (f_.zero && f_.wid_present && f_.wid > static_cast<int>(num.size())) {
      out_ += num[0];  // the sign goes before the zeros
      WritePadding(f_.wid - static_cast<int>(num.size()));
      out_.append(num, 1);
      return;
    }
    Pad(num);
    return;
  }
  Pad(std::string_view(num).substr(1));
}

void Printer::FmtQ(std::string_view s) {
  s = Truncate(s);
  if (f_.sharp && CanBackquote(s)) {
    Pad("`" + std::string(s) + "`");
    return;
  }
  Pad(QuoteWith(s, '"', f_.plus));
}

// Two hex digits per byte (of at most `precision` bytes); ' ' separates the bytes and '#' adds
// a "0x" prefix (to each byte when separated).
void Printer::FmtHex(std::string_view s, const char* digits) {
  size_t length = s.size();
  if (f_.prec_present && static_cast<size_t>(f_.prec) < length) length = f_.prec;
  if (length == 0) {
    if (f_.wid_present) WritePadding(f_.wid);
    return;
  }
  int width = 2 * static_cast<int>(length);
  if (f_.space) {
    if (f_.sharp) width *= 2;
    width += static_cast<int>(length) - 1;
  } else if (f_.sharp) {
    width += 2;
  }
  if (f_.wid_present && f_.wid > width && !f_.minus) WritePadding(f_.wid - width);
  if (f_.sharp) out_ += {'0', digits[16]};
  for (size_t i = 0; i < length; ++i) {
    if (f_.space && i > 0) {
      out_ += ' ';
      if (f_.sharp) out_ += {'0', digits[16]};
    }
    const auto c = static_cast<unsigned char>(s[i]);
    out_ += {digits[c >> 4], digits[c & 0xF]};
  }
  if (f_.wid_present && f_.wid > width && f_.minus) WritePadding(f_.wid - width);
}

// The first `precision` runes of `s`, or all of it without a precision.
std::string_view Printer::Truncate(std::string_view s) const {
  if (!f_.prec_present) return s;
  size_t i = 0;
  for (int n = 0; n < f_.prec && i < s.size(); ++n) i += utf8::Decode(s.substr(i)).size;
  return s.substr(0, i);
}

// Writes `s` padded to the width (counted in runes): on the left unless '-' was given.
void Printer::Pad(std::string_view s) {
  if (!f_.wid_present || f_.wid == 0) {
    out_.append(s);
    return;
  }
  const int width = f_.wid - static_cast<int>(RuneCount(s));
  if (!f_.minus) {
    WritePadding(width);
    out_.append(s);
  } else {
    out_.append(s);
    WritePadding(width);
  }
}

void Printer::WritePadding(int n) {
  if (n <= 0) return;
  out_.append(static_cast<size_t>(n), f_.zero && !f_.minus ? '0' : ' ');
}

// An Errorf result that wraps several errors at once.
class MultiWrapError : public ErrorImpl {
 public:
  MultiWrapError(std::string message, std::vector<Error> errs)
      : message_(std::move(message)), errs_(std::move(errs)) {}
  std::string Message() const override { return message_; }
  std::vector<Error> Unwrap() const override { return errs_; }

 private:
  std::string message_;
  std::vector<Error> errs_;
};

}  // namespace

std::string Quote(std::string_view text) { return QuoteWith(text, '"', false); }

namespace fmt_internal {

std::string Format(std::string_view format, const std::vector<Arg>& args,
                   std::vector<Error>* wrapped) {
  return Printer(args, wrapped).Run(format);
}

}  // namespace fmt_internal

Error ErrorfImpl(std::string_view format, const std::vector<fmt_internal::Arg>& args) {
  std::vector<Error> wrapped;
  std::string text = fmt_internal::Format(format, args, &wrapped);
  if (wrapped.empty()) return Error::New(std::move(text));
  if (wrapped.size() == 1) return Wrap(std::move(text), wrapped[0]);
  return Error::Make<MultiWrapError>(std::move(text), std::move(wrapped));
}

}  // namespace cobble
