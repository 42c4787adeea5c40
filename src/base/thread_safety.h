// Clang's thread-safety analysis in small macros, and a mutex the analysis understands.
//
// State that a lock guards is declared GUARDED_BY(lock); a function that needs the lock held says
// REQUIRES(lock), one that takes it itself EXCLUDES(lock).  A clang build with -Wthread-safety
// then rejects an access without the lock.  Other compilers see empty macros.
//
// Mutex wraps std::mutex (same cost, same rules); MutexLock holds it for a scope.
#pragma once

#include <mutex>

#if defined(__clang__)
#define ACQD_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ACQD_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) ACQD_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY ACQD_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) ACQD_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) ACQD_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) ACQD_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) ACQD_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) ACQD_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) ACQD_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RETURN_CAPABILITY(x) ACQD_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS ACQD_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace acqd {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

}  // namespace acqd
