/*
 * Checks the mapping between C++ values and JSON text: Unmarshal and Parse on the way in, Marshal,
 * QuoteString and Object on the way out. Sample records list their keys in one of two ways, a
 * JSONFields overload beside the record or a specialisation of Fields, and the tests pass those
 * records through the mapping. Many tests walk a table of cases under SCOPED_TRACE, so a failure
 * names its row. Written JSON is compared as exact text, so key order, spacing and escapes are all
 * pinned. Tests share record types but no values, so they can run in any order.
 */
#include "base/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

// Records declared with a function found by argument-dependent lookup, from a namespace of
// their own, as the packages using the mapping do.
namespace cobble::jsontest {

// Several tests fill this record by position, so reordering the members changes what those
// initialisers mean.
struct savedEndpoint {
  std::string ID;
  std::string Address;
  std::string ThereNodeKey;
  // Not marked omit-empty in the field list, so an empty list is written as null instead of being
  // dropped.
  std::vector<std::string> Services;
  int RelayRegion = 0;
  bool Online = false;
  Time LastSeen;
  Time ExpiresAt;
};
// The unnamed pointer is never read. Its type selects the overload and lets the lookup find it in
// the record's namespace, so no object is needed. The tuple order is the order in which Marshal
// writes the keys.
constexpr auto JSONFields(const savedEndpoint*) {
  using E = savedEndpoint;
  return std::make_tuple(
      json::Field("id", &E::ID, json::kOmitEmpty), json::Field("address", &E::Address),
      json::Field("there_node_key", &E::ThereNodeKey), json::Field("services", &E::Services),
      json::Field("relay_region", &E::RelayRegion, json::kOmitEmpty),
      json::Field("online", &E::Online, json::kOmitEmpty), json::Field("last_seen", &E::LastSeen),
      // Marked omit-empty on purpose: a Time is written even when zero.
      json::Field("expires_at", &E::ExpiresAt, json::kOmitEmpty));
}

// Theres is a sorted map, so its keys come out in byte order whatever order they were inserted in.
// The nested records use their own JSONFields overload.
struct accountState {
  std::string BaseURL;
  std::string NodeKey;
  std::string RelayCertPEM;
  Time RelayCertNotAfter;
  std::map<std::string, savedEndpoint> Theres;
};
constexpr auto JSONFields(const accountState*) {
  using A = accountState;
  return std::make_tuple(json::Field("base_url", &A::BaseURL), json::Field("node_key", &A::NodeKey),
                         json::Field("relay_cert_pem", &A::RelayCertPEM, json::kOmitEmpty),
                         json::Field("relay_cert_not_after", &A::RelayCertNotAfter),
                         json::Field("theres", &A::Theres, json::kOmitEmpty));
}

}  // namespace cobble::jsontest

namespace cobble::json {
namespace {

// Records declared with the Fields trait.
struct desktopAccount {
  std::string BaseURL;
};
struct desktopAccounts {
  std::vector<desktopAccount> Accounts;
  std::string Active;
};

// A stand-in for a secret: it serialises redacted.
struct Redacted {
  // The result is finished JSON, so the quotes belong to it; without them the output around it
  // would not be valid JSON.
  std::string MarshalJSON() const { return "\"[REDACTED]\""; }
};

// Holds one member for each kind of value under test: narrow and full-width integers, a double,
// optionals, raw JSON, a map and a string. I8 and Port are narrow so that range checks have close
// limits, -128 to 127 and 0 to 65535.
struct kitchen {
  int8_t I8 = 0;
  uint16_t Port = 0;
  int64_t I64 = 0;
  uint64_t U64 = 0;
  double D = 0;
  std::optional<std::string> Opt;
  std::optional<std::vector<int>> OptList;
  nlohmann::json Raw;
  std::map<std::string, int> Counts;
  std::string Kind;
};

struct secretHolder {
  std::string Name;
  Redacted Token;
};

}  // namespace

// The specialisations stand between two unnamed namespaces because they must be declared in a
// namespace enclosing the primary template. They must also come before the first Marshal or
// Unmarshal of their record, which would otherwise instantiate the primary template.
template <>
struct Fields<desktopAccount> {
  static constexpr auto value = std::make_tuple(Field("base_url", &desktopAccount::BaseURL));
};
template <>
struct Fields<desktopAccounts> {
  static constexpr auto value =
      std::make_tuple(Field("accounts", &desktopAccounts::Accounts),
                      Field("active", &desktopAccounts::Active, kOmitEmpty));
};
template <>
struct Fields<kitchen> {
  // No field is marked omit-empty, so Marshal writes all the keys even for a default record. The
  // full-text expectations further down rely on this and on the order given here.
  static constexpr auto value = std::make_tuple(
      Field("i8", &kitchen::I8), Field("port", &kitchen::Port), Field("i64", &kitchen::I64),
      Field("u64", &kitchen::U64), Field("d", &kitchen::D), Field("opt", &kitchen::Opt),
      Field("opt_list", &kitchen::OptList), Field("raw", &kitchen::Raw),
      Field("counts", &kitchen::Counts), Field("kind", &kitchen::Kind));
};
template <>
struct Fields<secretHolder> {
  static constexpr auto value =
      std::make_tuple(Field("name", &secretHolder::Name), Field("token", &secretHolder::Token));
};

namespace {

using jsontest::accountState;
using jsontest::savedEndpoint;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Lets EXPECT_EQ compare vectors of accounts. It sits in the record's own namespace because
// std::vector's comparison finds it by argument-dependent lookup.
bool operator==(const desktopAccount& a, const desktopAccount& b) { return a.BaseURL == b.BaseURL; }

TEST(JSONTest, KeysMatchWithoutRegardToCaseAndUnknownKeysAreIgnored) {
  struct Case {
    const char* name;
    const char* input;
  };
  // The rows are different spellings of the same data, so one pair of expectations serves them
  // all. The unknown keys include a nested object and array, which shows that whole values are
  // skipped and that decoding resumes at the right place.
  const Case cases[] = {
      {"lower case", R"({"accounts":[{"base_url":"https://a"},{"base_url":"https://b"}],)"
                     R"("active":"https://b"})"},
      {"upper case", R"({"ACCOUNTS":[{"BASE_URL":"https://a"},{"Base_Url":"https://b"}],)"
                     R"("ACTIVE":"https://b"})"},
      {"unknown keys", R"({"version":3,"accounts":[{"base_url":"https://a","name":"x"},)"
                       R"({"base_url":"https://b","extra":{"deep":[1,{"x":null}]}}],)"
                       R"("active":"https://b","theme":"dark"})"},
      {"white space",
       " {\n\t\"accounts\" : [ {\"base_url\" : \"https://a\"} ,\r\n"
       "{\"base_url\":\"https://b\"} ] , \"active\" : \"https://b\" } \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    desktopAccounts got;
    ASSERT_TRUE(Unmarshal(c.input, got).ok());
    EXPECT_EQ(got.Accounts, (std::vector<desktopAccount>{{"https://a"}, {"https://b"}}));
    EXPECT_EQ(got.Active, "https://b");
  }
}

TEST(JSONTest, ExactKeyWinsAndUnicodeFoldingMatches) {
  desktopAccounts accounts;
  // The exact key is placed between two folded ones on purpose. If the first match won, or the
  // last, Active would be "folded"; only a preference for the exact spelling gives "exact".
  ASSERT_TRUE(
      Unmarshal(R"({"Active":"folded","active":"exact","ACTIVE":"folded"})", accounts).ok());
  EXPECT_EQ(accounts.Active, "exact");

  kitchen k;  // U+212A KELVIN SIGN folds to 'k'
  // In a raw string the compiler leaves the escape alone, so the JSON parser decodes it. The test
  // thus covers unescaping a key first and folding it afterwards.
  ASSERT_TRUE(Unmarshal(R"({"\u212aIND":"kelvin"})", k).ok());
  EXPECT_EQ(k.Kind, "kelvin");
  // One key is shorter than "kind" and the other longer, so a prefix match in either direction
  // would overwrite the value kept from the previous decode.
  ASSERT_TRUE(Unmarshal(R"({"kin":"no","kinds":"no"})", k).ok());
  EXPECT_EQ(k.Kind, "kelvin");
}

// An absent key leaves its field as it was. A null also leaves numbers and strings alone, but it
// resets an optional, a raw value, a list or a map to empty. Callers may therefore decode over a
// record that already holds defaults.
TEST(JSONTest, AbsentKeysAndNullsLeaveFieldsAloneButEmptyContainers) {
  kitchen k;
  k.I8 = 7;
  k.Kind = "kept";
  k.Opt = "set";
  k.OptList = std::vector<int>{1};
  k.Raw = {{"a", 1}};
  k.Counts = {{"x", 1}};
  ASSERT_TRUE(Unmarshal("{}", k).ok());
  EXPECT_EQ(k.I8, 7);
  EXPECT_EQ(k.Kind, "kept");
  EXPECT_EQ(k.Opt, "set");
  EXPECT_EQ(k.Counts.size(), 1u);

  ASSERT_TRUE(Unmarshal(R"({"i8":null,"kind":null,"opt":null,"opt_list":null,"raw":null,)"
                        R"("counts":null})",
                        k)
                  .ok());
  EXPECT_EQ(k.I8, 7);
  EXPECT_EQ(k.Kind, "kept");
  EXPECT_EQ(k.Opt, std::nullopt);
  EXPECT_EQ(k.OptList, std::nullopt);
  EXPECT_TRUE(k.Raw.is_null());
  EXPECT_TRUE(k.Counts.empty());

  // Active is not named in the input, so it must survive while the list beside it is emptied.
  desktopAccounts accounts{{{"https://old"}}, "https://old"};
  ASSERT_TRUE(Unmarshal(R"({"accounts":null})", accounts).ok());
  EXPECT_TRUE(accounts.Accounts.empty());
  EXPECT_EQ(accounts.Active, "https://old");
}

TEST(JSONTest, WrongTypesFailTheWholeDecodeAndLeaveTheTargetUnchanged) {
  struct Case {
    const char* name;
    const char* input;
    const char* want;
  };
  // Error paths join keys with dots and leave out list indexes: the bad value in the second
  // account is reported as "accounts.base_url". Numbers are quoted in the message, while strings,
  // which may be sensitive, are named by type alone.
  const Case cases[] = {
      {"number for string", R"({"accounts":[{"base_url":"https://a"},{"base_url":5}]})",
       R"(json: cannot unmarshal number 5 into field "accounts.base_url" of type string)"},
      {"bool for string after a good field",
       R"({"accounts":[{"base_url":"https://new"}],)"
       R"("active":true})",
       R"(json: cannot unmarshal bool into field "active" of type string)"},
      {"object for list", R"({"accounts":{}})",
       R"(json: cannot unmarshal object into field "accounts" of type []object)"},
      {"string for record", R"({"accounts":["https://a"]})",
       R"(json: cannot unmarshal string into field "accounts" of type object)"},
      {"array at top", R"([])", "json: cannot unmarshal array into value of type object"},
      {"string at top", R"("x")", "json: cannot unmarshal string into value of type object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    desktopAccounts accounts{{{"https://old"}}, "https://old"};
    Error err = Unmarshal(c.input, accounts);
    EXPECT_EQ(err.Text(), c.want);
    EXPECT_EQ(accounts.Accounts, std::vector<desktopAccount>{{"https://old"}});
    EXPECT_EQ(accounts.Active, "https://old");
  }

  // Unlike list indexes, map keys do appear in the path, so the entry "box" gives
  // "theres.box.services".
  const Case state_cases[] = {
      {"string for list in map", R"({"theres":{"box":{"services":"ssh"}}})",
       R"(json: cannot unmarshal string into field "theres.box.services" of type []string)"},
      {"number for time", R"({"relay_cert_not_after":5})",
       R"(json: cannot unmarshal number 5 into field "relay_cert_not_after" of type time)"},
      {"array for map", R"({"theres":[]})",
       R"(json: cannot unmarshal array into field "theres" of type map[string]object)"},
  };
  for (const Case& c : state_cases) {
    SCOPED_TRACE(c.name);
    accountState state;
    state.BaseURL = "https://old";
    EXPECT_EQ(Unmarshal(c.input, state).Text(), c.want);
    EXPECT_EQ(state.BaseURL, "https://old");
  }

  // Only the prefix is compared, so the wording of the time parser's own message can change
  // without breaking this test.
  accountState state;
  EXPECT_THAT(Unmarshal(R"({"relay_cert_not_after":"yesterday"})", state).Text(),
              StartsWith(R"(json: field "relay_cert_not_after": )"));
}

TEST(JSONTest, IntegersAreRangeCheckedAndRefuseFractions) {
  struct Case {
    const char* input;
    const char* want_err;  // "" when the decode succeeds
  };
  // Limits are tested in pairs, the last value that fits and the first that does not, such as 127
  // and 128 for int8. 22.0 is refused although it is whole, because it is written as a fraction.
  // One past the int64 maximum still fits an unsigned 64-bit integer and is quoted digit for
  // digit; one past the uint64 maximum is held as a double, hence 1.8446744073709552e+19.
  const Case cases[] = {
      {R"({"i8":127})", ""},
      {R"({"i8":-128})", ""},
      {R"({"i8":128})", R"(json: cannot unmarshal number 128 into field "i8" of type int8)"},
      {R"({"i8":-129})", R"(json: cannot unmarshal number -129 into field "i8" of type int8)"},
      {R"({"port":65535})", ""},
      {R"({"port":65536})",
       R"(json: cannot unmarshal number 65536 into field "port" of type uint16)"},
      {R"({"port":-1})", R"(json: cannot unmarshal number -1 into field "port" of type uint16)"},
      {R"({"port":22.5})",
       R"(json: cannot unmarshal number 22.5 into field "port" of type uint16)"},
      {R"({"port":22.0})",
       R"(json: cannot unmarshal number 22.0 into field "port" of type uint16)"},
      {R"({"port":"22"})", R"(json: cannot unmarshal string into field "port" of type uint16)"},
      {R"({"i64":-9223372036854775808})", ""},
      {R"({"i64":9223372036854775808})",
       R"(json: cannot unmarshal number 9223372036854775808 into field "i64" of type int64)"},
      {R"({"u64":18446744073709551615})", ""},
      {R"({"u64":18446744073709551616})",
       R"(json: cannot unmarshal number 1.8446744073709552e+19 into field "u64" of type uint64)"},
      {R"({"d":-2e3})", ""},
      {R"({"d":true})", R"(json: cannot unmarshal bool into field "d" of type float64)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    kitchen k;
    EXPECT_EQ(Unmarshal(c.input, k).Text(), c.want_err);
  }
  kitchen k;
  // The table compares errors alone, so this decode checks that the accepted extremes also arrive
  // with their exact values, without a detour through double that would round them.
  ASSERT_TRUE(
      Unmarshal(R"({"i64":-9223372036854775808,"u64":18446744073709551615,"d":1.5})", k).ok());
  EXPECT_EQ(k.I64, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(k.U64, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(k.D, 1.5);
}

TEST(JSONTest, SyntaxErrorsNameTheOffsetAndNeverQuoteTheInput) {
  struct Case {
    const char* name;
    // A std::string, since one row is built at run time from repeated brackets.
    std::string input;
    const char* want_prefix;
  };
  // Offsets count bytes from 1 and point at the offending byte: in "{} x" the x is the fourth
  // byte, so the offset is 4. Input that stops early, even inside a literal such as "tru", is
  // reported as an unexpected end instead. The deeply nested row closes every bracket, so depth is
  // the reason it fails.
  const Case cases[] = {
      {"empty", "", "json: unexpected end of JSON input"},
      {"only space", " \n ", "json: unexpected end of JSON input"},
      {"open object", "{", "json: unexpected end of JSON input"},
      {"truncated value", R"({"node_key":"topsecret)", "json: unexpected end of JSON input"},
      {"truncated literal", R"({"active":tru)", "json: unexpected end of JSON input"},
      {"trailing garbage", R"({} x)", "json: syntax error at offset 4: "},
      {"second value", R"({}{})", "json: syntax error at offset 3: "},
      {"trailing comma", R"([1,])", "json: syntax error at offset 4: "},
      {"bad literal", R"({"active":topsecret})", "json: syntax error at offset "},
      {"raw control character", "{\"node_key\":\"topsecret\x01\"}", "json: syntax error at "},
      {"too deep", std::string(10001, '[') + std::string(10001, ']'), "json: exceeded max depth"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    desktopAccounts accounts;
    const std::string text = Unmarshal(c.input, accounts).Text();
    EXPECT_THAT(text, StartsWith(c.want_prefix));
    // Several rows carry "topsecret" at or near the fault. Error text may end up in logs, so it
    // must give a position without echoing the input.
    EXPECT_THAT(text, Not(HasSubstr("topsecret")));
  }
  EXPECT_EQ(Parse(R"({} x)").err().Text(),
            "json: syntax error at offset 4: invalid literal; expected end of input");
}

TEST(JSONTest, MarshalWritesFieldsInOrderOmittingOnlyMarkedEmptyOnes) {
  struct Case {
    const char* name;
    accountState state;
    const char* want;
  };
  // Default values throughout: id, relay_region and online are dropped, while the empty strings,
  // the null list and both zero times are still written.
  savedEndpoint bare;
  savedEndpoint full{"id1",
                     "tcAAA",
                     "nodekey:ab",
                     {"ssh", "tcp:8080"},
                     5,
                     true,
                     Time::Unix(1797587529, 0),
                     Time::Unix(1797587530, 250000000)};
  // The last row inserts "zeta" before "alpha" and expects "alpha" first, which pins the sorted
  // order of map keys. The fraction 250000000 ns is written as .25, with trailing zeros removed.
  const Case cases[] = {
      {"empty",
       {},
       R"({"base_url":"","node_key":"","relay_cert_not_after":"0001-01-01T00:00:00Z"})"},
      {"bare endpoint",
       {"https://a", "k", "", Time(), {{"box", bare}}},
       R"({"base_url":"https://a","node_key":"k","relay_cert_not_after":"0001-01-01T00:00:00Z",)"
       R"("theres":{"box":{"address":"","there_node_key":"","services":null,)"
       R"("last_seen":"0001-01-01T00:00:00Z","expires_at":"0001-01-01T00:00:00Z"}}})"},
      {"full and sorted",
       {"https://a", "k", "PEM", Time::Unix(1797587529, 0), {{"zeta", bare}, {"alpha", full}}},
       R"({"base_url":"https://a","node_key":"k","relay_cert_pem":"PEM",)"
       R"("relay_cert_not_after":"2026-12-18T09:52:09Z","theres":{"alpha":{"id":"id1",)"
       R"("address":"tcAAA","there_node_key":"nodekey:ab","services":["ssh","tcp:8080"],)"
       R"("relay_region":5,"online":true,"last_seen":"2026-12-18T09:52:09Z",)"
       R"("expires_at":"2026-12-18T09:52:10.25Z"},"zeta":{"address":"","there_node_key":"",)"
       R"("services":null,"last_seen":"0001-01-01T00:00:00Z",)"
       R"("expires_at":"0001-01-01T00:00:00Z"}}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Marshal(c.state), c.want);
  }
  // The unmarked list stays as null while the marked string disappears, so both treatments of an
  // empty value show in one record.
  EXPECT_EQ(Marshal(desktopAccounts{}), R"({"accounts":null})");
  EXPECT_EQ(Marshal(desktopAccounts{{{"https://a"}}, "https://a"}),
            R"({"accounts":[{"base_url":"https://a"}],"active":"https://a"})");
}

TEST(JSONTest, RecordsRoundTrip) {
  // The values are picked to strain the round trip: line breaks and HTML characters in the PEM
  // text, a line separator in an address, nanosecond times, an omitted id and an empty list that
  // travels as null.
  accountState state{
      "https://cw.example",
      "privkey:00ff",
      "-----BEGIN CERTIFICATE-----\nMII<&>\n-----END CERTIFICATE-----\n",
      Time::Unix(1797587529, 123456789),
      {{"box",
        {"", "tc\u2028x", "nodekey:01", {"ssh"}, 3, false, Time(), Time::Unix(1797587600, 1)}},
       {"web", {"id", "tcY", "nodekey:02", {}, 0, true, Time::Unix(1, 0), Time::Unix(2, 0)}}}};
  const std::string text = Marshal(state);
  accountState back;
  ASSERT_TRUE(Unmarshal(text, back).ok()) << text;
  // The records have no equality operator, so writing the decoded copy again and comparing texts
  // covers all the mapped fields at once. The checks after it guard against a value being lost in
  // the same way on both passes.
  EXPECT_EQ(Marshal(back), text);
  EXPECT_EQ(back.RelayCertPEM, state.RelayCertPEM);
  EXPECT_TRUE(back.RelayCertNotAfter.Equal(state.RelayCertNotAfter));
  // Indexing a map adds a missing key, so the size is checked before the lookups below can change
  // it.
  ASSERT_EQ(back.Theres.size(), 2u);
  EXPECT_EQ(back.Theres["box"].Address, "tc\u2028x");
  EXPECT_EQ(back.Theres["box"].Services, std::vector<std::string>{"ssh"});
  EXPECT_TRUE(back.Theres["box"].LastSeen.IsZero());
  EXPECT_TRUE(back.Theres["box"].ExpiresAt.Equal(Time::Unix(1797587600, 1)));
  EXPECT_TRUE(back.Theres["web"].Online);
}

TEST(JSONTest, TimesAreRFC3339TextBothWays) {
  struct Case {
    const char* name;
    Time time;
    const char* text;
  };
  // A fraction is written with only the digits it needs: none for a whole second, ".5" for half a
  // second, all nine for a single nanosecond.
  const Case cases[] = {
      {"zero", Time(), R"("0001-01-01T00:00:00Z")"},
      {"whole second", Time::Unix(1797587529, 0), R"("2026-12-18T09:52:09Z")"},
      {"half second", Time::Unix(1797587529, 500000000), R"("2026-12-18T09:52:09.5Z")"},
      {"nanosecond", Time::Unix(1797587529, 1), R"("2026-12-18T09:52:09.000000001Z")"},
      {"before the epoch", Time::Unix(-1, 0), R"("1969-12-31T23:59:59Z")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Marshal(c.time), c.text);
    // Starts from a time that is in none of the rows, so a decode that succeeds without storing
    // anything fails the comparison, even in the zero row.
    Time back = Time::Unix(42, 0);
    ASSERT_TRUE(Unmarshal(c.text, back).ok());
    EXPECT_TRUE(back.Equal(c.time)) << back.RFC3339Nano();
    EXPECT_EQ(back.IsZero(), c.time.IsZero());
  }
  // An offset is converted to the same instant: 10:52:09.5 at +01:00 equals 09:52:09.5 UTC.
  Time offset;
  ASSERT_TRUE(Unmarshal(R"("2026-12-18T10:52:09.5+01:00")", offset).ok());
  EXPECT_TRUE(offset.Equal(Time::Unix(1797587529, 500000000))) << offset.RFC3339Nano();
}

TEST(JSONTest, StringsAreEscapedForSafeEmbedding) {
  struct Case {
    const char* name;
    // A std::string with an explicit length where needed, because one text begins with a NUL byte
    // that would end a C string.
    std::string text;
    const char* want;
  };
  const Case cases[] = {
      {"plain", "tc/abc-_.~", R"("tc/abc-_.~")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", "\n\r\t", R"("\n\r\t")"},
      {"other controls", std::string("\x00\x01\x08\x0c\x1f", 5),
       R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"DEL stays", "\x7f", "\"\x7f\""},
      {"HTML characters", "<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
      {"line and paragraph separators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"other UTF-8 stays", "é€😀\ufffd", "\"é€😀\ufffd\""},
      {"invalid byte", "a\xffz", R"("a\ufffdz")"},
      {"truncated sequence", "a\xe2\x82", R"("a\ufffd\ufffd")"},
      {"encoded surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"overlong slash", "\xc0\xaf", R"("\ufffd\ufffd")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // QuoteString and Marshal must agree, so a string quoted by hand matches one written as a
    // field.
    EXPECT_EQ(QuoteString(c.text), c.want);
    EXPECT_EQ(Marshal(c.text), c.want);
    // Bytes replaced by U+FFFD cannot be recovered, so texts containing one of these lead bytes
    // are checked for writing only.
    if (c.text.find('\xff') == std::string::npos && c.text.find('\xe2') == std::string::npos &&
        c.text.find('\xed') == std::string::npos && c.text.find('\xc0') == std::string::npos) {
      std::string back;
      ASSERT_TRUE(Unmarshal(c.want, back).ok());
      EXPECT_EQ(back, c.text);
    }
  }
}

TEST(JSONTest, DoublesUseTheShortestForm) {
  struct Case {
    double value;
    const char* want;
  };
  // The rows straddle the two switches to exponent form: 1e20 is written out in digits and 1e21 is
  // not, 0.000001 is plain and 1e-7 is not. Whole values carry no ".0". NaN and infinity have no
  // JSON number, so they become null.
  const Case cases[] = {
      {0, "0"},
      {1, "1"},
      {-2.25, "-2.25"},
      {0.1, "0.1"},
      {123456789, "123456789"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {5e-324, "5e-324"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Marshal(c.value), c.want);
  }
}

TEST(JSONTest, OptionalsRawValuesAndMarshalJSONTypes) {
  kitchen k;
  // An optional that is set but empty must stay distinct from an unset one. It is written as "" or
  // [], whereas the default record below gives null for both.
  k.Opt = "";
  k.OptList = std::vector<int>{};
  // The keys are given out of order and one string holds HTML characters, so the expected text
  // shows that raw values are sorted and escaped like the rest.
  k.Raw = nlohmann::json::parse(R"({"b":[1,"<&>",2.5,null],"a":{"y":true,"x":-3}})");
  k.Counts = {{"b", 2}, {"a", 1}};
  EXPECT_EQ(Marshal(k), R"({"i8":0,"port":0,"i64":0,"u64":0,"d":0,"opt":"","opt_list":[],)"
                        R"("raw":{"a":{"x":-3,"y":true},"b":[1,"\u003c\u0026\u003e",2.5,null]},)"
                        R"("counts":{"a":1,"b":2},"kind":""})");
  EXPECT_EQ(Marshal(kitchen{}),
            R"({"i8":0,"port":0,"i64":0,"u64":0,"d":0,"opt":null,"opt_list":null,"raw":null,)"
            R"("counts":null,"kind":""})");

  kitchen back;
  // Closes the loop: a set but empty optional must come back set, not as nullopt.
  ASSERT_TRUE(Unmarshal(Marshal(k), back).ok());
  EXPECT_EQ(back.Opt, "");
  EXPECT_EQ(back.OptList, std::vector<int>{});
  EXPECT_EQ(back.Raw, k.Raw);
  EXPECT_EQ(back.Counts, k.Counts);

  // The type's own MarshalJSON supplies the value, so a record holding it needs no special
  // handling to keep the token out of its output.
  EXPECT_EQ(Marshal(secretHolder{"n", {}}), R"({"name":"n","token":"[REDACTED]"})");
}

TEST(JSONTest, ObjectWritesKeysInTheOrderAdded) {
  struct Case {
    const char* name;
    Object object;
    const char* want;
  };
  // "list" comes before "inner" in the nested row, which sorted keys would reverse. In the
  // omit-empty row a C string, a number and a std::string are each dropped when empty or zero.
  const Case cases[] = {
      {"empty", Object(), "{}"},
      {"dial", Object().Add("op", "dial").Add("port", 22), R"({"op":"dial","port":22})"},
      {"omit empty",
       Object()
           .Add("op", "stop")
           .Add("address", "", kOmitEmpty)
           .Add("port", 0, kOmitEmpty)
           .Add("error", std::string(), kOmitEmpty),
       R"({"op":"stop"})"},
      {"escaped error", Object().Add("error", std::string("a<b\n")), R"({"error":"a\u003cb\n"})"},
      {"nested values",
       Object().Add("list", std::vector<int>{1, 2}).Add("inner", Object().Add("k", true)),
       R"({"list":[1,2],"inner":{"k":true}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Marshal(c.object), c.want);
  }

  // Parse gives a generic value for replies that have no record type. The result is asserted
  // before it is dereferenced, since a failed parse holds an error and no value.
  Result<nlohmann::json> reply = Parse(R"({"error":"session: no tunnel","path":"direct"})");
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->value("error", ""), "session: no tunnel");
}

}  // namespace
}  // namespace cobble::json
