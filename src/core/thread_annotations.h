// Lock requirements written where the compiler can check them. Under clang
// with -Wthread-safety (scripts/lockcheck, one CI stage) every access to a
// GUARDED_BY member, every call of a REQUIRES function and every lock taken
// against its ACQUIRED_AFTER order is checked; under g++ they compile to
// nothing. Debug builds also check at run time what the analysis cannot see
// (a lock held across a callback, a thread's turn with a batch): assertHeld.
#pragma once

#include <atomic>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/trace.h"

#if defined(__clang__)
#define WM_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define WM_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) WM_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY WM_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) WM_THREAD_ANNOTATION(guarded_by(x))
#define ACQUIRED_AFTER(...) WM_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) WM_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) WM_THREAD_ANNOTATION(assert_capability(x))
#define REQUIRES(...) WM_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) WM_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) WM_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) WM_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) WM_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS WM_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace wm {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() {
    mu_.lock();
    noteOwner();
  }
  void unlock() RELEASE() {
    clearOwner();
    mu_.unlock();
  }
  bool try_lock() TRY_ACQUIRE(true) {
    if (!mu_.try_lock()) return false;
    noteOwner();
    return true;
  }
  // Where the analysis cannot follow the lock (a callback run by code that
  // took it), debug builds stop here unless this thread holds it; clang takes
  // it as held from here on.
  void assertHeld() const ASSERT_CAPABILITY(this) {
#ifndef NDEBUG
    assert(owner_.load(std::memory_order_relaxed) == std::this_thread::get_id());
#endif
  }

  // Long waits for this mutex and long holds of it go into the trace (when
  // on) under `name`, with the place each holder took it.
  void traceAs(const char* name) { traceName_ = name; }

 private:
  friend class CondVar;
  friend class MutexLock;
  void noteOwner() {
#ifndef NDEBUG
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
#endif
  }
  void clearOwner() {
#ifndef NDEBUG
    owner_.store(std::thread::id(), std::memory_order_relaxed);
#endif
  }

  std::mutex mu_;
  const char* traceName_ = nullptr;
  int64_t tracedSince_ = 0;  // written and read by the holder only
#ifndef NDEBUG
  std::atomic<std::thread::id> owner_{};
#endif
};

// A condition variable waited on with a Mutex held. The wait lets the lock go
// and takes it back, so to the analysis the lock is held throughout, which is
// what the predicate needs: give it REQUIRES(mu) as well.
class CondVar {
 public:
  void notify_one() { cv_.notify_one(); }
  void notify_all() { cv_.notify_all(); }

  // True when `done()` holds, false when the deadline came first.
  template <class Clock, class Duration, class Pred>
  bool waitUntil(Mutex& mu, std::chrono::time_point<Clock, Duration> deadline, Pred done)
      REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    std::unique_lock<std::mutex> g(mu.mu_, std::adopt_lock);
    bool ok = true;
    while (!done()) {
      mu.clearOwner();
      const std::cv_status s = cv_.wait_until(g, deadline);
      mu.noteOwner();
      if (s == std::cv_status::timeout) {
        ok = done();
        break;
      }
    }
    g.release();  // still held: the caller's lock scope lets it go
    return ok;
  }
  template <class Rep, class Period, class Pred>
  bool waitFor(Mutex& mu, std::chrono::duration<Rep, Period> wait, Pred done) REQUIRES(mu) {
    return waitUntil(mu, std::chrono::steady_clock::now() + wait, std::move(done));
  }

 private:
  std::condition_variable cv_;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu, const char* file = __builtin_FILE(), int line = __builtin_LINE()) ACQUIRE(mu)
      : mu_(mu) {
    if (mu_.traceName_ && trace::on()) {
      file_ = file;
      line_ = line;
      const int64_t before = trace::nowMicros();
      mu_.lock();
      mu_.tracedSince_ = trace::nowMicros();
      waited_ = mu_.tracedSince_ - before;
      return;
    }
    mu_.lock();
  }
  ~MutexLock() RELEASE() {
    if (!file_) {
      mu_.unlock();
      return;
    }
    const int64_t held = trace::nowMicros() - mu_.tracedSince_;
    mu_.unlock();
    if (waited_ >= kTraceFromMicros || held >= kTraceFromMicros)
      trace::event("lock", 0, waited_, held, line_, file_, mu_.traceName_);
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  static constexpr int64_t kTraceFromMicros = 2000;
  Mutex& mu_;
  const char* file_ = nullptr;
  int line_ = 0;
  int64_t waited_ = 0;
};

}  // namespace wm
