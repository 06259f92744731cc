/*
 * Runs a child process with its output in a log file, waits for it within a time limit and
 * collects its wait status once. Start pairs the pid with a pidfd, which becomes readable when the
 * process exits, so Wait and WaitForFile can poll for the exit against a deadline. The one waitpid
 * on a started Child is in Reap, and its methods signal the pid only while reaped_ is false,
 * because after reaping the number may belong to another process.
 */
#include "tests/interop/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/format.h"

namespace cobble::interop {
namespace {

int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// Milliseconds left until `deadline` for poll(2), never negative.
int MillisUntil(MonoTime deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // A negative timeout would make poll block forever; 0 still reports what is ready.
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// In the child between fork and exec: only async-signal-safe calls.
[[noreturn]] void ExecChild(pid_t parent, int log_fd, char* const* argv) {
  // Dies with the test process, even if it is killed before it can clean up.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // A parent that died before the prctl sends no death signal, but the child then has a different
  // parent.
  if (getppid() != parent) _exit(127);
  int null_fd = open("/dev/null", O_RDONLY);
  if (null_fd < 0 || dup2(null_fd, 0) < 0 || dup2(log_fd, 1) < 0 || dup2(log_fd, 2) < 0) _exit(127);
  // Runs after the dup2 calls, since it also closes log_fd and null_fd.
  syscall(SYS_close_range, 3, ~0U, 0);
  // The signal mask and an ignored SIGPIPE would survive exec.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  signal(SIGPIPE, SIG_DFL);
  // Returns only on failure; descriptor 2 is the log by now, so the message lands there.
  execv(argv[0], argv);
  static const char kMsg[] = "exec failed\n";
  ssize_t ignored = write(2, kMsg, sizeof kMsg - 1);
  (void)ignored;
  _exit(127);
}

}  // namespace

Result<std::unique_ptr<Child>> Child::Start(const std::vector<std::string>& argv,
                                            const std::string& log_path) {
  // Everything the child needs is made before fork: the test process may have other threads.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log_fd < 0) return Errorf("start %s: open %s: %w", argv[0], log_path, SysError::From(errno));
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) ExecChild(parent, log_fd, args.data());
  // Saved first because close may overwrite errno.
  int fork_errno = errno;
  close(log_fd);
  if (pid < 0) return Errorf("start %s: fork: %w", argv[0], SysError::From(fork_errno));
  // The child cannot be reaped before we wait for it, so its pid cannot be reused here.
  int pidfd = PidfdOpen(pid);
  if (pidfd < 0) {
    int e = errno;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return Errorf("start %s: pidfd_open: %w", argv[0], SysError::From(e));
  }
  return std::unique_ptr<Child>(new Child(pid, pidfd));
}

Child::~Child() {
  if (!reaped_) kill(pid_, SIGKILL);
  Reap();
  close(pidfd_);
}

int Child::Reap() {
  if (!reaped_) {
    while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  return status_;
}

// The child has `limit` to act on `sig`; after that Wait kills it.
int Child::Stop(int sig, Duration limit) {
  if (!reaped_) kill(pid_, sig);
  return Wait(limit);
}

int Child::Wait(Duration limit) {
  if (reaped_) return status_;
  MonoTime deadline = std::chrono::steady_clock::now() + limit;
  pollfd p{.fd = pidfd_, .events = POLLIN, .revents = 0};
  int n;
  do {
    n = poll(&p, 1, MillisUntil(deadline));
  } while (n < 0 && errno == EINTR);
  // Zero is a timeout and negative a failed poll; the kill keeps Reap's waitpid from blocking on a
  // child that runs on.
  if (n <= 0) kill(pid_, SIGKILL);
  return Reap();
}

Error WaitForFile(const std::string& dir, const std::string& name, const Child& child,
                  Duration limit) {
  int in = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (in < 0) return Errorf("wait for %s: inotify: %w", name, SysError::From(errno));
  // Watch first, then look: a file made in between is seen either way.
  if (inotify_add_watch(in, dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
    int e = errno;
    close(in);
    return Errorf("wait for %s: watch %s: %w", name, dir, SysError::From(e));
  }
  const std::string path = dir + "/" + name;
  MonoTime deadline = std::chrono::steady_clock::now() + limit;
  Error result;
  while (!Exists(path)) {
    pollfd fds[2] = {{.fd = in, .events = POLLIN, .revents = 0},
                     {.fd = child.pidfd(), .events = POLLIN, .revents = 0}};
    int n = poll(fds, 2, MillisUntil(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      result = Errorf("%s did not appear within %v", name, limit);
      break;
    }
    // Looks again because the child may have written the file and exited since the loop's test.
    if (fds[1].revents != 0 && !Exists(path)) {
      result = Errorf("process %d exited before writing %s", static_cast<int>(child.pid()), name);
      break;
    }
    char events[4096];
    // Drains the non-blocking descriptor; leftover events would make the next poll return at once.
    while (read(in, events, sizeof events) > 0) {
    }
  }
  close(in);
  return result;
}

// Takes the raw status from Wait or Stop: on Linux 768 gives "exit status 3" and 9 gives "killed
// by signal 9".
std::string StatusText(int status) {
  if (WIFEXITED(status)) return Sprintf("exit status %d", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return Sprintf("killed by signal %d", WTERMSIG(status));
  return Sprintf("wait status %d", status);
}

}  // namespace cobble::interop
