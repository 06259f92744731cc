// Chan<T>: a bounded, closable queue between threads, the small cousin of a Go channel.
// Send blocks while the queue is full; Recv blocks while it is empty; both give up when the
// queue is closed, and the context-taking forms also when the context ends. A Chan with
// capacity 0 is not supported: use capacity 1 for a one-slot hand-off.
//
// Thread-safety: every operation may be called from any thread.
#ifndef COBBLE_BASE_CHAN_H_
#define COBBLE_BASE_CHAN_H_

#include <cstddef>
#include <deque>
#include <optional>

#include "base/context.h"
#include "base/mutex.h"

namespace cobble {

template <class T>
class Chan {
 public:
  explicit Chan(size_t capacity = 1) : capacity_(capacity == 0 ? 1 : capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // False when the queue was closed (the value is dropped).
  bool Send(T value) { return Send(Context::Background(), std::move(value)); }
  bool Send(const Context& ctx, T value) {
    auto reg = ctx.OnDone([this] { Wake(); });
    MutexLock lock(mu_);
    while (!closed_ && items_.size() >= capacity_ && !ctx.Done()) cv_.Wait(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(value));
    cv_.SignalAll();
    return true;
  }
  // Never blocks: false when full or closed.
  bool TrySend(T value) {
    MutexLock lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(value));
    cv_.SignalAll();
    return true;
  }

  // nullopt once the queue is closed and drained, or when the context ended first.
  std::optional<T> Recv() { return Recv(Context::Background()); }
  std::optional<T> Recv(const Context& ctx) {
    auto reg = ctx.OnDone([this] { Wake(); });
    MutexLock lock(mu_);
    while (!closed_ && items_.empty() && !ctx.Done()) cv_.Wait(mu_);
    return PopLocked();
  }
  // nullopt when nothing is queued at once.
  std::optional<T> TryRecv() {
    MutexLock lock(mu_);
    return PopLocked();
  }

  // Wakes every waiter; queued values can still be received.
  void Close() {
    MutexLock lock(mu_);
    closed_ = true;
    cv_.SignalAll();
  }
  bool Closed() const {
    MutexLock lock(mu_);
    return closed_;
  }
  size_t Size() const {
    MutexLock lock(mu_);
    return items_.size();
  }

 private:
  std::optional<T> PopLocked() REQUIRES(mu_) {
    if (items_.empty()) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    cv_.SignalAll();
    return value;
  }
  void Wake() {
    MutexLock lock(mu_);
    cv_.SignalAll();
  }

  const size_t capacity_;
  mutable Mutex mu_;
  CondVar cv_;
  std::deque<T> items_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace cobble

#endif  // COBBLE_BASE_CHAN_H_
