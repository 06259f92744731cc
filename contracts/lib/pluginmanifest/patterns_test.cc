/*
 * Pins down which texts the manifest patterns accept and what their groups capture. The first test
 * runs a table of texts through the search call; the second follows the groups, including the two
 * steps that lead from a path to an input's name.
 */
#include "contracts/lib/pluginmanifest/patterns.h"

#include <gtest/gtest.h>

#include <string>

namespace cobble::pluginmanifest {
namespace {

TEST(ManifestPatternsTest, MatchWholeValidTextsOnly) {
  struct Case {
    const char* name;
    const RE2& re;
    std::string text;
    bool match;
  };
  const ManifestPatterns& p = Patterns();
  // The lengths sit on the limit: a label is one character, up to 61 more and a last one, so 63
  // letters match and 64 do not. "abc\n" fails because $ in RE2 matches only at the very end of
  // the text, not before a final newline. Only any_reference is unanchored, so it alone may match
  // inside a longer text.
  const Case cases[] = {
      {"label with dash", p.dns_label, "my-plugin", true},
      {"label of 63", p.dns_label, std::string(63, 'a'), true},
      {"label of one digit", p.dns_label, "7", true},
      {"label leading dash", p.dns_label, "-abc", false},
      {"label trailing dash", p.dns_label, "abc-", false},
      {"label upper case", p.dns_label, "ABC", false},
      {"label of 64", p.dns_label, std::string(64, 'a'), false},
      {"label with newline", p.dns_label, "abc\n", false},
      {"quantity Mi", p.quantity, "512Mi", true},
      {"quantity G", p.quantity, "1G", true},
      {"quantity bytes", p.quantity, "1024", true},
      {"quantity zero", p.quantity, "0Mi", false},
      {"quantity fraction", p.quantity, "1.5Gi", false},
      {"quantity lower-case suffix", p.quantity, "512mi", false},
      {"whole reference", p.whole_input_reference, "${inputs.web_port}", true},
      {"whole reference with text", p.whole_input_reference, "port ${inputs.web_port}", false},
      {"whole reference bad name", p.whole_input_reference, "${inputs.Web}", false},
      {"inside of reference", p.input_reference, "inputs.web_port", true},
      {"inside of other reference", p.input_reference, "secrets.key", false},
      {"any reference inside text", p.any_reference, "/base/${anything here}/x", true},
      {"no reference", p.any_reference, "/base/$x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RE2::PartialMatch(c.text, c.re), c.match) << c.text;
  }
}

TEST(ManifestPatternsTest, CaptureTheirParts) {
  const ManifestPatterns& p = Patterns();
  std::string number, suffix;
  ASSERT_TRUE(RE2::FullMatch("512Mi", p.quantity, &number, &suffix));
  EXPECT_EQ(number, "512");
  EXPECT_EQ(suffix, "Mi");
  // number and suffix are reused, so this also shows that an unmatched suffix group overwrites the
  // earlier "Mi" with an empty string.
  ASSERT_TRUE(RE2::FullMatch("1000", p.quantity, &number, &suffix));
  EXPECT_EQ(number, "1000");
  EXPECT_EQ(suffix, "");

  std::string inside, name;
  ASSERT_TRUE(RE2::PartialMatch("/app/${inputs.base}/x", p.any_reference, &inside));
  EXPECT_EQ(inside, "inputs.base");
  // any_reference accepts anything between the braces, so its group needs this second match before
  // it counts as an input.
  ASSERT_TRUE(RE2::FullMatch(inside, p.input_reference, &name));
  EXPECT_EQ(name, "base");
  ASSERT_TRUE(RE2::FullMatch("${inputs.web_port}", p.whole_input_reference, &name));
  EXPECT_EQ(name, "web_port");
}

}  // namespace
}  // namespace cobble::pluginmanifest
