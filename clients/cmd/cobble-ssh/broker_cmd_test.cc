/*
 * Runs the tunnel-broker subcommand inside the test process and checks its result, its log lines
 * and its effect on the process. Each run gets a context that has already ended, so runBroker
 * parses its flags, raises the open file limit and starts up, then returns without waiting out the
 * idle time. The broker's socket lies in a temporary directory made for each test.
 */
#include "clients/cmd/cobble-ssh/broker_cmd.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/conn.h"
#include "base/context.h"
#include "tests/support/temp_dir.h"

namespace cobble::cobblessh {
namespace {

class RunBrokerTest : public ::testing::Test {
 protected:
  // Runs the subcommand on an ended context: it sets up, serves nothing and stops at once.
  std::pair<Error, std::string> RunEnded(std::vector<std::string> args) {
    auto [ctx, cancel] = WithCancel(Context());
    cancel();
    // The broker's logger writes to descriptor 2, which the capture redirects. Each capture must
    // be collected before the next one starts.
    testing::internal::CaptureStderr();
    Error err = runBroker(ctx, args);
    return {err, testing::internal::GetCapturedStderr()};
  }

  testsupport::TempDir tmp_{"rbk.", "/tmp"};
  const std::string dir_ = tmp_.path();
  const std::string socket_ = dir_ + "/t.sock";
};

TEST_F(RunBrokerTest, IdleOfZeroOrLessMeansThirtySeconds) {
  struct Case {
    const char* name;
    std::vector<std::string> idle;
    std::string want;
  };
  const Case cases[] = {
      {"default", {}, " idle=30s"},
      {"zero", {"--idle", "0"}, " idle=30s"},
      {"negative", {"--idle", "-5s"}, " idle=30s"},
      {"given", {"--idle", "1h30m"}, " idle=1h30m0s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--socket", socket_};
    args.insert(args.end(), c.idle.begin(), c.idle.end());
    auto [err, out] = RunEnded(args);
    EXPECT_TRUE(err.ok()) << err.Text();
    // The newline in the expected text pins the idle time as the last field, so "30s" cannot match
    // the start of a longer value.
    EXPECT_NE(out.find(" level=INFO msg=\"tunnel broker serving\"" + c.want + "\n"),
              std::string::npos)
        << out;
  }
}

TEST_F(RunBrokerTest, AnotherBrokerOnTheSocketIsSuccessWithoutOutput) {
  // Held until the test ends, so the socket still has a listener when the broker tries it.
  Result<std::unique_ptr<Listener>> other = ListenUnix(socket_);
  ASSERT_TRUE(other.ok()) << other.err().Text();
  auto [err, out] = RunEnded({"--socket", socket_});
  EXPECT_TRUE(err.ok()) << err.Text();
  EXPECT_EQ(out, "");
}

TEST_F(RunBrokerTest, RaisesTheOpenFileLimitToTheHardLimit) {
  struct rlimit before;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  // The soft limit may not exceed the hard one, so lowering it to 64 needs a hard limit of at
  // least 64.
  if (before.rlim_max != RLIM_INFINITY && before.rlim_max < 64) {
    GTEST_SKIP() << "the hard limit leaves no room below it: " << before.rlim_max;
  }
  struct rlimit lowered = before;
  lowered.rlim_cur = 64;  // what a cautious shell might hand down
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  auto [err, out] = RunEnded({"--socket", socket_});
  // Read before the old limits are restored; they belong to the whole process, so later tests
  // would otherwise inherit the change.
  struct rlimit after;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  ::setrlimit(RLIMIT_NOFILE, &before);
  EXPECT_TRUE(err.ok()) << err.Text();
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
}

}  // namespace
}  // namespace cobble::cobblessh
