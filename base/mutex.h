// Mutex, MutexLock and CondVar: std::mutex and std::condition_variable with clang thread-safety
// annotations, so `-Wthread-safety` checks GUARDED_BY and REQUIRES. The macros vanish on GCC.
//
//   Mutex mu_;                 // lock order: before Session::mu_
//   int count_ GUARDED_BY(mu_);
//   void Bump() { MutexLock lock(mu_); ++count_; }
#ifndef COBBLE_BASE_MUTEX_H_
#define COBBLE_BASE_MUTEX_H_

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define COBBLE_TSA(x) __attribute__((x))
#else
#define COBBLE_TSA(x)
#endif

#define CAPABILITY(x) COBBLE_TSA(capability(x))
#define SCOPED_CAPABILITY COBBLE_TSA(scoped_lockable)
#define GUARDED_BY(x) COBBLE_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) COBBLE_TSA(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) COBBLE_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) COBBLE_TSA(acquired_after(__VA_ARGS__))
#define REQUIRES(...) COBBLE_TSA(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) COBBLE_TSA(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) COBBLE_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) COBBLE_TSA(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) COBBLE_TSA(try_acquire_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS COBBLE_TSA(no_thread_safety_analysis)

namespace cobble {

class CAPABILITY("mutex") Mutex {
 public:
  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  bool TryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  std::mutex& native() { return mu_; }

 private:
  std::mutex mu_;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() RELEASE() { mu_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// Waits release and retake the mutex; the caller holds it before and after.
class CondVar {
 public:
  void Wait(Mutex& mu) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.native(), std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }
  // False when `until` passed first.
  template <class Clock, class Dur>
  bool WaitUntil(Mutex& mu, std::chrono::time_point<Clock, Dur> until) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.native(), std::adopt_lock);
    bool signalled = cv_.wait_until(lock, until) == std::cv_status::no_timeout;
    lock.release();
    return signalled;
  }
  void Signal() { cv_.notify_one(); }
  void SignalAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace cobble

#endif  // COBBLE_BASE_MUTEX_H_
