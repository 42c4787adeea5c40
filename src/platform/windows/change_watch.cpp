// The change watch on Windows: one change notification per folder (FindFirstChangeNotificationW
// for names, sizes and write times), waited for together with the stop event.  Callers want to
// know only that something changed, never what, so the notification handle, which is itself
// waitable and is re-armed by FindNextChangeNotification, is enough: ReadDirectoryChangesW would
// add overlapped reads and a buffer of names that nobody looks at.  Under wine the notices come
// from inotify on the Linux side; where a folder cannot be watched (some network shares), its
// waits run to their cap, which is then polling.
#include "base/change_watch.h"

#include <algorithm>

#include "base/process_wide.h"
#include "platform/windows/stop_event.h"
#include "platform/windows/win32.h"

namespace acqd {

struct ChangeWatch::Watched {
  std::vector<HANDLE> changes;  // closed with FindCloseChangeNotification
  StopWakes stop = StopWakes::kNo;
};

ChangeWatch::ChangeWatch(const std::vector<std::string>& folders, StopWakes stop)
    : watched_(std::make_unique<Watched>()) {
  watched_->stop = stop;
  for (const auto& folder : folders) {
    const HANDLE change = ::FindFirstChangeNotificationW(
        win::Widen(folder).c_str(), FALSE,
        FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE);
    if (change != INVALID_HANDLE_VALUE) watched_->changes.push_back(change);
  }
}

ChangeWatch::~ChangeWatch() {
  for (const HANDLE change : watched_->changes) ::FindCloseChangeNotification(change);
}

ChangeWatch::Woken ChangeWatch::Wait(Clock::time_point until, std::chrono::milliseconds poll) {
  const bool stop_wakes = watched_->stop == StopWakes::kYes;
  if (stop_wakes && StopRequested()) return Woken::kStop;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
  if (left.count() <= 0) return Woken::kTimeout;
  std::vector<HANDLE> handles = watched_->changes;
  if (stop_wakes) handles.push_back(win::StopRequestEvent());
  const auto wait = static_cast<DWORD>(std::min(left, poll).count());
  if (handles.empty()) {
    ::Sleep(wait);
    return Woken::kTimeout;
  }
  const DWORD woken =
      ::WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, wait);
  if (stop_wakes && StopRequested()) return Woken::kStop;
  if (woken == WAIT_TIMEOUT) return Woken::kTimeout;
  if (woken == WAIT_FAILED) {
    ::Sleep(wait);  // never a busy loop: the wait then polls
    return Woken::kTimeout;
  }
  if (woken >= WAIT_OBJECT_0 && woken < WAIT_OBJECT_0 + watched_->changes.size()) {
    ::FindNextChangeNotification(watched_->changes[woken - WAIT_OBJECT_0]);
  }
  return Woken::kChange;
}

}  // namespace acqd
