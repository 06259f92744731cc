// The cobble-ssh program's entry: see cmd.h.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "clients/cmd/cobble-ssh/cmd.h"
#include "clients/cmd/cobble-ssh/text.h"

namespace {

// Puts the null device on each of descriptors 0, 1 and 2 that the process was started without.
// Otherwise the first descriptors the program makes (the signal pipe, a socket) would take
// those numbers and be read and written as standard input and output: a closed standard input
// would have the stdin copy swallow the signal wake-ups, so the run would ignore SIGTERM.
// Runs before any other static initialiser of the program, so before any descriptor is made.
__attribute__((constructor(101))) void FillClosedStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    int null_fd = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null_fd < 0) _exit(1);  // nothing to report on: standard error may be the one missing
    if (null_fd != fd) {
      if (::dup2(null_fd, fd) < 0) _exit(1);
      ::close(null_fd);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  cobble::Error err = cobble::cobblessh::run(args);
  int status = 0;
  if (err) {
    // The text may carry a server's words: escaped and cut, it stays one harmless line.
    std::string line = "cobble-ssh: " + cobble::cobblessh::TerminalSafe(err.Text()) + "\n";
    fwrite(line.data(), 1, line.size(), stderr);
    status = 1;
  }
  fflush(stdout);
  fflush(stderr);
  // Copy tasks that nobody waits for may still be running; ending without static destructors
  // keeps them from touching torn-down state on the way out.
  _exit(status);
}
