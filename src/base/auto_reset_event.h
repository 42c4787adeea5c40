// An auto-reset event: Set() releases one Wait() and is then cleared; a Set() while nobody waits is
// remembered until the next Wait().
//
// A converter backend may attach an EventSource (SetSource): the event then also counts as set
// whenever the source reports ready, and the waiter sleeps in the source itself (for a serial port
// on Linux: a blocking read of the line, or for a wait with a time limit a poll of the port)
// instead of being handed over to by another thread.  A source is level-triggered: it reports
// ready for as long as it has something, so nothing has to be re-armed.  While no source is
// attached the event is a plain mutex and condition variable.  The event itself knows no
// descriptor or handle of the operating system: how a sleeping waiter is woken is the source's
// business (EventSource::Wake).
//
// Thread-safe.  The owner must outlive every waiter; a backend detaches its source (SetSource with
// nullptr) before the source goes away, and a waiter inside the source keeps it alive (shared
// ownership) until its wait returns.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/thread_safety.h"

namespace acqd {

// Something a waiter can sleep on in place of a hand-over: see above.
class EventSource {
 public:
  virtual ~EventSource() = default;
  // Sleeps until the source is ready, Wake() has been called, or `timeout_ms` (< 0: no limit) has
  // passed.  True when the source is ready.  Called without any lock of the event held.
  virtual bool Await(int timeout_ms) = 0;
  // Ends an Await() in progress, or the next one if a waiter is about to enter it; returns once
  // that waiter cannot stay asleep.  A wake stays in force until ClearWake().  Called with the
  // event's lock held, only while a waiter is inside or about to enter Await().
  virtual void Wake() = 0;
  // Called with the event's lock held when the last waiter has left Await(): a Wake() that is
  // still in force is taken back, so that a later Await() sleeps again.
  virtual void ClearWake() {}
};

class AutoResetEvent {
 public:
  using Clock = std::chrono::steady_clock;

  AutoResetEvent() = default;
  AutoResetEvent(const AutoResetEvent&) = delete;
  AutoResetEvent& operator=(const AutoResetEvent&) = delete;

  void Set() EXCLUDES(lock_) {
    MutexLock hold(lock_);
    signaled_ = true;
    WakeWaiterLocked(source_.get());
  }

  // Attaches `source` (nullptr detaches it); a waiter re-evaluates at once.
  void SetSource(std::shared_ptr<EventSource> source) EXCLUDES(lock_) {
    MutexLock hold(lock_);
    const std::shared_ptr<EventSource> previous = std::exchange(source_, std::move(source));
    WakeWaiterLocked(previous.get());  // a waiter asleep in the previous source re-evaluates
  }

  // Waits without a time limit.
  void Wait() EXCLUDES(lock_) { WaitUntil(std::nullopt); }

  // Waits at most `timeout`; true when the event was set (and is now cleared).
  template <typename Rep, typename Period>
  bool WaitFor(std::chrono::duration<Rep, Period> timeout) EXCLUDES(lock_) {
    return WaitUntil(Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout));
  }

 private:
  bool WaitUntil(std::optional<Clock::time_point> deadline) EXCLUDES(lock_) {
    UniqueMutexLock hold(lock_);
    for (;;) {
      if (signaled_) {
        signaled_ = false;
        return true;
      }
      if (!source_) {
        if (!deadline) {
          changed_.wait(hold.native());
        } else if (changed_.wait_until(hold.native(), *deadline) == std::cv_status::timeout) {
          if (signaled_) continue;
          return false;
        }
        continue;
      }
      const std::shared_ptr<EventSource> source = source_;  // alive for the whole wait
      int timeout_ms = -1;
      if (deadline) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
        timeout_ms = left.count() < 0 ? 0 : static_cast<int>(left.count());
      }
      ++pollers_;
      hold.Unlock();
      const bool ready = source->Await(timeout_ms);
      hold.Lock();
      if (--pollers_ == 0) source->ClearWake();  // a Set or a source change woke it: take it back
      if (ready) {
        signaled_ = false;  // an arrival and a Set at once release one wait, as with Set alone
        return true;
      }
      if (!signaled_ && deadline && Clock::now() >= *deadline) return false;
    }
  }

  // Wakes a waiter wherever it sleeps: in the condition variable, or in `source`.
  void WakeWaiterLocked(EventSource* source) REQUIRES(lock_) {
    if (pollers_ > 0 && source != nullptr) source->Wake();
    changed_.notify_all();
  }

  Mutex lock_;
  std::condition_variable changed_;
  bool signaled_ GUARDED_BY(lock_) = false;
  std::shared_ptr<EventSource> source_ GUARDED_BY(lock_);
  int pollers_ GUARDED_BY(lock_) = 0;  // waiters sleeping in a source's Await
};

}  // namespace acqd
