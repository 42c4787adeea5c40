// An auto-reset event: Set() releases one Wait() and is then cleared; a Set() while nobody waits is
// remembered until the next Wait().
//
// A converter backend may attach an EventSource (SetSource): the event then also counts as set
// whenever the source reports ready, and the waiter sleeps in the source itself (for a serial port:
// a blocking read of the line, or for a wait with a time limit poll(2) on the port's descriptor
// together with the event's own eventfd) instead of being handed over to by another thread.  A
// source is level-triggered: it reports ready for as long as it has something, so nothing has to
// be re-armed.  While no source is attached the event is a plain mutex and condition variable.
//
// Thread-safe.  The owner must outlive every waiter; a backend detaches its source (SetSource with
// nullptr) before the source goes away, and a waiter inside the source keeps it alive (shared
// ownership) until its wait returns.
#pragma once

#ifndef _WIN32
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#endif

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace acqd {

// Something a waiter can sleep on in place of a hand-over: see above.
class EventSource {
 public:
  virtual ~EventSource() = default;
  // Sleeps until the source is ready, `wake_fd` is readable, or `timeout_ms` (< 0: no limit) has
  // passed.  True when the source is ready.  Called without any lock of the event held.
  virtual bool Await(int wake_fd, int timeout_ms) = 0;
  // Ends an Await() that sleeps somewhere `wake_fd` cannot reach (a blocking read); the next
  // Await() returns at once if none was in progress.  Called with the event's lock held, while a
  // waiter is inside or about to enter Await(); returns once that waiter cannot stay asleep.
  virtual void Interrupt() {}
};

class AutoResetEvent {
 public:
  using Clock = std::chrono::steady_clock;

  AutoResetEvent() = default;
  AutoResetEvent(const AutoResetEvent&) = delete;
  AutoResetEvent& operator=(const AutoResetEvent&) = delete;
  ~AutoResetEvent() {
#ifndef _WIN32
    if (wake_fd_ >= 0) ::close(wake_fd_);
#endif
  }

  void Set() {
    std::lock_guard<std::mutex> hold(lock_);
    signaled_ = true;
    WakeWaiterLocked(source_.get());
  }

  // Attaches `source` (nullptr detaches it); a waiter re-evaluates at once.  False when the
  // event's wake descriptor cannot be made (the event then stays as it was).
  bool SetSource(std::shared_ptr<EventSource> source) {
    std::lock_guard<std::mutex> hold(lock_);
#ifndef _WIN32
    if (source && wake_fd_ < 0) {
      wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (wake_fd_ < 0) return false;
    }
#endif
    const std::shared_ptr<EventSource> previous = std::exchange(source_, std::move(source));
    WakeWaiterLocked(previous.get());  // a waiter asleep in the previous source re-evaluates
    return true;
  }

  // Waits without a time limit.
  void Wait() { WaitUntil(std::nullopt); }

  // Waits at most `timeout`; true when the event was set (and is now cleared).
  template <typename Rep, typename Period>
  bool WaitFor(std::chrono::duration<Rep, Period> timeout) {
    return WaitUntil(Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout));
  }

 private:
  bool WaitUntil(std::optional<Clock::time_point> deadline) {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      if (signaled_) {
        signaled_ = false;
        return true;
      }
      if (!source_) {
        if (!deadline) {
          changed_.wait(hold);
        } else if (changed_.wait_until(hold, *deadline) == std::cv_status::timeout) {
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
      hold.unlock();
      const bool ready = source->Await(wake_fd_, timeout_ms);
      hold.lock();
      if (--pollers_ == 0 && wake_pending_) {  // a Set or a source change wrote it: take it back
#ifndef _WIN32
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t ignored = ::read(wake_fd_, &count, sizeof count);
#endif
        wake_pending_ = false;
      }
      if (ready) {
        signaled_ = false;  // an arrival and a Set at once release one wait, as with Set alone
        return true;
      }
      if (!signaled_ && deadline && Clock::now() >= *deadline) return false;
    }
  }

  // Wakes a waiter wherever it sleeps: in the condition variable, or in `source` (its poll or
  // its blocking read).
  void WakeWaiterLocked(EventSource* source) {
    if (pollers_ > 0) {
      if (!wake_pending_) {
#ifndef _WIN32
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t ignored = ::write(wake_fd_, &one, sizeof one);
#endif
        wake_pending_ = true;
      }
      if (source != nullptr) source->Interrupt();
    }
    changed_.notify_all();
  }

  std::mutex lock_;  // guards everything below
  std::condition_variable changed_;
  bool signaled_ = false;
  std::shared_ptr<EventSource> source_;
  int wake_fd_ = -1;           // eventfd, made when a source is first attached (Linux; on
                               // Windows the source's Interrupt() alone wakes its waiter)
  int pollers_ = 0;            // waiters sleeping in a source's Await
  bool wake_pending_ = false;  // wake_fd_ has been written and not yet read back
};

}  // namespace acqd
