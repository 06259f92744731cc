// Test helpers for the tunnel broker: a short temporary directory for sockets, a fake tunnel
// whose streams are socket pairs served by an echo thread, and a log capture that can be waited
// on. Not part of the library.
#ifndef COBBLE_CLI_SDK_HERE_SESSION_BROKER_TESTING_H_
#define COBBLE_CLI_SDK_HERE_SESSION_BROKER_TESTING_H_

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/conn.h"
#include "base/log.h"
#include "cli-sdk/here/session/tunnel.h"
#include "tests/support/log_capture.h"
#include "tests/support/rfc7748_keys.h"
#include "tests/support/temp_dir.h"

namespace cobble::session::testing {

// A valid node private key text and its public key (RFC 7748 section 6.1, Alice).
inline constexpr char kNodeKey[] = "privkey:" COBBLE_RFC7748_ALICE_PRIVATE;
inline constexpr char kNodePublic[] = "nodekey:" COBBLE_RFC7748_ALICE_PUBLIC;
// Another valid key (Bob).
inline constexpr char kOtherNodeKey[] = "privkey:" COBBLE_RFC7748_BOB_PRIVATE;

// A fresh directory under /tmp (short, so socket paths fit), removed with its contents.
class TempDir : public testsupport::TempDir {
 public:
  TempDir() : testsupport::TempDir("brk.", "/tmp") {}
};

// The far ends of a FakeTunnel's streams, as a there would run them.
enum class ThereMode {
  kEcho,   // echoes every byte; after the client's end of stream, half-closes its own side
  kGreet,  // sends kGreeting and half-closes at once, then records what it reads until EOF
};
inline constexpr char kGreeting[] = "hello from the there\n";

// A Tunnel and PathProber whose DialTCPPort hands out one end of a socket pair; a thread serves
// the other end in `mode`. Every thread is joined by the destructor.
class FakeTunnel : public Tunnel, public PathProber {
 public:
  explicit FakeTunnel(ThereMode mode = ThereMode::kEcho) : mode_(mode) {}
  ~FakeTunnel() override;

  Error Close() override;
  Result<ConnPtr> DialTCPPort(const Context& ctx, uint16_t port) override;
  Result<PathProbe> ProbePath(const Context& ctx) override;

  // Makes DialTCPPort fail with this error (none: succeed).
  void FailDials(Error err);
  // Makes the next DialTCPPort fail with `err` at once, even while dials are blocked.
  void FailNextDial(Error err);
  // Makes DialTCPPort block until Unblock (or its context ends).
  void BlockDials();
  void Unblock();
  // Waits (up to a generous limit) until `n` dials have started; false on time-out.
  bool WaitForDials(int n);
  // Waits (up to a generous limit) until Close has run `n` times; false on time-out.
  bool WaitForCloses(int n);

  int dials() const { return dials_; }
  int closes() const { return closes_; }
  std::vector<uint16_t> ports() const;
  // What the kGreet there read, once its stream has ended; waits up to a generous limit.
  std::string Received();

  PathProbe probe{.Path = kPathDirect, .Latency = Duration(1234567)};
  Error probe_err;

 private:
  void Serve(int fd);

  const ThereMode mode_;
  std::atomic<int> dials_{0};
  std::atomic<int> closes_{0};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Error dial_err_;
  std::vector<Error> next_errs_;
  bool blocked_ = false;
  std::vector<uint16_t> ports_;
  std::vector<std::thread> threads_;
  std::string received_;
  int ended_ = 0;  // kGreet streams that have ended
};

// Collects log lines; safe from any thread.
using testsupport::LogCapture;

// A second local user for tests of what other users may do: nobody's ids.
inline constexpr unsigned kOtherUID = 65534;

// For a child forked from the test (without exec, so that it needs nothing from the file
// system, wherever the build lives): drops to kOtherUID as user and group, with no
// supplementary groups. Async-signal-safe. False when the system refuses.
bool BecomeOtherUser();

// For the same child: writes `n` bytes of `text` to `fd`, ignoring failure. Async-signal-safe.
void ChildSay(int fd, const char* text, size_t n);

// What a child of ForkAsOtherUser reports, alone, when the system refuses the switch of user.
inline constexpr char kSwitchRefused = 'S';

// Forks a child that becomes the other user (BecomeOtherUser), runs `body(report)` with the
// write end of a pipe and exits; when the switch is refused it reports kSwitchRefused instead
// of running `body`. The test has other threads, so `body` may make only async-signal-safe
// calls. Returns the child's pid and puts the pipe's read end in *report, for CollectChild;
// -1 when the pipe or the fork fails.
template <typename Body>
int ForkAsOtherUser(Body&& body, int* report) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (BecomeOtherUser()) {
      body(fds[1]);
    } else {
      ChildSay(fds[1], &kSwitchRefused, 1);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return -1;
  }
  *report = fds[0];
  return pid;
}

// Reads what the child `pid` writes to `fd` until it closes it, then reaps the child, killing
// it first when it has not finished within a generous limit. Closes `fd`.
std::string CollectChild(int pid, int fd);

// Reads from `conn` until end of stream; the error is returned as its text after "ERROR: ".
std::string ReadAll(Conn& conn);

}  // namespace cobble::session::testing

#endif  // COBBLE_CLI_SDK_HERE_SESSION_BROKER_TESTING_H_
