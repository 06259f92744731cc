#include "clients/cmd/cobble-ssh/fdpass.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "base/format.h"

namespace cobble::cobblessh {
namespace {

// The child the parent passes signals on to; set before the handlers are installed.
volatile pid_t g_child = 0;

void ForwardSignal(int sig) {
  int saved = errno;
  if (g_child > 0) ::kill(g_child, sig);
  errno = saved;
}

// The parent's whole life: wait for the release byte, or for the child's end.
[[noreturn]] void ParentWaits(pid_t child, int release_read) {
  g_child = child;
  struct sigaction sa = {};
  sa.sa_handler = ForwardSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
  char b;
  ssize_t n;
  do {
    n = ::read(release_read, &b, 1);
  } while (n < 0 && errno == EINTR);
  if (n == 1) _exit(0);
  // The child ended (or closed the pipe) without passing anything: its status is the run's.
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) _exit(1);
  }
  _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

void CloseQuietly(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace

Error CheckFdpassOutput(int fd) {
  struct sockaddr_storage addr = {};
  socklen_t len = sizeof(addr);
  if (::getsockname(fd, reinterpret_cast<struct sockaddr*>(&addr), &len) == 0 &&
      addr.ss_family == AF_UNIX) {
    return Error();
  }
  return Error::New(
      "--fdpass needs ssh's ProxyUseFdpass yes: standard output is not a Unix socket");
}

Result<int> SplitForFdpass() {
  int release[2];
  // Close-on-exec, so that a tunnel broker the child starts holds no end: the parent must see
  // the pipe's end when the child goes.
  if (::pipe2(release, O_CLOEXEC) != 0) return Errorf("fdpass: pipe: %w", SysError::From(errno));
  pid_t pid = ::fork();
  if (pid < 0) {
    Error err = Errorf("fdpass: fork: %w", SysError::From(errno));
    CloseQuietly(release[0]);
    CloseQuietly(release[1]);
    return err;
  }
  if (pid > 0) {
    ::close(release[1]);
    ParentWaits(pid, release[0]);
  }
  ::close(release[0]);
  return release[1];
}

void ReleaseParent(int release_fd) {
  char b = 1;
  while (::write(release_fd, &b, 1) < 0 && errno == EINTR) {
  }
  ::close(release_fd);
}

Error SendFd(int sock, int fd) {
  char data = 0;
  struct iovec iov = {&data, 1};
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  std::memset(control, 0, sizeof(control));
  struct msghdr msg = {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  struct cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
  cmsg->cmsg_level = SOL_SOCKET;
  cmsg->cmsg_type = SCM_RIGHTS;
  cmsg->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(cmsg), &fd, sizeof(int));
  for (;;) {
    ssize_t n = ::sendmsg(sock, &msg, MSG_NOSIGNAL);
    if (n == 1) return Error();
    if (n < 0 && errno == EINTR) continue;
    // ssh's end is a blocking socket pair, but a caller may have made it non-blocking.
    if (n < 0 && errno == EAGAIN) {
      struct pollfd p = {sock, POLLOUT, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    return Errorf("fdpass: sendmsg: %w", SysError::From(n < 0 ? errno : EIO));
  }
}

Result<ConnPtr> PassConnection(const ConnPtr& conn, int sock) {
  int fd = conn->Fd();
  if (fd >= 0) {
    // The open file is shared with ssh from here on; ssh expects a socket as connect(2) left it.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    RETURN_IF_ERROR(SendFd(sock, fd));
    conn->Close().Ignore();
    return ConnPtr();
  }
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return Errorf("fdpass: socketpair: %w", SysError::From(errno));
  }
  Error err = SendFd(sock, pair[0]);
  ::close(pair[0]);
  if (err) {
    ::close(pair[1]);
    return err;
  }
  return NewFdConn(pair[1], /*own=*/true);
}

void DetachFromSsh(bool keep_stderr) {
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    if (!keep_stderr) ::dup2(null, STDERR_FILENO);
    if (null > STDERR_FILENO) ::close(null);
  }
  ::setsid();
}

}  // namespace cobble::cobblessh
