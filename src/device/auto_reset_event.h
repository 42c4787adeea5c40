// An auto-reset event: Set() releases one Wait() and is then cleared; a Set() while nobody waits is
// remembered until the next Wait().  Thread-safe; the owner must outlive every waiter.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace acqd {

class AutoResetEvent {
 public:
  void Set() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      signaled_ = true;
    }
    changed_.notify_one();
  }

  // Waits without a time limit.
  void Wait() {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [this] { return signaled_; });
    signaled_ = false;
  }

  // Waits at most `timeout`; true when the event was set (and is now cleared).
  template <typename Rep, typename Period>
  bool WaitFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock<std::mutex> hold(lock_);
    if (!changed_.wait_for(hold, timeout, [this] { return signaled_; })) return false;
    signaled_ = false;
    return true;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool signaled_ = false;
};

}  // namespace acqd
