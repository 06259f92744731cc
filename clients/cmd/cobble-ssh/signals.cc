#include "clients/cmd/cobble-ssh/signals.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <tuple>

namespace cobble::cobblessh {
namespace {

// The handler may only make async-signal-safe calls, so it writes one byte to a pipe and a
// watcher thread does the cancelling. The pipe is made once and kept for the life of the
// process: closing it while a handler on another thread is about to write could send the byte
// into whatever file reused the descriptor.
constexpr char kSignalled = 1;
constexpr char kStop = 0;

int g_pipe[2] = {-1, -1};
std::atomic<bool> g_installed{false};

void EnsurePipe() {
  static const bool made = [] {
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) std::abort();
    return true;
  }();
  (void)made;
}

void OnSignal(int) {
  int saved = errno;
  char b = kSignalled;
  // A full pipe already holds a wake-up; losing this byte loses nothing.
  ssize_t n = ::write(g_pipe[1], &b, 1);
  (void)n;
  errno = saved;
}

void Drain() {
  char buf[64];
  while (::read(g_pipe[0], buf, sizeof(buf)) > 0) {
  }
}

}  // namespace

SignalCancel::SignalCancel(const Context& parent) {
  if (g_installed.exchange(true)) std::abort();  // one at a time, see the header
  EnsurePipe();
  Drain();  // bytes left by a signal that raced the previous teardown
  std::tie(ctx_, cancel_) = WithCancel(parent);
  watcher_ = std::thread([this] { Watch(); });
  struct sigaction sa = {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, &old_int_);
  ::sigaction(SIGTERM, &sa, &old_term_);
}

SignalCancel::~SignalCancel() {
  ::sigaction(SIGINT, &old_int_, nullptr);
  ::sigaction(SIGTERM, &old_term_, nullptr);
  char b = kStop;
  // The pipe is non-blocking; retry until the stop byte is in, even behind signal bytes.
  while (::write(g_pipe[1], &b, 1) != 1) {
    if (errno != EINTR && errno != EAGAIN) std::abort();
    Drain();
  }
  watcher_.join();
  cancel_();  // a run context never outlives its signal handling
  g_installed.store(false);
}

void SignalCancel::Watch() {
  for (;;) {
    struct pollfd pfd = {g_pipe[0], POLLIN, 0};
    if (::poll(&pfd, 1, -1) < 0 && errno != EINTR) std::abort();
    char buf[64];
    ssize_t n;
    while ((n = ::read(g_pipe[0], buf, sizeof(buf))) > 0) {
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] == kStop) return;
        cancel_();  // idempotent: later signals change nothing
      }
    }
  }
}

}  // namespace cobble::cobblessh
