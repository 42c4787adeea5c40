// Clang's thread-safety analysis in small macros, and a mutex the analysis understands.
//
// State that a lock guards is declared GUARDED_BY(lock); a function that needs the lock held says
// REQUIRES(lock), one that takes it itself EXCLUDES(lock).  A clang build with -Wthread-safety
// then rejects an access without the lock.  Other compilers see empty macros.
//
// Mutex wraps std::mutex (same cost, same rules); MutexLock holds it for a scope.  A scope that
// waits on a condition variable holds it with UniqueMutexLock, whose native() lock the
// condition variable takes; the analysis sees the lock held for the whole scope, which is what
// the code after the wait may assume.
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
#define REQUIRES(...) ACQD_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) ACQD_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) ACQD_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) ACQD_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RETURN_CAPABILITY(x) ACQD_THREAD_ANNOTATION(lock_returned(x))

namespace acqd {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  // The wrapped mutex, for std::unique_lock (UniqueMutexLock) alone.
  std::mutex& native() { return mutex_; }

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

// A MutexLock that a condition variable can wait with, and that can be let go and taken again
// within its scope.
class SCOPED_CAPABILITY UniqueMutexLock {
 public:
  explicit UniqueMutexLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.native()) {}
  ~UniqueMutexLock() RELEASE() {}
  UniqueMutexLock(const UniqueMutexLock&) = delete;
  UniqueMutexLock& operator=(const UniqueMutexLock&) = delete;

  void Unlock() RELEASE() { lock_.unlock(); }
  void Lock() ACQUIRE() { lock_.lock(); }
  // For std::condition_variable::wait and its kin.
  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace acqd
