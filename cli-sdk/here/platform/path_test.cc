#include "cli-sdk/here/platform/path.h"

#include "gtest/gtest.h"

namespace cobble::platform {
namespace {

TEST(PathTest, CleanAndJoin) {
  struct Case {
    const char* name;
    std::vector<std::string_view> elems;
    const char* want;
  };
  const Case cases[] = {
      {"plain", {"/home/u/.config", "CobbleWard"}, "/home/u/.config/CobbleWard"},
      {"trailing slash", {"/home/u/", ".config"}, "/home/u/.config"},
      {"repeated slashes", {"//a//b/", "/c"}, "/a/b/c"},
      {"dot and dotdot", {"/a/./b/..", "c"}, "/a/c"},
      {"dotdot at root", {"/..", "x"}, "/x"},
      {"relative climbs", {"../a", "../../b"}, "../../b"},
      {"relative", {"state", "desktop.json"}, "state/desktop.json"},
      {"empty elements skipped", {"", "a", "", "b"}, "a/b"},
      {"all empty", {"", ""}, ""},
      {"only dot", {"."}, "."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(JoinPath(c.elems), c.want);
  }
  EXPECT_EQ(CleanPath(""), ".");
  EXPECT_EQ(CleanPath("/"), "/");
}

}  // namespace
}  // namespace cobble::platform
