// Context: cancellation and deadlines for every blocking call.
//
// A Context is a shared handle; copies see the same state. It ends when it is cancelled, when
// its deadline passes, or when its parent ends; Err() then says why, and stays the same from
// then on. Waiting is possible three ways: Wait/WaitUntil (condition variable), DoneFd() (a file
// descriptor that becomes readable once the context has ended, for poll(2) beside socket I/O)
// and OnDone (a callback, run once, on the thread that ended the context, or at once when it
// has already ended).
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
  // Returns true when the callback was removed before it ran. After Stop returns, the
  // callback is not running and will not run.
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
  // -1 for a context that can never end (Background, WithoutCancel).
  int DoneFd() const;
  // Runs `fn` once when the context ends (at once, on this thread, if it already has).
  DoneRegistration OnDone(std::function<void()> fn) const;

  const std::shared_ptr<ctx_internal::State>& state() const { return state_; }
  explicit Context(std::shared_ptr<ctx_internal::State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<ctx_internal::State> state_;  // null for Background
};

// Cancels the context it came with (and its children); later calls do nothing.
using CancelFunc = std::function<void()>;

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, MonoTime deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);
// A context that never ends and has no deadline, whatever `parent` does.
Context WithoutCancel(const Context& parent);

}  // namespace cobble

#endif  // COBBLE_BASE_CONTEXT_H_
