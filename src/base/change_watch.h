// Waiting for a change in a few folders: a platform interface (acqd-ctl waits with it for the
// daemon's status files and for the daemon to take a request).
//
// A ChangeWatch watches the folders that exist of those it is given (missing ones are skipped;
// where the system cannot watch at all, every wait simply runs to its cap, which turns the watch
// into polling).  Wait() ends on a change in a watched folder, on a stop request
// (base/stop_requests.h: Ctrl-C, SIGTERM, ...) when the watch was made to wake on one, or when
// `until` or the cap `poll` is reached, whichever comes first.  The cap is there because some
// changes make no file event (the instance lock dropped by an ending acqd), and because a change
// notice may merge or miss events: callers read the files again after every wait.
// - Linux (src/platform/linux/change_watch.cpp): inotify, and a poll that stop signals interrupt.
// - Windows (src/platform/windows/change_watch.cpp): change notifications of the folders, and the
//   event that the console control handler sets.
//
// Threads: an object belongs to one thread.  Errors: none reported; a folder that cannot be
// watched is polled.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace acqd {

class ChangeWatch {
 public:
  using Clock = std::chrono::steady_clock;
  enum class StopWakes { kNo, kYes };
  enum class Woken { kChange, kStop, kTimeout };

  explicit ChangeWatch(const std::vector<std::string>& folders, StopWakes stop = StopWakes::kNo);
  ~ChangeWatch();
  ChangeWatch(const ChangeWatch&) = delete;
  ChangeWatch& operator=(const ChangeWatch&) = delete;

  // kChange also when a change may have happened (a notice that the system could not keep).
  Woken Wait(Clock::time_point until, std::chrono::milliseconds poll);

 private:
  struct Watched;
  std::unique_ptr<Watched> watched_;
};

}  // namespace acqd
