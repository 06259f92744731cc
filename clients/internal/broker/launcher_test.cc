/*
 * Tests the launcher with real processes and sockets. Each fixture test has its own directory
 * under /tmp and a shell script that records a start and then becomes the real binary, so the
 * number of children started can be read back from a file. Tests call the function returned by
 * Start with the socket path and judge it by its error, the start count, the files left behind and
 * WaitForSocket. A launched broker is detached and would outlive its test, so TearDown stops it
 * before removing the directory.
 */
#include "clients/internal/broker/launcher.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "cli-sdk/here/session/broker.h"
#include "tests/support/temp_dir.h"

namespace cobble::broker {
namespace {

// A file that cannot be opened reads as empty, so Starts gives 0 when the script never ran.
std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int Count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Keeps the permission bits without the file type. A failed lstat gives 0, which matches none of
// the modes expected here.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A temporary directory whose "run/t.sock" is the socket; any broker started there is asked
// to stop when the test ends.
class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this must be a writable array. The short path also
    // leaves room for the socket name in the small sun_path field.
    char tmpl[] = "/tmp/lch.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    socket_ = root_ + "/run/t.sock";
    // Counts its starts, then becomes the real program.
    script_ = root_ + "/broker.sh";
    // The temporary stream is closed at the end of this statement, so the script is complete
    // before it is run. The exec keeps the process id, so the launcher's child is the broker
    // itself.
    std::ofstream(script_) << "#!/bin/sh\necho start >> " << root_ << "/starts\nexec "
                           << COBBLE_SSH_BINARY << " \"$@\"\n";
    ::chmod(script_.c_str(), 0755);
  }
  void TearDown() override {
    auto [ctx, cancel] = WithTimeout(Context(), 5 * kSecond);
    // The result is ignored because some tests leave no broker running.
    session::StopBroker(ctx, socket_).Ignore();
    cancel();
    testsupport::RemoveAll(root_);  // the stopping broker may be removing its socket meanwhile
  }
  int Starts() const { return Count(ReadText(root_ + "/starts"), "start"); }
  std::string Log() const { return ReadText(root_ + "/run/tunnel-broker.log"); }

  std::string root_, socket_, script_;
};

TEST_F(LauncherTest, ConcurrentLaunchersStartExactlyOneBroker) {
  Launcher start = Start(script_);
  constexpr int kLaunchers = 4;
  std::vector<Error> errs(kLaunchers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kLaunchers; ++i) {
    // Each thread writes its own element of a vector sized beforehand, so no lock is needed; `i`
    // is captured by value because the loop changes it.
    threads.emplace_back([&, i] { errs[i] = start(socket_); });
  }
  for (std::thread& t : threads) t.join();
  for (const Error& err : errs) EXPECT_TRUE(err.ok()) << err.Text();
  EXPECT_EQ(Starts(), 1);

  // Later launches find it with their one probe.
  EXPECT_TRUE(start(socket_).ok());
  EXPECT_EQ(Starts(), 1);
  EXPECT_TRUE(WaitForSocket(socket_, Duration::zero()));

  EXPECT_EQ(ModeOf(root_ + "/run"), 0700u);
  EXPECT_EQ(ModeOf(socket_ + ".lock"), 0600u);
  EXPECT_EQ(ModeOf(root_ + "/run/tunnel-broker.log"), 0600u);
  EXPECT_EQ(Count(Log(), "msg=\"tunnel broker serving\" idle=30s"), 1) << Log();
}

TEST_F(LauncherTest, SecondBrokerProgramOnTheSocketExitsAtOnceWithSuccess) {
  ASSERT_TRUE(Start(script_)(socket_).ok());
  const std::string err_file = root_ + "/second.err";
  const std::string cmd =
      std::string(COBBLE_SSH_BINARY) + " tunnel-broker --socket " + socket_ + " 2>" + err_file;
  // Runs the program without the launcher and its lock, so the second broker has to notice the
  // first by itself.
  int status = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ReadText(err_file), "");
  EXPECT_TRUE(WaitForSocket(socket_, Duration::zero())) << "the first broker still serves";
}

TEST_F(LauncherTest, StaleSocketFileDoesNotCountAsABroker) {
  std::filesystem::create_directories(root_ + "/run");
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, socket_.c_str());
  // Bound but never listening; closing the descriptor leaves the socket file in place with nothing
  // behind it, so a connect is refused.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  EXPECT_FALSE(WaitForSocket(socket_, Duration::zero()));

  EXPECT_TRUE(Start(script_)(socket_).ok());
  EXPECT_EQ(Starts(), 1);
  EXPECT_TRUE(WaitForSocket(socket_, Duration::zero()));
}

TEST_F(LauncherTest, UnwritableLogStillStarts) {
  // Opening a directory for writing fails whatever the user's rights, which forces the launcher's
  // fallback to the null device.
  std::filesystem::create_directories(root_ + "/run/tunnel-broker.log");  // a directory
  EXPECT_TRUE(Start(script_)(socket_).ok());
  EXPECT_EQ(Starts(), 1);
}

TEST_F(LauncherTest, Failures) {
  std::ofstream(root_ + "/file") << "x";
  struct Case {
    const char* name;
    std::string executable;
    std::string socket;
    Duration wait;
    std::string want;
  };
  const Case cases[] = {
      {"missing executable", root_ + "/gone", socket_, kStartWait,
       "start " + root_ + "/gone tunnel-broker: fork/exec " + root_ +
           "/gone: no such file or directory"},
      {"child never answers", "/bin/true", socket_, 100 * kMillisecond,
       "the tunnel broker did not start"},
      {"socket directory cannot be made", script_, root_ + "/file/t.sock", kStartWait,
       "mkdir " + root_ + "/file: not a directory"},
  };
  // In the second case the 100 ms wait is raised to 1 second, the minimum in WaitForSocket, before
  // the launcher gives up on a child that exits without serving.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Start(c.executable, c.wait)(c.socket).Text(), c.want);
  }
  // Only the last case names the counting script, and it fails at making the directory, before
  // anything is spawned.
  EXPECT_EQ(Starts(), 0);
}

TEST(WaitForSocketTest, NothingListening) {
  EXPECT_FALSE(WaitForSocket("/nonexistent/t.sock", Duration::zero()));
}

}  // namespace
}  // namespace cobble::broker
