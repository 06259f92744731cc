/*
 * Checks temporary directories and recursive removal against the real file system, and log capture
 * with a second thread. Each directory test works inside its own TempDir, so destructors do the
 * cleanup. ScopedTmpdir changes the environment of the whole process, so its users count on no
 * other thread reading or setting it meanwhile.
 */
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "tests/support/log_capture.h"

namespace cobble::testsupport {
namespace {

namespace fs = std::filesystem;

// Sets TMPDIR for the life of the object.
class ScopedTmpdir {
 public:
  explicit ScopedTmpdir(const std::string& value) {
    // Copied because setenv may invalidate the pointer getenv returned. An empty optional means
    // the variable was unset, which the destructor restores differently from an empty value.
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", value.c_str(), 1);
  }
  ~ScopedTmpdir() { old_ ? ::setenv("TMPDIR", old_->c_str(), 1) : ::unsetenv("TMPDIR"); }

 private:
  std::optional<std::string> old_;
};

TEST(TempDirTest, IsPrivateAndGoesAwayWithEverythingInIt) {
  TempDir outside;
  const std::string kept = outside.Join("kept");
  std::ofstream(kept) << "x";
  std::string path;
  {
    TempDir dir("temp-dir-test-", outside.path());
    path = dir.path();
    EXPECT_EQ(fs::path(path).parent_path(), fs::path(outside.path()));
    // rfind from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(fs::path(path).filename().string().rfind("temp-dir-test-", 0), 0u);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    fs::create_directories(dir.Join("a/b"));
    std::ofstream(dir.Join("a/b/file")) << "data";
    fs::create_symlink(kept, dir.Join("link"));
    // Points at the parent of `dir`: following it during removal would delete `kept` as well.
    fs::create_directory_symlink(outside.path(), dir.Join("dirlink"));
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  // Links are removed, never followed.
  EXPECT_TRUE(fs::exists(kept));
}

TEST(TempDirTest, DefaultsToTmpdirThenTmp) {
  TempDir base;
  {
    ScopedTmpdir env(base.path());
    TempDir dir;
    EXPECT_EQ(fs::path(dir.path()).parent_path(), fs::path(base.path()));
  }
  {
    // Set but empty, which must fall back to /tmp just as unset does.
    ScopedTmpdir env("");
    TempDir dir;
    EXPECT_EQ(fs::path(dir.path()).parent_path(), fs::path("/tmp"));
  }
}

TEST(RemoveAllTest, IsQuietAboutWhatIsAlreadyGone) {
  TempDir dir;
  EXPECT_TRUE(RemoveAll(dir.Join("never-made")));
  std::ofstream(dir.Join("file")) << "x";
  EXPECT_TRUE(RemoveAll(dir.Join("file")));
  EXPECT_FALSE(fs::exists(dir.Join("file")));
}

TEST(LogCaptureTest, KeepsLinesFromAnyThreadAndWaitsForOne) {
  LogCapture logs;
  log::Logger logger = logs.Logger();
  std::thread writer([&] {
    logger.Debug("first", {{"k", "v"}});
    logger.Info("second", {});
  });
  EXPECT_TRUE(logs.WaitFor("second"));
  writer.join();
  EXPECT_EQ(logs.Lines().size(), 2u);
  EXPECT_EQ(logs.Count("first"), 1);
  EXPECT_EQ(logs.With({"first", "k=v"}).size(), 1u);
  // Each word occurs in some line, but no single line holds both.
  EXPECT_EQ(logs.With({"first", "second"}).size(), 0u);
  EXPECT_EQ(logs.All(), logs.Lines()[0] + logs.Lines()[1]);
}

}  // namespace
}  // namespace cobble::testsupport
