// Lock requirements written where the compiler can check them. Under clang
// with -Wthread-safety (one CI build) every access to a GUARDED_BY member and
// every call of a REQUIRES function is checked; under g++ they compile to
// nothing.
#pragma once

#include <mutex>

#include "core/trace.h"

#if defined(__clang__)
#define WM_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define WM_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) WM_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY WM_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) WM_THREAD_ANNOTATION(guarded_by(x))
#define REQUIRES(...) WM_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) WM_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) WM_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) WM_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) WM_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS WM_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace wm {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

  // Long waits for this mutex and long holds of it go into the trace (when
  // on) under `name`, with the place each holder took it.
  void traceAs(const char* name) { traceName_ = name; }

 private:
  friend class MutexLock;
  std::mutex mu_;
  const char* traceName_ = nullptr;
  int64_t tracedSince_ = 0;  // written and read by the holder only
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
