/*
 * Checks that a Value gives up its text through Reveal and otherwise shows a fixed placeholder.
 * Static assertions rule out comparison operators and implicit wrapping at compile time. The tests
 * then push empty, plain and NUL-bearing values through the printing and JSON paths, and check
 * Equal and the round trip through Reveal separately, because the placeholder would hide damaged
 * text.
 */
#include "contracts/lib/secret/secret.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <concepts>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "base/format.h"
#include "base/json.h"

namespace cobble::secret {
namespace {

// True as soon as one of ==, != or < compiles for const operands. A deleted operator makes its
// requires-expression false instead of stopping the build, so the assertion below can test for it.
template <class T>
concept ComparableWithOperators = requires(const T& a, const T& b) {
  {a == b};
}
|| requires(const T& a, const T& b) { {a != b}; }
|| requires(const T& a, const T& b) { {a < b}; };
static_assert(!ComparableWithOperators<Value>, "secrets are compared only with Equal");
static_assert(!std::equality_comparable<Value>);
static_assert(!std::is_convertible_v<std::string, Value>, "wrapping a secret is explicit");

std::string Streamed(const Value& v) {
  std::ostringstream os;
  // The width must neither pad the value nor outlive it: left set, it would turn the bar into 19
  // spaces and "|".
  os.width(20);
  os << v << "|";
  return os.str();
}

TEST(ValueTest, EveryRenderingIsRedactedForEmptyAndNonEmptyValues) {
  struct Case {
    const char* name;
    std::function<std::string(const Value&)> render;
    std::string want;
  };
  // Widths, precisions and number verbs are listed because each could pad, cut or reject ordinary
  // text: "%.3s" would normally leave "[RE".
  const Case cases[] = {
      {"String", [](const Value& v) { return v.String(); }, "[REDACTED]"},
      {"GoString", [](const Value& v) { return v.GoString(); }, "[REDACTED]"},
      {"LogValue", [](const Value& v) { return v.LogValue(); }, "[REDACTED]"},
      {"MarshalText", [](const Value& v) { return v.MarshalText(); }, "[REDACTED]"},
      {"MarshalJSON", [](const Value& v) { return v.MarshalJSON(); }, "\"[REDACTED]\""},
      {"nlohmann json", [](const Value& v) { return nlohmann::json(v).dump(); }, "\"[REDACTED]\""},
      {"ostream with width", Streamed, "[REDACTED]|"},
      {"fmt {}", [](const Value& v) { return fmt::format("{}", v); }, "[REDACTED]"},
      {"fmt width", [](const Value& v) { return fmt::format("{:>20}", v); }, "[REDACTED]"},
      {"fmt hex", [](const Value& v) { return fmt::format("{:x}", v); }, "[REDACTED]"},
      {"fmt debug", [](const Value& v) { return fmt::format("{:?}", v); }, "[REDACTED]"},
      {"fmt nested width", [](const Value& v) { return fmt::format("<{:{}}>", v, 30); },
       "<[REDACTED]>"},
      {"Sprintf %s", [](const Value& v) { return Sprintf("%s", v); }, "[REDACTED]"},
      {"Sprintf %v", [](const Value& v) { return Sprintf("%v", v); }, "[REDACTED]"},
      {"Sprintf %q", [](const Value& v) { return Sprintf("%q", v); }, "[REDACTED]"},
      {"Sprintf %x", [](const Value& v) { return Sprintf("%x", v); }, "[REDACTED]"},
      {"Sprintf %d", [](const Value& v) { return Sprintf("%d", v); }, "[REDACTED]"},
      {"Sprintf width", [](const Value& v) { return Sprintf("<%-20s|%20v>", v, v); },
       "<[REDACTED]|[REDACTED]>"},
      {"Sprintf precision", [](const Value& v) { return Sprintf("%.3s", v); }, "[REDACTED]"},
      {"Errorf", [](const Value& v) { return Errorf("token %q bad", v).Text(); },
       "token [REDACTED] bad"},
  };
  // The explicit length 4 keeps the bytes after the NUL; the bare literal would give just "k".
  for (const Value& v : {Value(), Value("hunter2"), Value(std::string("k\0ey", 4))}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(c.render(v), c.want);
    }
  }
}

struct Record {
  std::string name;
  Value key;
  std::map<std::string, Value> tokens;
};
// The order here is the key order expected from json::Marshal. The pointer only selects the
// overload by type and is not read.
constexpr auto JSONFields(const Record*) {
  return std::make_tuple(json::Field("name", &Record::name), json::Field("key", &Record::key),
                         json::Field("tokens", &Record::tokens));
}

TEST(ValueTest, RecordWithSecretFieldSerialisesFieldAsRedacted) {
  Record r{"box", Value("privkey:0123"), {{"registry", Value("tok")}}};
  EXPECT_EQ(json::Marshal(r),
            R"({"name":"box","key":"[REDACTED]","tokens":{"registry":"[REDACTED]"}})");
  // nlohmann::json sorts object keys, hence "key" before "name", unlike the Marshal output above.
  nlohmann::json j = {{"name", r.name}, {"key", r.key}};
  EXPECT_EQ(j.dump(), R"({"key":"[REDACTED]","name":"box"})");
}

TEST(ValueTest, RevealReturnsTextUnchangedAndCopiesCarryIt) {
  const std::string text("a\0b\xff", 4);
  Value v(text);
  Value copy = v;
  EXPECT_EQ(copy.Reveal(), text);
  EXPECT_FALSE(copy.IsZero());
  EXPECT_TRUE(Value().IsZero());
  EXPECT_TRUE(Value("").IsZero());
  // Emptiness goes by length, not content: a single NUL byte counts as a held secret.
  EXPECT_FALSE(Value(std::string(1, '\0')).IsZero());
}

TEST(ValueTest, EqualComparesWholeTexts) {
  struct Case {
    const char* name;
    std::string a, b;
    bool want;
  };
  // The prefix row (10 against 11 bytes) is settled by the length check. In the high-bit row 0x01
  // ^ 0x81 is 0x80, a difference that must survive the cast to unsigned char.
  const Case cases[] = {
      {"both empty", "", "", true},
      {"empty and non-empty", "", "x", false},
      {"same text", "privkey:abc", "privkey:abc", true},
      {"differ in last byte only", "privkey:abc", "privkey:abd", false},
      {"differ in first byte only", "xrivkey:abc", "privkey:abc", false},
      {"prefix", "privkey:ab", "privkey:abc", false},
      {"differ only in high bit", "\x01", "\x81", false},
      {"embedded NUL", std::string("a\0b", 3), std::string("a\0c", 3), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Equal(Value(c.a), Value(c.b)), c.want);
    EXPECT_EQ(Equal(Value(c.b), Value(c.a)), c.want);
  }
}

}  // namespace
}  // namespace cobble::secret
