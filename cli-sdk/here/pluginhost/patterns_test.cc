/*
 * Checks the DNS label pattern at its length limits and at its edges.
 */
#include "cli-sdk/here/pluginhost/patterns.h"

#include <gtest/gtest.h>

#include <string>

namespace cobble::pluginhost {
namespace {

TEST(HostPatternsTest, DNSLabelMatchesWholeLabelsOnly) {
  struct Case {
    const char* name;
    std::string text;
    bool match;
  };
  const Case cases[] = {
      {"with dash", "my-plugin", true},
      {"63 characters", std::string(63, 'a'), true},
      {"leading dash", "-abc", false},
      {"trailing dash", "abc-", false},
      {"upper case", "ABC", false},
      {"64 characters", std::string(64, 'a'), false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // PartialMatch accepts a match anywhere in the text, so whole-label matching rests on the
    // pattern's ^ and $. The longest label is 1 + 61 + 1 = 63 characters.
    EXPECT_EQ(RE2::PartialMatch(c.text, Patterns().dns_label), c.match);
  }
}

}  // namespace
}  // namespace cobble::pluginhost
