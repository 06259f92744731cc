// The Debian package as a user gets it: scripts/package.sh builds it, it is unpacked into a
// scratch root as dpkg would install it, and the installed program, not the build's, carries a
// real ssh (or, without OpenSSH's server, an echo run) to a devstack there.
#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/e2e_util.h"

namespace cobble::e2e {
namespace {

// Runs a tool with `args`; its exit status, with its standard output in *out.
int RunTool(const std::vector<std::string>& argv, std::string* out,
            Clock::duration limit = std::chrono::seconds(90)) {
  Child tool;
  if (!tool.Start(argv, EnvWith({}), /*search_path=*/true)) return -2;
  tool.Feed("");
  int status = tool.Wait(limit);
  *out = tool.out();
  if (status != 0) *out += tool.err();
  return status;
}

bool HaveTool(const char* name) {
  std::string out;
  return RunTool({"sh", "-c", std::string("command -v ") + name}, &out) == 0;
}

// The package is built and unpacked once for the suite, into a temporary directory of its own
// that the suite removes; each test has the devstack of DevstackTest.
class PackageE2ETest : public DevstackTest {
 protected:
  static void SetUpTestSuite() {
    for (const char* tool : {"dpkg-deb", "dpkg-shlibdeps", "cpack", "readelf", "gzip"}) {
      if (!HaveTool(tool)) {
        skip_ = std::string(tool) + " is not installed (scripts/setup.sh installs it)";
        return;
      }
    }
    pkg_dir_ = ::testing::TempDir() + "cobble-package-XXXXXX";
    if (::mkdtemp(pkg_dir_.data()) == nullptr) {
      failure_ = "mkdtemp failed";
      pkg_dir_.clear();
      return;
    }
    // The package build has a build directory of its own; its compiles come from ccache.
    std::string out;
    if (RunTool({"bash", std::string(COBBLE_SOURCE_DIR) + "/scripts/package.sh", "--out",
                 pkg_dir_ + "/out"},
                &out, std::chrono::seconds(540)) != 0) {
      failure_ = "scripts/package.sh failed: " + out;
      return;
    }
    for (const auto& e : std::filesystem::directory_iterator(pkg_dir_ + "/out")) {
      debs_.push_back(e.path());
    }
    if (debs_.size() != 1) {
      failure_ = "expected one package, got " + std::to_string(debs_.size()) + ": " + out;
      return;
    }
    deb_ = debs_[0].string();
    root_ = pkg_dir_ + "/root";
    if (RunTool({"dpkg-deb", "-x", deb_, root_}, &out) != 0) failure_ = "dpkg-deb -x: " + out;
  }

  static void TearDownTestSuite() {
    std::error_code ec;
    if (!pkg_dir_.empty()) std::filesystem::remove_all(pkg_dir_, ec);
    pkg_dir_.clear();
    debs_.clear();
    skip_.clear();
    failure_.clear();
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_EQ(failure_, "");
    DevstackTest::SetUp();
  }

  static std::string Field(const std::string& name) {
    std::string out;
    EXPECT_EQ(RunTool({"dpkg-deb", "-f", deb_, name}, &out), 0) << out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  static inline std::string skip_, failure_, pkg_dir_, deb_, root_;
  static inline std::vector<std::filesystem::path> debs_;
};

TEST_F(PackageE2ETest, PackageHoldsTheProgramAndItsManualPage) {
  std::string arch;
  ASSERT_EQ(RunTool({"dpkg", "--print-architecture"}, &arch), 0) << arch;
  arch.pop_back();
  EXPECT_EQ(debs_[0].filename().string(),
            std::string("cobble-ssh_") + COBBLE_SSH_VERSION + "_" + arch + ".deb");
  EXPECT_EQ(Field("Package"), "cobble-ssh");
  EXPECT_EQ(Field("Version"), COBBLE_SSH_VERSION);
  // Computed from the program's shared libraries, plus libcurl, which it opens at run time.
  std::string depends = Field("Depends");
  for (const char* dep : {"libc6 ", "libssl3 ", "libcurl4 "}) {
    EXPECT_NE(depends.find(dep), std::string::npos) << dep << " missing from: " << depends;
  }

  // The program and its manual page, nothing else: no devstack programs, no tests.
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root_)) {
    if (!e.is_directory()) files.push_back(e.path().string().substr(root_.size()));
  }
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"/usr/bin/cobble-ssh",
                                             "/usr/share/man/man1/cobble-ssh.1.gz"}));

  std::string page;
  ASSERT_EQ(RunTool({"gzip", "-dc", root_ + "/usr/share/man/man1/cobble-ssh.1.gz"}, &page), 0);
  EXPECT_EQ(page.rfind(std::string(".TH COBBLE-SSH 1 \"\" \"cobble-ssh ") + COBBLE_SSH_VERSION +
                           "\"",
                       0),
            0u)
      << page.substr(0, 200);
  for (const char* section : {".SH SYNOPSIS", ".SH ENVIRONMENT", ".SH FILES", ".SH EXIT STATUS"}) {
    EXPECT_NE(page.find(section), std::string::npos) << section;
  }

  std::string sections;
  ASSERT_EQ(RunTool({"readelf", "-SW", root_ + "/usr/bin/cobble-ssh"}, &sections), 0);
  EXPECT_EQ(sections.find(".debug_info"), std::string::npos) << "the program is stripped";
}

TEST_F(PackageE2ETest, InstalledProgramCarriesSSH) {
  cobble_ssh_ = root_ + "/usr/bin/cobble-ssh";
  std::string ssh_dir = dir_ + "/ssh";
  uint16_t port = 0;
  std::string why = StartLoopbackSSHD(ssh_dir, &port);
  StartThere({"22=127.0.0.1:" + std::to_string(port)}, "ssh,tcp:7");

  // The installed program reports its version at start.
  Child echo;
  ASSERT_TRUE(StartProxy("box", "7", echo, /*debug=*/true));
  echo.Feed("through the installed program\n");
  ASSERT_EQ(echo.Wait(), 0) << echo.err();
  EXPECT_EQ(echo.out(), "through the installed program\n");
  EXPECT_NE(echo.err().find(std::string(" version=") + COBBLE_SSH_VERSION), std::string::npos)
      << echo.err();

  if (!why.empty()) GTEST_SKIP() << why;
  Child ssh;
  ASSERT_TRUE(ssh.Start(SSHCommand(ssh_dir, "box", "echo installed", cobble_ssh_ + " %h %p"),
                        EnvWith(ProxyEnv())));
  ssh.Feed("");
  EXPECT_EQ(ssh.Wait(), 0) << ssh.err();
  EXPECT_EQ(ssh.out(), "installed\n") << ssh.err();
}

}  // namespace
}  // namespace cobble::e2e
