// Context: cancellation and deadlines for every blocking call.
//
// A Context is a shared handle; copies see the same state. It ends when it is cancelled, when
// its deadline passes, or when its parent ends; Err() then says why, and stays the same from
// then on. Waiting is possible three ways: Wait/WaitUntil (condition variable), DoneFd() (a file
// descriptor that becomes readable once the context has ended, for poll(2) beside socket I/O)
// and OnDone (a callback, run once, on the thread that ended the context, or at once when it
// has already ended). Those three report the end only once every descendant has ended too.
//
// Thread-safety: every operation may be called from any thread.
#ifndef COBBLE_BASE_CONTEXT_H_
#define COBBLE_BASE_CONTEXT_H_

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"
#include "base/time.h"

namespace cobble {

inline const Error ErrCanceled = Error::New("context canceled");
inline const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

namespace ctx_internal {
class State;
}

// Removes an OnDone callback when destroyed or Stop()ped, unless it already ran.
class DoneRegistration {
 public:
  DoneRegistration() = default;
  DoneRegistration(std::shared_ptr<ctx_internal::State> state, uint64_t id)
      : state_(std::move(state)), id_(id) {}
  DoneRegistration(DoneRegistration&& other) noexcept;
  DoneRegistration& operator=(DoneRegistration&& other) noexcept;
  DoneRegistration(const DoneRegistration&) = delete;
  DoneRegistration& operator=(const DoneRegistration&) = delete;
  ~DoneRegistration() { Stop(); }
  // Returns true when the callback was removed before it ran (always, for a context that
  // never ends). After Stop returns, the callback is not running and will not run: Stop waits
  // for it when it is running on another thread, so do not call Stop while holding a lock the
  // callback takes. Called from inside the callback itself, Stop returns false at once.
  bool Stop();

 private:
  std::shared_ptr<ctx_internal::State> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  Context();  // the background context: never ends, no deadline
  static Context Background() { return Context(); }

  // Empty while live; ErrCanceled or ErrDeadlineExceeded once ended.
  Error Err() const;
  bool Done() const { return !Err().ok(); }
  // The earliest deadline of this context and its ancestors.
  std::optional<MonoTime> Deadline() const;

  void Wait() const;
  // True when the context ended before `until`.
  bool WaitUntil(MonoTime until) const;
  bool WaitFor(Duration d) const;
  // Readable once the context has ended; owned by the context, valid while any copy lives.
  // Never read it: it stays readable. -1 for a context that can never end (Background,
  // WithoutCancel), and also when no descriptor was left to make it (the next call tries
  // again): a poll loop passes its timeout through PollTimeout and checks Err after each poll.
  int DoneFd() const;
  // The poll timeout (ms, -1 for none) to use beside `fd`, what DoneFd returned: `ms` when
  // `fd` is a descriptor or the context can never end; else at most kNoFdPollMs, so that an
  // end is noticed without a descriptor.
  int PollTimeout(int fd, int ms) const;
  static constexpr int kNoFdPollMs = 20;
  // Runs `fn` once when the context ends (at once, on this thread, if it already has). A
  // deadline runs it on the shared timer thread, which serves every deadline: keep it short
  // and never block in it.
  DoneRegistration OnDone(std::function<void()> fn) const;

  const std::shared_ptr<ctx_internal::State>& state() const { return state_; }
  explicit Context(std::shared_ptr<ctx_internal::State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<ctx_internal::State> state_;  // null for Background
};

// Cancels the context it came with (and its children) and unlinks it from its parent and the
// timer; later calls do nothing. A context that is dropped without it is unlinked as well once
// its last copy (and its CancelFunc) is gone.
using CancelFunc = std::function<void()>;

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, MonoTime deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);
// A context that never ends and has no deadline, whatever `parent` does.
Context WithoutCancel(const Context& parent);

}  // namespace cobble

#endif  // COBBLE_BASE_CONTEXT_H_
