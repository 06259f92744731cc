/*
 * Checks the lexical path helpers against a table of inputs, then runs ReadSmallFile against real
 * objects in a temporary directory. Each file case plants its object at one shared path, reads it
 * and clears it away, so a case that left something behind would spoil the next. The last step
 * reads a file of exactly the limit, next to the refused case one byte larger.
 */
#include "cli-sdk/here/platform/path.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "gtest/gtest.h"

namespace cobble::platform {
namespace {

TEST(PathTest, CleanAndJoin) {
  struct Case {
    const char* name;
    std::vector<std::string_view> elems;
    const char* want;
  };
  // For "relative climbs" the joined text is "../a/../../b": the second ".." cancels "a", the
  // third has nothing left to cancel and stays, which gives "../../b".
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

// Files another program planted where the app's files belong: each is refused at once, with
// one line naming the file, and nothing of it is read.
TEST(ReadSmallFileTest, RefusesAnythingButASmallRegularFile) {
  std::string root = (std::filesystem::temp_directory_path() / "readsmall-XXXXXX").string();
  // mkdtemp replaces the X's in place, so root holds the real name only after this line; cleanup
  // and path must be built from it later.
  ASSERT_NE(::mkdtemp(root.data()), nullptr);
  struct Cleanup {
    std::string dir;
    ~Cleanup() { std::filesystem::remove_all(dir); }
  } cleanup{root};
  const std::string path = root + "/account.json";

  struct Case {
    const char* name;
    std::function<bool()> plant;
    std::string want;  // "" means the read succeeds with "{}"
  };
  const Case cases[] = {
      {"regular file", [&] { return bool(std::ofstream(path) << "{}"); }, ""},
      {"link to a regular file",
       [&] {
         std::ofstream(root + "/real") << "{}";
         return ::symlink("real", path.c_str()) == 0;
       },
       ""},
      {"huge sparse file",
       [&] {
         // ftruncate sets the size to 4 GiB without writing data, so the case costs almost no disk
         // space.
         int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0600);
         bool ok = fd >= 0 && ::ftruncate(fd, off_t{4} << 30) == 0;
         if (fd >= 0) ::close(fd);
         return ok;
       },
       "read " + path + ": file too large"},
      {"one byte over the limit",
       [&] { return bool(std::ofstream(path) << std::string(kMaxSmallFile + 1, ' ')); },
       "read " + path + ": file too large"},
      {"link to an endless device", [&] { return ::symlink("/dev/zero", path.c_str()) == 0; },
       "read " + path + ": not a regular file"},
      {"FIFO with no writer", [&] { return ::mkfifo(path.c_str(), 0600) == 0; },
       "read " + path + ": not a regular file"},
      {"directory", [&] { return ::mkdir(path.c_str(), 0700) == 0; },
       "read " + path + ": is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.plant());
    Result<std::string> got = ReadSmallFile(path);
    if (c.want.empty()) {
      ASSERT_TRUE(got.ok()) << got.err().Text();
      EXPECT_EQ(*got, "{}");
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.err().Text(), c.want);
    }
    // remove_all deletes a symbolic link itself and not its target, so /dev/zero is left alone and
    // "real" needs its own removal. Removing a "real" that was not created is no error.
    std::filesystem::remove_all(path);
    std::filesystem::remove(root + "/real");
  }
  // The limit is inclusive: 1048576 bytes are read, 1048577 are refused above.
  std::ofstream(path) << std::string(kMaxSmallFile, ' ');
  Result<std::string> at_limit = ReadSmallFile(path);
  ASSERT_TRUE(at_limit.ok()) << at_limit.err().Text();
  EXPECT_EQ(at_limit->size(), kMaxSmallFile);
}

}  // namespace
}  // namespace cobble::platform
