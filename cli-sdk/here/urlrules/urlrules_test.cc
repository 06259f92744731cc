/*
 * Runs a table of names through ValidThereName and compares the whole error text, not just success
 * or failure. An empty expected text stands for acceptance, so one loop covers both outcomes. Rows
 * that break two rules at once pin the order of the checks: "-Web" must report its hyphen, not its
 * capital.
 */
#include "cli-sdk/here/urlrules/urlrules.h"

#include <gtest/gtest.h>

#include <string>

namespace cobble::urlrules {
namespace {

TEST(ValidThereNameTest, AppliesRulesInOrder) {
  // These two lengths sit on either side of the limit: 63 bytes pass, 64 are refused.
  const std::string len63(63, 'a');
  const std::string len64(64, 'a');
  struct Case {
    const char* name;
    // A std::string rather than a C string, so that a row can give its byte count, as the one with
    // a control byte does.
    std::string there;
    std::string want;  // "" for accepted
  };
  const Case cases[] = {
      {"single letter", "a", ""},
      {"single digit", "0", ""},
      {"hyphen inside", "web-1", ""},
      {"63 bytes", len63, ""},
      {"empty", "", R"(urlrules: invalid there name "": must be 1 to 63 characters)"},
      {"64 bytes", len64,
       "urlrules: invalid there name \"" + len64 + "\": must be 1 to 63 characters"},
      // Length comes first: a long name with bad characters reports its length.
      {"64 bytes of capitals", std::string(64, 'A'),
       "urlrules: invalid there name \"" + std::string(64, 'A') + "\": must be 1 to 63 characters"},
      {"leading hyphen", "-web",
       R"(urlrules: invalid there name "-web": must not start or end with '-')"},
      {"trailing hyphen", "web-",
       R"(urlrules: invalid there name "web-": must not start or end with '-')"},
      {"only a hyphen", "-", R"(urlrules: invalid there name "-": must not start or end with '-')"},
      {"hyphen and capital", "-Web",
       R"(urlrules: invalid there name "-Web": must not start or end with '-')"},
      {"capital", "Web",
       R"(urlrules: invalid there name "Web": only a-z, 0-9 and '-' are allowed)"},
      {"underscore", "web_1",
       R"(urlrules: invalid there name "web_1": only a-z, 0-9 and '-' are allowed)"},
      {"accented letter", "caf\xc3\xa9",
       "urlrules: invalid there name \"caf\xc3\xa9\": only a-z, 0-9 and '-' are allowed"},
      {"dot", "a.b", R"(urlrules: invalid there name "a.b": only a-z, 0-9 and '-' are allowed)"},
      {"quote and backslash quoted", "a\"\\b",
       R"(urlrules: invalid there name "a\"\\b": only a-z, 0-9 and '-' are allowed)"},
      {"control byte escaped", std::string("a\nb\x01", 4),
       R"(urlrules: invalid there name "a\nb\x01": only a-z, 0-9 and '-' are allowed)"},
      {"invalid utf-8 escaped", "a\xff",
       R"(urlrules: invalid there name "a\xff": only a-z, 0-9 and '-' are allowed)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = ValidThereName(c.there);
    // Success is an empty Error whose text is "", so accepted rows need no branch of their own.
    EXPECT_EQ(err.Text(), c.want);
    // The sentinel must be found through the %w wrapping, and must not match on success.
    EXPECT_EQ(Is(err, ErrInvalidThereName), !c.want.empty());
  }
}

}  // namespace
}  // namespace cobble::urlrules
