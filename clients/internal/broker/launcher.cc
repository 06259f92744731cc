#include "clients/internal/broker/launcher.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

#include "base/conn.h"
#include "base/context.h"
#include "base/format.h"
#include "cli-sdk/here/platform/path.h"

namespace cobble::broker {

namespace {

constexpr Duration kProbeLimit = 1 * kSecond;
constexpr Duration kProbeTick = 20 * kMillisecond;
constexpr char kSubcommand[] = "tunnel-broker";
constexpr char kLogName[] = "tunnel-broker.log";

// Closes the descriptor on every way out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

Error LockExclusive(int fd) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return SysError::From(errno);
  }
  return Error();
}

// Starts `executable tunnel-broker --socket S` detached from this process's session, with the
// standard streams described in the header, and returns its process id.
Result<pid_t> SpawnBroker(const std::string& executable, const std::string& socket_path,
                          const std::string& dir) {
  Fd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (null_fd.get() < 0) return PathError::From("open", "/dev/null", errno);
  const std::string log_path = platform::JoinPath({dir, kLogName});
  Fd log_fd(::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  const int stderr_src = log_fd.get() >= 0 ? log_fd.get() : null_fd.get();

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_adddup2(&actions, null_fd.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, null_fd.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, stderr_src, 2);
  // Nothing of this process leaks into the broker but its three standard streams.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  // A session of its own: an interrupt typed at the caller's terminal must not reach it. It
  // starts with no signal blocked, whatever this thread blocks.
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> args = {executable, kSubcommand, "--socket", socket_path};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, executable.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return PathError::From("fork/exec", executable, rc);
  return pid;
}

// Waits for the child in the background so that it does not linger as a zombie.
void Reap(pid_t pid) {
  try {
    std::thread([pid] {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the child stays a zombie until this process exits.
  }
}

// The part of the launch that runs with the lock held.
Error StartLocked(const std::string& executable, const std::string& socket_path,
                  const std::string& dir, Duration start_wait) {
  if (WaitForSocket(socket_path, Duration::zero())) return Error();  // one answers already
  Result<pid_t> pid = SpawnBroker(executable, socket_path, dir);
  if (!pid.ok()) return Errorf("start %s %s: %w", executable, kSubcommand, pid.err());
  Reap(*pid);
  if (!WaitForSocket(socket_path, start_wait)) {
    return Error::New("the tunnel broker did not start");
  }
  return Error();
}

}  // namespace

Launcher Start(const std::string& executable, Duration start_wait) {
  return [executable, start_wait](const std::string& socket_path) -> Error {
    std::string dir = std::filesystem::path(socket_path).parent_path().string();
    if (dir.empty()) dir = ".";
    RETURN_IF_ERROR(platform::MkdirAll(dir, 0700));
    const std::string lock_path = socket_path + ".lock";
    Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (lock.get() < 0) return PathError::From("open", lock_path, errno);
    if (Error err = LockExclusive(lock.get())) return Errorf("lock %s: %w", lock_path, err);
    Error err = StartLocked(executable, socket_path, dir, start_wait);
    ::flock(lock.get(), LOCK_UN);  // released before the file is closed
    return err;
  };
}

bool WaitForSocket(const std::string& socket_path, Duration wait) {
  const MonoTime limit = MonoTime::clock::now() + std::max(wait, kProbeLimit);
  MonoTime next = MonoTime::clock::now();
  for (;;) {
    const MonoTime attempt_end = std::min(limit, MonoTime::clock::now() + kProbeLimit);
    auto [ctx, cancel] = WithDeadline(Context(), attempt_end);
    Result<ConnPtr> conn = DialUnix(ctx, socket_path);
    cancel();
    if (conn.ok()) {
      (*conn)->Close().Ignore();
      return true;
    }
    if (wait <= Duration::zero()) return false;
    next += kProbeTick;
    const MonoTime now = MonoTime::clock::now();
    if (next < now) next = now;  // a tick missed while connecting is not made up
    if (next >= limit) return false;
    std::this_thread::sleep_until(next);
  }
}

}  // namespace cobble::broker
