// Runs the built cobble-ssh program as a child process and checks what a user sees: the lines
// on standard error, the exit status, and the files left behind.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace {

// The status stays -1 both when the program could not be started and when a signal ended it,
// including the kill after the time limit, so a test expecting 1 fails in each of these cases.
struct Outcome {
  int status = -1;  // exit status, or -1 when the child did not exit normally
  std::string err;  // standard error
};

// Runs the program with `args` and an environment of only `env` ("NAME=value"), standard
// input and output on the null device (output on `out_fd` when given), and collects its
// standard error.
Outcome RunProgram(const std::vector<std::string>& args, const std::vector<std::string>& env,
                   int out_fd = -1) {
  // Both ends close on exec, so the child keeps the write end only as its descriptor 2: the dup2
  // below makes a copy without the flag. A stray copy in the child could hold the pipe open after
  // its standard error is closed.
  int err_pipe[2];
  EXPECT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  std::vector<std::string> argv_s = {COBBLE_SSH_BINARY};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  // posix_spawn takes null-terminated arrays of mutable strings. The pointers lead into argv_s and
  // env_s, so neither vector may change between here and the spawn.
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = env;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawn(&pid, COBBLE_SSH_BINARY, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(err_pipe[1]);
  Outcome out;
  if (rc != 0) {
    ADD_FAILURE() << "spawn failed: " << rc;
    ::close(err_pipe[0]);
    return out;
  }
  // A run that does not end within a generous limit is killed and reported as such.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  char buf[4096];
  // Reading ends when no process holds the write end any more. This process closed its own copy
  // above; with --fdpass the forked worker inherits standard error too, so its output is collected
  // even if the first process exits earlier.
  for (;;) {
    // The time left is worked out afresh on each round, so the limit covers the whole run and a
    // child that keeps printing cannot extend it.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        limit - std::chrono::steady_clock::now());
    struct pollfd pfd = {err_pipe[0], POLLIN, 0};
    // The count is tested first because poll takes a negative timeout as "wait forever". A closed
    // pipe also wakes poll, and the read below then returns 0.
    if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) == 0) {
      ADD_FAILURE() << "the run did not end; killed";
      ::kill(pid, SIGKILL);
      break;
    }
    ssize_t n = ::read(err_pipe[0], buf, sizeof(buf));
    if (n <= 0) break;
    out.err.append(buf, n);
  }
  ::close(err_pipe[0]);
  // The child is reaped on every path that started it, including after the kill. A killed child
  // did not exit normally, so the status keeps its -1.
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) out.status = WEXITSTATUS(status);
  return out;
}

class BinaryTest : public ::testing::Test {
 protected:
  // Nothing is inherited from the tester's shell: a COBBLE_SERVER or COBBLE_DEBUG set there would
  // change the account choice or the output. COBBLE_STATE_DIR is used as it stands, ahead of any
  // directory derived from HOME.
  std::vector<std::string> Env(bool debug = false) const {
    std::vector<std::string> env = {"COBBLE_STATE_DIR=" + state_, "HOME=" + root_};
    if (debug) env.push_back("COBBLE_DEBUG=1");
    return env;
  }

  // The order of these members matters, as each is initialised from the one before. The state
  // directory is only named here, not created; tests that need it make it themselves.
  cobble::testsupport::TempDir tmp_{"cobblessh_bin.", "/tmp"};
  const std::string root_ = tmp_.path();
  const std::string state_ = root_ + "/state";
};

TEST_F(BinaryTest, FailuresPrintOneLineAndExitOne) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string want_err;
  };
  // Only the first case gets as far as looking for an account; the others stop at their arguments
  // or at the check of standard output. For "65536" the port parser reaches 6553 * 10 + 6 = 65536,
  // one above the highest port. The --fdpass case fails because RunProgram puts standard output on
  // the null device, and it does so before the program forks.
  const Case cases[] = {
      {"no accounts file",
       {"box"},
       "cobble-ssh: the CobbleWard app has no accounts yet (open " + state_ +
           "/desktop.json: no such file or directory)\n"},
      {"usage", {}, "cobble-ssh: usage: cobble-ssh <there> [port]\n"},
      {"bad port", {"box", "65536"}, "cobble-ssh: bad port \"65536\"\n"},
      {"broker without socket", {"tunnel-broker"}, "cobble-ssh: --socket is required\n"},
      {"fdpass without ssh's socket",
       {"--fdpass", "box"},
       "cobble-ssh: --fdpass needs ssh's ProxyUseFdpass yes: standard output is not a Unix "
       "socket\n"},
      {"known-hosts without a host",
       {"known-hosts"},
       "cobble-ssh: usage: cobble-ssh known-hosts [--server <base URL>] <host>\n"},
      {"known-hosts with a host no line may carry",
       {"known-hosts", "box evil.example"},
       "cobble-ssh: bad host \"box evil.example\"\n"},
      // Only the first argument selects the subcommand; here it is a there name and two more.
      {"known-hosts after a flag",
       {"--server", "https://a.example", "known-hosts", "box", "22"},
       "cobble-ssh: usage: cobble-ssh <there> [port]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out = RunProgram(c.args, Env());
    EXPECT_EQ(out.status, 1);
    EXPECT_EQ(out.err, c.want_err);
    // The key store's directory would be made inside the state directory, so this also holds the
    // program to choosing the account before it opens the key store.
    EXPECT_FALSE(std::filesystem::exists(state_)) << "a failed run must create nothing";
  }
}

// Whatever stands at "desktop.json" instead of the app's small file, the run ends at once with
// one line naming it.
TEST_F(BinaryTest, PlantedAccountListFailsFastWithOneLine) {
  const std::string path = state_ + "/desktop.json";
  struct Case {
    const char* name;
    // Returns whether the file could be set up, so a failed set-up stops the test instead of
    // showing up as a misleading "no such file" message.
    std::function<bool()> plant;
    std::string reason;
  };
  const Case cases[] = {
      {"huge sparse file",
       [&] {
         int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0600);
         // Extending an empty file this way gives it a size of 4 GiB without writing data. The
         // cast comes before the shift because 4 << 30 does not fit in a 32-bit int.
         bool ok = fd >= 0 && ::ftruncate(fd, off_t{4} << 30) == 0;
         if (fd >= 0) ::close(fd);
         return ok;
       },
       "file too large"},
      {"link to an endless device", [&] { return ::symlink("/dev/zero", path.c_str()) == 0; },
       "not a regular file"},
      {"FIFO", [&] { return ::mkfifo(path.c_str(), 0600) == 0; }, "not a regular file"},
      {"directory", [&] { return ::mkdir(path.c_str(), 0700) == 0; }, "is a directory"},
  };
  std::filesystem::create_directory(state_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.plant());
    Outcome out = RunProgram({"box"}, Env());
    EXPECT_EQ(out.status, 1);
    EXPECT_EQ(out.err, "cobble-ssh: the CobbleWard app has no accounts yet (read " + path +
                           ": " + c.reason + ")\n");
    // Symlink, mkfifo and mkdir all fail on an existing name, so each case must clear the path for
    // the next. For the link, only the link itself is removed, not the device it leads to.
    std::filesystem::remove_all(path);
  }
}

// A socket pair satisfies the check of standard output, so this run gets past the split into two
// processes and fails in the worker, at the missing account list. Comparing the whole text shows
// that the parent does not print the error a second time.
TEST_F(BinaryTest, FdpassRunReportsItsWorkersFailureOnceAndPassesNothing) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  Outcome out = RunProgram({"--fdpass", "box"}, Env(), pair[1]);
  ::close(pair[1]);
  // With this process's copy closed, only the run's own processes could still hold that end. A
  // copy kept here would leave the recv below waiting forever.
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.err, "cobble-ssh: the CobbleWard app has no accounts yet (open " + state_ +
                         "/desktop.json: no such file or directory)\n");
  // Both processes are gone and neither sent anything: ssh would read the end of the socket.
  char b;
  EXPECT_EQ(::recv(pair[0], &b, 1, 0), 0);
  ::close(pair[0]);
}

// A request for help is an error from the flag parser like any other: the parser prints the
// listing, then the error travels up and gives the last line and status 1.
TEST_F(BinaryTest, HelpPrintsTheUsageListingThenTheError) {
  Outcome out = RunProgram({"--help"}, Env());
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.err,
            "Usage of cobble-ssh:\n"
            "  -fdpass\n"
            "    \thand the connection to ssh itself (for ProxyUseFdpass yes)\n"
            "  -server string\n"
            "    \tthe control plane of the account to use (default: the app's active account)\n"
            "cobble-ssh: flag: help requested\n");
}

TEST_F(BinaryTest, DebugLoggingOnlyWhenAsked) {
  std::filesystem::create_directory(state_);
  // No account is marked active, so the first in the list is chosen. Nothing else is in the state
  // directory, so the account has no device and the run ends before it dials.
  std::ofstream(state_ + "/desktop.json") << R"({"accounts":[{"base_url":"https://a.example"}]})";
  const std::string last = "cobble-ssh: the CobbleWard app is not signed in to https://a.example\n";

  Outcome quiet = RunProgram({"box"}, Env());
  EXPECT_EQ(quiet.status, 1);
  EXPECT_EQ(quiet.err, last);

  Outcome debug = RunProgram({"box"}, Env(/*debug=*/true));
  EXPECT_EQ(debug.status, 1);
  // This has to stop the test on failure: with shorter output the subtraction below would wrap
  // around and substr would throw.
  ASSERT_GT(debug.err.size(), last.size());
  EXPECT_EQ(debug.err.substr(debug.err.size() - last.size()), last);
  EXPECT_NE(debug.err.find(" level=DEBUG msg="), std::string::npos) << debug.err;
  // The start line names the run and the program's version.
  size_t start = debug.err.find(" msg=\"proxy set up\"");
  ASSERT_NE(start, std::string::npos) << debug.err;
  // Cut down to the one line, since the later record about the unusable account also carries an
  // account field and could satisfy the search in its place.
  std::string start_line = debug.err.substr(start, debug.err.find('\n', start) - start);
  EXPECT_NE(start_line.find(" there=box"), std::string::npos) << start_line;
  EXPECT_NE(start_line.find(" port=22"), std::string::npos) << start_line;
  EXPECT_NE(start_line.find(" account=https://a.example"), std::string::npos) << start_line;
  EXPECT_NE(start_line.find(std::string(" version=") + COBBLE_SSH_VERSION), std::string::npos)
      << start_line;

  // Here an account was found, so the run went on to create the key directory before failing. The
  // mask drops the file type bits and leaves the permissions.
  struct stat st;
  ASSERT_EQ(::stat((state_ + "/keys").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
