/*
 * Runs a table of valid and invalid texts through the shared patterns, with each row's name traced
 * so that a failure shows which one broke.
 */
#include "contracts/lib/pluginbundle/patterns.h"

#include <gtest/gtest.h>

#include <string>

namespace cobble::pluginbundle {
namespace {

struct Case {
  const char* name;
  // Refers to an object that lives for the whole process; an RE2 cannot be copied into the row.
  const RE2& re;
  std::string text;
  bool match;
};

TEST(BundlePatternsTest, AcceptOnlyWholeValidTexts) {
  const BundlePatterns& p = Patterns();
  const std::string hex64(64, 'a');
  // Label rows sit on both sides of the length limits: 1 + 30 + 1 = 32 for the short label and 1 +
  // 61 + 1 = 63 for the DNS label.
  const Case cases[] = {
      {"version with pre-release and build", p.version, "1.2.0-rc.1+build.5", true},
      {"plain version", p.version, "0.10.3", true},
      {"version with v", p.version, "v1.2.0", false},
      {"version with leading zero", p.version, "01.2.0", false},
      {"version with numeric pre-release leading zero", p.version, "1.2.0-01", false},
      {"version with two parts", p.version, "1.2", false},
      {"version with trailing text", p.version, "1.2.0 ", false},
      {"digest", p.sha256, hex64, true},
      {"digest upper case", p.sha256, std::string(64, 'A'), false},
      {"digest short", p.sha256, std::string(63, 'a'), false},
      {"digest long", p.sha256, hex64 + "0", false},
      {"short label one character", p.short_label, "a", true},
      {"short label 32 characters", p.short_label, std::string(32, 'x'), true},
      {"short label 33 characters", p.short_label, std::string(33, 'x'), false},
      {"short label trailing dash", p.short_label, "abc-", false},
      {"dns label", p.dns_label, "my-plugin", true},
      {"dns label 63", p.dns_label, std::string(63, 'a'), true},
      {"dns label 64", p.dns_label, std::string(64, 'a'), false},
      {"dns label upper case", p.dns_label, "ABC", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // PartialMatch makes the anchors count: without them "v1.2.0" would match from its second
    // character.
    EXPECT_EQ(RE2::PartialMatch(c.text, c.re), c.match) << c.text;
  }
}

}  // namespace
}  // namespace cobble::pluginbundle
