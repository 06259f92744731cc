// Outside programs a test runs as peers (nginx, the devstack registry), and waiting for them
// without sleeping: a Child is waited on through a pidfd, a file it writes through inotify.
//
// A Child never outlives its test: the destructor kills and reaps it, and the kernel kills it
// when the test process dies first (PR_SET_PDEATHSIG), so a crashed or aborted test leaves no
// server behind.
//
// Thread-safety: a Child is used by one thread at a time, the one that started it (the parent
// death signal follows that thread).
#ifndef COBBLE_TESTS_INTEROP_CHILD_H_
#define COBBLE_TESTS_INTEROP_CHILD_H_

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace cobble::interop {

class Child {
 public:
  // Starts argv[0] (an absolute path) with argv, standard input from /dev/null and standard
  // output and error appended to `log_path`, every other descriptor closed, signals unblocked.
  // Fails with "start <program>: ..." when the log file, the pidfd or fork fails; a failed exec
  // shows as exit status 127 with the reason in the log.
  static Result<std::unique_ptr<Child>> Start(const std::vector<std::string>& argv,
                                              const std::string& log_path);
  ~Child();  // SIGKILL and reap, unless it has been reaped already
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Waits up to `limit` for the process to end, then sends SIGKILL. Returns the wait(2)
  // status; once reaped, every later call returns it again.
  int Wait(Duration limit);
  // Sends `sig`, then Wait(limit).
  int Stop(int sig, Duration limit);

  // Readable once the process has ended.
  int pidfd() const { return pidfd_; }
  pid_t pid() const { return pid_; }

 private:
  Child(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  int Reap();

  const pid_t pid_;
  const int pidfd_;
  bool reaped_ = false;
  int status_ = 0;
};

// Waits until dir/name exists. Fails with "<name> did not appear within <limit>" or, when
// `child` ends first, "process <pid> exited before writing <name>".
Error WaitForFile(const std::string& dir, const std::string& name, const Child& child,
                  Duration limit);

// The text of a wait(2) status: "exit status 1", "killed by signal 9".
std::string StatusText(int status);

}  // namespace cobble::interop

#endif  // COBBLE_TESTS_INTEROP_CHILD_H_
