/*
 * Pins the exact text that Sprintf, Quote and Errorf produce, including Go's forms for bad formats
 * and arguments. The Sprintf tests build tables of finished results and hand them to Check, while
 * the Quote test loops over its own table and calls Quote inside the loop. The Errorf tests build
 * small error chains and look at the text, the attached causes and the identity of those causes.
 * Small local types stand in for user types, so that the different branches of MakeArg are
 * reached. The tests share no state and can run in any order.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace cobble {
namespace {

// Reaches MakeArg's HasString branch, as it has String() but no Redacted(). String() calls Sprintf
// itself, and that inner call finishes while the outer arguments are being built, before the outer
// Format starts. Point{1, 2} thus arrives as the text "(1,2)".
struct Point {
  int x, y;
  std::string String() const { return Sprintf("(%d,%d)", x, y); }
};

// A scoped enum does not convert to an integer implicitly, so it needs MakeArg's own enum branch
// with its cast. The value 2 differs from the zero that Arg::i starts with, so a lost value would
// show.
enum class Color { kRed = 2 };

// Each case formats through Sprintf with the arguments fixed in its lambda, so a case reads as
// format, arguments and expected text on one line.
struct Case {
  const char* name;
  // Already formatted when the table is built, so every Sprintf call in a table runs before Check
  // compares the first row.
  std::string got;
  std::string want;
};

// Uses EXPECT rather than ASSERT, so one wrong row does not hide the rows after it.
void Check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // All rows fail at the same source line, so the trace is what tells which case it was.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

// Width and precision count runes, not bytes: "h\xC3\xA9" is three bytes but two runes, so %4s
// adds two spaces. With %q, precision cuts the text before quoting, while width counts the quotes
// too: "a" quoted takes three places, so %6q adds three spaces.
TEST(SprintfTest, Strings) {
  Check({
      {"plain", Sprintf("%s and %v", "a", std::string("b")), "a and b"},
      {"width", Sprintf("[%5s]", "hi"), "[   hi]"},
      {"left", Sprintf("[%-5s]", "hi"), "[hi   ]"},
      {"zero pad", Sprintf("[%05s]", "hi"), "[000hi]"},
      {"width counts runes", Sprintf("[%4s]", "h\xC3\xA9"), "[  h\xC3\xA9]"},
      {"precision cuts runes", Sprintf("%.2s", "h\xC3\xA9llo"), "h\xC3\xA9"},
      {"width and precision", Sprintf("[%5.1s]", "abc"), "[    a]"},
      {"string_view", Sprintf("%s", std::string_view("view")), "view"},
      {"stringer", Sprintf("%v at %s", Point{1, 2}, Point{3, 4}), "(1,2) at (3,4)"},
      {"quoted", Sprintf("%q", "say \"hi\"\\"), "\"say \\\"hi\\\"\\\\\""},
      {"quoted width", Sprintf("[%6q]", "a"), "[   \"a\"]"},
      {"quoted precision", Sprintf("%.3q", "abcdef"), "\"abc\""},
      {"quoted ascii only", Sprintf("%+q", "\xC3\xA9\xF0\x9F\x98\x80"), "\"\\u00e9\\U0001f600\""},
      {"backquoted", Sprintf("%#q", "a\"b"), "`a\"b`"},
      {"backquote impossible", Sprintf("%#q", "a`b\n"), "\"a`b\\n\""},
      {"hex", Sprintf("%x %X", "hi\xAB", "hi\xAB"), "6869ab 6869AB"},
      {"hex spaced", Sprintf("% x", "hi"), "68 69"},
      {"hex prefixed", Sprintf("%#x|% #x", "hi", "hi"), "0x6869|0x68 0x69"},
      {"hex width", Sprintf("[%6x][%-6x]", "hi", "hi"), "[  6869][6869  ]"},
      {"hex empty", Sprintf("[%3x]", ""), "[   ]"},
      {"go literal", Sprintf("%#v", "a\"b"), "\"a\\\"b\""},
      {"percent", Sprintf("100%% of %s", "it"), "100% of it"},
      {"percent ignores flags", Sprintf("%5%"), "%"},
      {"type", Sprintf("%T %T %T", "s", 1, 1.5), "string int float64"},
  });
}

// Width covers the sign, so %05d of -42 gives -0042, but not the prefix of a zero-padded hex
// number: %#08x of 255 gives 0x and then eight digits. A precision turns zero padding off, so
// %06.3d of 7 becomes 007 and is then padded with three spaces.
TEST(SprintfTest, Integers) {
  // The magnitude of this value does not fit in int64_t, so a formatter that simply negates it
  // would overflow.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // Lies above the int64_t range, so it prints correctly only if it stays in Arg::u and is never
  // read as signed.
  constexpr uint64_t kMaxU = std::numeric_limits<uint64_t>::max();
  Check({
      {"decimal", Sprintf("%d %v %d", 42, -42, 0), "42 -42 0"},
      {"extremes", Sprintf("%d %d", kMin, kMaxU), "-9223372036854775808 18446744073709551615"},
      {"plus and space", Sprintf("%+d|% d|%+d", 5, 5, -5), "+5| 5|-5"},
      {"width", Sprintf("[%5d][%-5d]", 42, 42), "[   42][42   ]"},
      {"zero pad keeps sign first", Sprintf("%05d|%+05d", -42, 42), "-0042|+0042"},
      {"minus beats zero", Sprintf("[%-05d]", 42), "[42   ]"},
      {"precision", Sprintf("%.3d|%6.3d|%-6.3d|", 7, -7, 7), "007|  -007|007   |"},
      {"precision beats zero flag", Sprintf("[%06.3d]", 7), "[   007]"},
      {"zero precision of zero", Sprintf("[%.0d][%3.0d]", 0, 0), "[][   ]"},
      {"hex", Sprintf("%x %X %x", 255, 255, -255), "ff FF -ff"},
      {"hex prefix", Sprintf("%#x %#X", 255, 255), "0xff 0XFF"},
      {"hex zero pad, prefix outside", Sprintf("%08x|%#08x", 255, 255), "000000ff|0x000000ff"},
      {"octal and binary", Sprintf("%o %#o %#o %b %#b", 8, 8, 0, 5, 5), "10 010 0 101 0b101"},
      {"unsigned go literal", Sprintf("%#v", uint32_t{255}), "0xff"},
      {"rune", Sprintf("%c%c", 0x4E16, 'A'),
       "\xE4\xB8\x96"
       "A"},
      {"rune out of range", Sprintf("%c", -1), "\xEF\xBF\xBD"},
      {"quoted rune", Sprintf("%q %q %q", 'x', '\n', '\''), "'x' '\\n' '\\''"},
      {"quoted rune ascii only", Sprintf("%+q", 0x263A), "'\\u263a'"},
      {"enum", Sprintf("%d", Color::kRed), "2"},
      {"bool", Sprintf("%v %t", true, false), "true false"},
      {"star width", Sprintf("[%*d][%-*d]", 5, 42, 5, 42), "[   42][42   ]"},
      {"negative star width", Sprintf("[%*d]", -5, 42), "[42   ]"},
      {"star precision", Sprintf("%.*d", 3, 7), "007"},
  });
}

// The shortest form changes notation at both ends: 100000 and 0.0001 stay plain, while 1e6 and
// 1e-5 take an exponent. The sum 0.1 + 0.2 needs 17 significant digits to read back as the same
// double. Infinity is padded with spaces even under the 0 flag.
TEST(SprintfTest, Floats) {
  const double inf = std::numeric_limits<double>::infinity();
  Check({
      {"fixed", Sprintf("%f|%.2f|%.0f", 3.14159, 3.14159, 2.5), "3.141590|3.14|2"},
      {"fixed width", Sprintf("[%8.3f][%-8.3f]", -3.14159, 3.14159), "[  -3.142][3.142   ]"},
      {"zero pad after sign", Sprintf("%08.3f|%08.3f", -3.14159, 3.14159), "-003.142|0003.142"},
      {"signs", Sprintf("%+.1f|% .1f|%+.1f", 2.0, 2.0, -2.0), "+2.0| 2.0|-2.0"},
      {"exponent", Sprintf("%e|%.2E", 1234.5678, 1234.5678), "1.234568e+03|1.23E+03"},
      {"g with precision", Sprintf("%.3g", 1234.5678), "1.23e+03"},
      {"shortest", Sprintf("%v %v %v %g", 1.5, 100000.0, 0.0001, 1234.5678),
       "1.5 100000 0.0001 1234.5678"},
      {"shortest exponent", Sprintf("%v %v %v %G", 1e6, 1e-5, 1.25e21, 1e100),
       "1e+06 1e-05 1.25e+21 1E+100"},
      {"shortest round trip", Sprintf("%v", 0.1 + 0.2), "0.30000000000000004"},
      {"zeros", Sprintf("%v %v", 0.0, -0.0), "0 -0"},
      {"float32 widens", Sprintf("%v", 0.5f), "0.5"},
      {"infinities", Sprintf("%v %v %f", inf, -inf, inf), "+Inf -Inf +Inf"},
      {"nan", Sprintf("%v|%+v|% f", std::nan(""), std::nan(""), std::nan("")), "NaN|NaN| NaN"},
      {"no zeros before inf", Sprintf("[%06f]", inf), "[  +Inf]"},
      {"star precision", Sprintf("%.*f", 2, 3.14159), "3.14"},
  });
}

// MakeArg keeps a Duration as a nanosecond count, so the verb picks between text and number: 90
// seconds is 1m30s with %v and 90000000000 with %d. A Time is turned into text before Format sees
// it.
TEST(SprintfTest, DurationsAndTimes) {
  // Half a second past the whole second, to show that the fraction prints as .5 without trailing
  // zeros.
  const Time t = Time::Unix(1797587529, 500000000);
  Check({
      {"duration text", Sprintf("%v %s", 90 * kSecond, 1500 * kMillisecond), "1m30s 1.5s"},
      {"duration quoted", Sprintf("%q", 2 * kMicrosecond), "\"2\xC2\xB5s\""},
      {"duration nanoseconds", Sprintf("%d", 90 * kSecond), "90000000000"},
      {"duration width", Sprintf("[%6v]", 5 * kSecond), "[    5s]"},
      {"time", Sprintf("at %v", t), "at 2026-12-18T09:52:09.5Z"},
      {"bad verb shows nanoseconds", Sprintf("%t", kSecond), "%!t(time.Duration=1000000000)"},
  });
}

// These rows also fix which arguments are used up. A bad '*' width consumes its argument, so in
// "%*d" with "x" and 42 the number still reaches %d. A width that is too large drops the verb
// without consuming anything, so the 1 is then reported as extra.
TEST(SprintfTest, MalformedFormatsAndArguments) {
  // Must be typed as const char*: a bare nullptr has type std::nullptr_t, which is not a pointer
  // type to MakeArg and would miss its null check.
  const char* null_text = nullptr;
  Check({
      {"wrong type", Sprintf("%d|%s|%t", "hi", 5, 1), "%!d(string=hi)|%!s(int=5)|%!t(int=1)"},
      {"wrong type keeps width", Sprintf("%5d", "hi"), "%!d(string=   hi)"},
      {"unknown verb", Sprintf("%z", 1.5), "%!z(float64=1.5)"},
      {"non-ascii verb", Sprintf("%\xC3\xA9", 1), "%!\xC3\xA9(int=1)"},
      {"bool as number", Sprintf("%d", true), "%!d(bool=true)"},
      {"missing", Sprintf("%s and %d", "a"), "a and %!d(MISSING)"},
      {"extra", Sprintf("%s", "a", "b", 7), "a%!(EXTRA string=b, int=7)"},
      {"no verb", Sprintf("50%"), "50%!(NOVERB)"},
      {"no verb after flags", Sprintf("%-"), "%!(NOVERB)"},
      {"huge width", Sprintf("%99999999d", 1), "%!(NOVERB)%!(EXTRA int=1)"},
      {"bad star width", Sprintf("%*d", "x", 42), "%!(BADWIDTH)42"},
      {"missing star width", Sprintf("%*d"), "%!(BADWIDTH)%!d(MISSING)"},
      {"negative star precision", Sprintf("%.*d", -1, 42), "%!(BADPREC)42"},
      {"null text", Sprintf("%v|%s", null_text, null_text), "<nil>|%!s(<nil>)"},
      {"error as number", Sprintf("%d", Error::New("boom")), "%!d(error=boom)"},
      {"wrap verb on non-error", Sprintf("%w", "x"), "%!w(string=x)"},
  });
}

// A secret-like value: its text stands as it is under every verb, flag and width.
struct Hidden {
  std::string String() const { return "[REDACTED]"; }
  // MakeArg checks that this member exists but never calls it, so the returned value has no effect
  // on the output.
  bool Redacted() const { return true; }
};

TEST(SprintfTest, RedactedValuesPrintTheirTextUnderEveryVerb) {
  const Hidden h;
  // An ordinary string would change under most of these verbs: %q adds quotes, %x gives hex
  // digits, and %10.3s cuts to "[RE" and pads it with seven spaces.
  EXPECT_EQ(Sprintf("%v|%s|%q|%x|%d|%10.3s|%#v", h, h, h, h, h, h, h),
            "[REDACTED]|[REDACTED]|[REDACTED]|[REDACTED]|[REDACTED]|[REDACTED]|[REDACTED]");
  // The report of unused arguments is a separate output path, and it must also show the
  // replacement text.
  EXPECT_EQ(Sprintf("x", h), "x%!(EXTRA stringer=[REDACTED])");
}

TEST(QuoteTest, MatchesGoStrconvQuote) {
  struct QuoteCase {
    const char* name;
    // A std::string because one input begins with a NUL byte, which would end a C string at once.
    // The expected texts hold escapes instead of raw NULs, so const char* is enough there.
    std::string in;
    const char* want;
  };
  const QuoteCase cases[] = {
      {"empty", "", "\"\""},
      {"plain", "hello, world", "\"hello, world\""},
      {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"single quote kept", "it's", "\"it's\""},
      {"named escapes", "\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {"other controls", std::string("\x00\x01\x1b\x7f", 4), "\"\\x00\\x01\\x1b\\x7f\""},
      {"C1 control", "\xC2\x85", "\"\\u0085\""},
      {"printable UTF-8", "h\xC3\xA9 \xE4\xB8\x96 \xF0\x9F\x98\x80",
       "\"h\xC3\xA9 \xE4\xB8\x96 \xF0\x9F\x98\x80\""},
      {"combining mark", "e\xCC\x81", "\"e\xCC\x81\""},
      {"replacement char kept", "\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
      {"no-break space", "\xC2\xA0", "\"\\u00a0\""},
      {"soft hyphen", "\xC2\xAD", "\"\\u00ad\""},
      {"zero width space", "\xE2\x80\x8B", "\"\\u200b\""},
      {"line separator", "\xE2\x80\xA8", "\"\\u2028\""},
      {"byte order mark", "\xEF\xBB\xBF", "\"\\ufeff\""},
      {"private use", "\xEE\x80\x80", "\"\\ue000\""},
      {"noncharacter", "\xEF\xBF\xBF", "\"\\uffff\""},
      {"tag character", "\xF3\xA0\x80\x81", "\"\\U000e0001\""},
      {"last code point", "\xF4\x8F\xBF\xBF", "\"\\U0010ffff\""},
      {"invalid byte", "a\xFFz", "\"a\\xffz\""},
      {"lone continuation", "\x80", "\"\\x80\""},
      {"overlong", "\xC0\x80", "\"\\xc0\\x80\""},
      {"surrogate", "\xED\xA0\x80", "\"\\xed\\xa0\\x80\""},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", "\"\\xf4\\x90\\x80\\x80\""},
      {"truncated sequence", "\xE4\xB8", "\"\\xe4\\xb8\""},
  };
  for (const QuoteCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(ErrorfTest, WrapKeepsIdentityAndOrder) {
  const Error a = Error::New("a failed");
  const Error b = Error::New("b failed");

  const Error one = Errorf("here: state dir: %w", a);
  EXPECT_EQ(one.Text(), "here: state dir: a failed");
  // ASSERT stops the test here, since indexing an empty vector on the next line would be undefined
  // behaviour.
  ASSERT_EQ(one.Unwrap().size(), 1u);
  // Compares identity, which the text check above cannot prove: another error reading "a failed"
  // would pass that one.
  EXPECT_TRUE(one.Unwrap()[0].SameAs(a));
  // The search has to go down two levels, from the outer error through one to a.
  EXPECT_TRUE(Is(Errorf("outer: %w", one), a));

  // The %v in the middle uses up an argument without attaching it, so b must become the second
  // cause, not the third.
  const Error two = Errorf("%w; then %v; then %w", a, 3, b);
  EXPECT_EQ(two.Text(), "a failed; then 3; then b failed");
  const std::vector<Error> causes = two.Unwrap();
  ASSERT_EQ(causes.size(), 2u);
  EXPECT_TRUE(causes[0].SameAs(a));
  EXPECT_TRUE(causes[1].SameAs(b));
  EXPECT_TRUE(Is(two, b));
}

TEST(ErrorfTest, WithoutWrapIsLeaf) {
  const Error cause = Error::New("cause");
  // Both verbs copy only the text of cause, so no link back to it remains.
  const Error leaf = Errorf("saw %v and %s", cause, cause);
  EXPECT_EQ(leaf.Text(), "saw cause and cause");
  EXPECT_TRUE(leaf.Unwrap().empty());
  EXPECT_FALSE(Is(leaf, cause));
  EXPECT_FALSE(leaf.ok());
  // Two Errorf calls with the same text are different errors.
  EXPECT_FALSE(Is(Errorf("x"), Errorf("x")));
}

TEST(ErrorfTest, EmptyErrorsAttachNothing) {
  const Error none;
  const Error err = Errorf("open: %w (%v, %s)", none, none, none);
  // The empty error has a different form for each kind of verb, and the result is still a real
  // error with a text of its own.
  EXPECT_EQ(err.Text(), "open: %!w(<nil>) (<nil>, <nil>)");
  EXPECT_TRUE(err.Unwrap().empty());
  // An empty error prints without a type name, unlike a set one, which gives "%!d(error=boom)".
  EXPECT_EQ(Sprintf("%d", none), "%!d(<nil>)");
  EXPECT_EQ(Sprintf("%v", 1, none), "1%!(EXTRA <nil>)");
}

TEST(ErrorfTest, WrapVerbOnNonErrorIsReportedNotAttached) {
  const Error err = Errorf("bad: %w", "text");
  // The mismatch shows up in the text, and the call still returns an error, just one without a
  // cause.
  EXPECT_EQ(err.Text(), "bad: %!w(string=text)");
  EXPECT_TRUE(err.Unwrap().empty());
}

TEST(ErrorfTest, ErrorTextTakesStringVerbsAndFlags) {
  const Error err = Error::New("no \"route\"");
  EXPECT_EQ(Sprintf("%q", err), "\"no \\\"route\\\"\"");
  // Precision cuts first and width pads after: "no" is two runes, so eight spaces are added.
  EXPECT_EQ(Sprintf("[%10.2s]", err), "[        no]");
  EXPECT_EQ(Sprintf("%w", err), "no \"route\"");  // Sprintf prints, nothing to attach to
}

}  // namespace
}  // namespace cobble
