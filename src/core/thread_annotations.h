// Lock requirements written where the compiler can check them. Under clang
// with -Wthread-safety (one CI build) every access to a GUARDED_BY member and
// every call of a REQUIRES function is checked; under g++ they compile to
// nothing.
#pragma once

#include <mutex>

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

 private:
  std::mutex mu_;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

}  // namespace wm
