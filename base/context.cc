#include "base/context.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace cobble {
namespace ctx_internal {
namespace {

std::atomic<uint64_t> next_state_id{1};

}  // namespace

// The shared state behind a cancellable Context.
//
// Links: a child knows its parent weakly (only to leave the parent's list when it ends or is
// destroyed); a parent knows its children weakly (a child nobody holds can be observed by
// nobody, so it need not be kept alive to be cancelled). The timer knows states weakly too.
// No State lock is ever held while another State's lock or the timer's lock is taken.
class State {
 public:
  State(std::weak_ptr<State> parent, std::optional<MonoTime> deadline, bool timed)
      : id_(next_state_id.fetch_add(1)),
        parent_(std::move(parent)),
        deadline_(deadline),
        timed_(timed) {}
  ~State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  uint64_t id() const { return id_; }
  const std::optional<MonoTime>& deadline() const { return deadline_; }

  Error Err();
  // Ends the state with `err` (the first end wins), then its children, then runs the
  // callbacks on this thread. Leaves the parent's child list and the timer.
  void End(const Error& err);
  // Adds `child`; when this state has already ended, ends the child at once instead.
  void AddChild(const std::shared_ptr<State>& child);
  void RemoveChild(uint64_t id);

  void Wait();
  bool WaitUntil(MonoTime until);
  int DoneFd();
  // Returns 0 when the state has ended (the caller runs `fn` itself), else the callback's id.
  uint64_t AddCallback(std::function<void()>& fn);
  bool RemoveCallback(uint64_t id);

 private:
  void RunCallbacks();
  void Detach();

  // Constant after construction.
  const uint64_t id_;
  const std::weak_ptr<State> parent_;
  const std::optional<MonoTime> deadline_;  // the earliest of this state's and its ancestors'
  const bool timed_;                        // registered with the timer

  Mutex mu_;
  CondVar cv_;  // signalled when the state ends and when a callback finishes
  Error err_ GUARDED_BY(mu_);
  bool woken_ GUARDED_BY(mu_) = false;  // set by End once the children have ended
  std::map<uint64_t, std::weak_ptr<State>> children_ GUARDED_BY(mu_);
  std::map<uint64_t, std::function<void()>> callbacks_ GUARDED_BY(mu_);
  uint64_t next_callback_id_ GUARDED_BY(mu_) = 1;
  uint64_t running_callback_ GUARDED_BY(mu_) = 0;  // id of the callback End is running, or 0
  std::thread::id running_thread_ GUARDED_BY(mu_);
  int event_fd_ GUARDED_BY(mu_) = -1;
};

namespace {

// One process-wide thread ends contexts whose deadline has passed. It is started by the first
// timed context and lives until the process exits; the Timer itself is never destroyed, so
// the thread never waits on a destroyed condition variable during static destruction.
class Timer {
 public:
  static Timer& Get() {
    static Timer* timer = new Timer();
    return *timer;
  }

  void Add(MonoTime deadline, uint64_t id, std::weak_ptr<State> state) {
    MutexLock lock(mu_);
    if (!started_) {
      started_ = true;
      std::thread([this] { Run(); }).detach();
    }
    auto key = std::make_pair(deadline, id);
    bool earliest = entries_.empty() || key < entries_.begin()->first;
    entries_.emplace(key, std::move(state));
    if (earliest) cv_.Signal();
  }

  // The thread may still wake at the removed deadline; it then finds nothing due.
  void Remove(MonoTime deadline, uint64_t id) {
    MutexLock lock(mu_);
    entries_.erase(std::make_pair(deadline, id));
  }

 private:
  using Key = std::pair<MonoTime, uint64_t>;

  void Run() {
    for (;;) {
      std::vector<std::shared_ptr<State>> due = NextDue();
      // Ended outside the timer's lock: End removes the state from the timer, and the last
      // reference may be dropped here, whose destructor does the same.
      for (auto& state : due) state->End(ErrDeadlineExceeded);
    }
  }

  // Blocks until at least one entry is due and takes the due entries out.
  std::vector<std::shared_ptr<State>> NextDue() {
    MutexLock lock(mu_);
    std::vector<std::shared_ptr<State>> due;
    while (due.empty()) {
      if (entries_.empty()) {
        cv_.Wait(mu_);
        continue;
      }
      MonoTime first = entries_.begin()->first.first;
      if (std::chrono::steady_clock::now() < first) {
        cv_.WaitUntil(mu_, first);
        continue;
      }
      MonoTime now = std::chrono::steady_clock::now();
      while (!entries_.empty() && entries_.begin()->first.first <= now) {
        if (auto state = entries_.begin()->second.lock()) due.push_back(std::move(state));
        entries_.erase(entries_.begin());
      }
    }
    return due;
  }

  Mutex mu_;
  CondVar cv_;
  bool started_ GUARDED_BY(mu_) = false;
  std::map<Key, std::weak_ptr<State>> entries_ GUARDED_BY(mu_);
};

}  // namespace

State::~State() {
  Detach();
  if (event_fd_ >= 0) close(event_fd_);
}

void State::Detach() {
  if (auto parent = parent_.lock()) parent->RemoveChild(id_);
  if (timed_) Timer::Get().Remove(*deadline_, id_);
}

Error State::Err() {
  MutexLock lock(mu_);
  return err_;
}

// Children are ended before this state's waiters are woken, so whoever sees a context end
// through Wait, DoneFd or OnDone also finds every descendant ended.
void State::End(const Error& err) {
  std::vector<std::shared_ptr<State>> children;
  {
    MutexLock lock(mu_);
    if (!err_.ok()) return;
    err_ = err;
    for (auto& [id, weak] : children_) {
      if (auto child = weak.lock()) children.push_back(std::move(child));
    }
    children_.clear();
  }
  Detach();
  for (auto& child : children) child->End(err);
  {
    MutexLock lock(mu_);
    woken_ = true;
    if (event_fd_ >= 0) {
      uint64_t one = 1;
      ssize_t n = write(event_fd_, &one, sizeof one);
      (void)n;  // the counter cannot overflow from a single 1
    }
    cv_.SignalAll();
  }
  RunCallbacks();
}

// One callback at a time, each taken out under the lock, so a concurrent RemoveCallback either
// removes it before it starts or finds it running and waits for it.
void State::RunCallbacks() {
  for (;;) {
    std::function<void()> fn;
    {
      MutexLock lock(mu_);
      running_callback_ = 0;
      cv_.SignalAll();
      if (callbacks_.empty()) return;
      auto it = callbacks_.begin();
      running_callback_ = it->first;
      running_thread_ = std::this_thread::get_id();
      fn = std::move(it->second);
      callbacks_.erase(it);
    }
    fn();
  }
}

void State::AddChild(const std::shared_ptr<State>& child) {
  Error err;
  {
    MutexLock lock(mu_);
    if (err_.ok()) {
      children_[child->id()] = child;
      return;
    }
    err = err_;
  }
  child->End(err);
}

void State::RemoveChild(uint64_t id) {
  MutexLock lock(mu_);
  children_.erase(id);
}

void State::Wait() {
  MutexLock lock(mu_);
  while (!woken_) cv_.Wait(mu_);
}

bool State::WaitUntil(MonoTime until) {
  MutexLock lock(mu_);
  while (!woken_ && std::chrono::steady_clock::now() < until) cv_.WaitUntil(mu_, until);
  return woken_;
}

int State::DoneFd() {
  MutexLock lock(mu_);
  if (event_fd_ >= 0) return event_fd_;
  event_fd_ = eventfd(woken_ ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Out of descriptors: -1, and a later call tries again. Waiters then poll with
  // Context::PollTimeout's short limit and check Err themselves, so an end is still seen.
  return event_fd_;
}

uint64_t State::AddCallback(std::function<void()>& fn) {
  MutexLock lock(mu_);
  if (!err_.ok()) return 0;
  uint64_t id = next_callback_id_++;
  callbacks_.emplace(id, std::move(fn));
  return id;
}

bool State::RemoveCallback(uint64_t id) {
  MutexLock lock(mu_);
  if (callbacks_.erase(id) > 0) return true;
  // Running on another thread: wait for it to finish. Running on this one (Stop from inside
  // the callback itself): waiting would never end.
  while (running_callback_ == id && running_thread_ != std::this_thread::get_id()) {
    cv_.Wait(mu_);
  }
  return false;
}

}  // namespace ctx_internal

using ctx_internal::State;
using ctx_internal::Timer;

DoneRegistration::DoneRegistration(DoneRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {
  other.state_ = nullptr;
  other.id_ = 0;
}

DoneRegistration& DoneRegistration::operator=(DoneRegistration&& other) noexcept {
  if (this != &other) {
    Stop();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.state_ = nullptr;
    other.id_ = 0;
  }
  return *this;
}

bool DoneRegistration::Stop() {
  uint64_t id = id_;
  std::shared_ptr<State> state = std::move(state_);
  state_ = nullptr;
  id_ = 0;
  if (id == 0) return false;
  if (!state) return true;  // a context that never ends: the callback was never going to run
  return state->RemoveCallback(id);
}

Context::Context() = default;

Error Context::Err() const { return state_ ? state_->Err() : Error(); }

std::optional<MonoTime> Context::Deadline() const {
  return state_ ? state_->deadline() : std::nullopt;
}

void Context::Wait() const {
  if (state_) {
    state_->Wait();
    return;
  }
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

bool Context::WaitUntil(MonoTime until) const {
  if (state_) return state_->WaitUntil(until);
  std::this_thread::sleep_until(until);
  return false;
}

bool Context::WaitFor(Duration d) const { return WaitUntil(std::chrono::steady_clock::now() + d); }

int Context::DoneFd() const { return state_ ? state_->DoneFd() : -1; }

int Context::PollTimeout(int fd, int ms) const {
  if (fd >= 0 || !state_) return ms;
  return ms < 0 ? kNoFdPollMs : std::min(ms, kNoFdPollMs);
}

DoneRegistration Context::OnDone(std::function<void()> fn) const {
  if (!state_) return DoneRegistration(nullptr, 1);
  uint64_t id = state_->AddCallback(fn);
  if (id == 0) {
    fn();
    return DoneRegistration();
  }
  return DoneRegistration(state_, id);
}

namespace {

std::pair<Context, CancelFunc> NewChild(const Context& parent, std::optional<MonoTime> deadline) {
  std::optional<MonoTime> inherited = parent.Deadline();
  bool timed = deadline && (!inherited || *deadline < *inherited);
  std::optional<MonoTime> effective = timed ? deadline : inherited;
  bool past = timed && *deadline <= std::chrono::steady_clock::now();
  auto state = std::make_shared<State>(parent.state(), effective, timed && !past);
  // Timer first: when the parent has already ended, AddChild ends the child, which takes it
  // out of the timer again.
  if (timed && !past) Timer::Get().Add(*deadline, state->id(), state);
  if (parent.state()) parent.state()->AddChild(state);
  if (past) state->End(ErrDeadlineExceeded);
  CancelFunc cancel = [state] { state->End(ErrCanceled); };
  return {Context(state), std::move(cancel)};
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return NewChild(parent, std::nullopt);
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, MonoTime deadline) {
  return NewChild(parent, deadline);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return NewChild(parent, std::chrono::steady_clock::now() + timeout);
}

// Contexts carry no values, so a context detached from its parent is the background one.
Context WithoutCancel(const Context&) { return Context(); }

}  // namespace cobble
