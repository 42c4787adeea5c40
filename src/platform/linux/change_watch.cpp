// The change watch on Linux: one inotify descriptor for all folders.  A watch that wakes on stop
// requests blocks the stop signals while it looks at the stop flag and lets ppoll unblock them
// for the wait only, so that a signal arriving between the look and the wait still ends the wait.
#include "base/change_watch.h"

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>

#include "base/process_wide.h"

namespace acqd {

struct ChangeWatch::Watched {
  int fd = -1;
  StopWakes stop = StopWakes::kNo;
};

ChangeWatch::ChangeWatch(const std::vector<std::string>& folders, StopWakes stop)
    : watched_(std::make_unique<Watched>()) {
  watched_->stop = stop;
  watched_->fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watched_->fd < 0) return;  // waits run to their cap: polling
  for (const auto& folder : folders) {
    inotify_add_watch(watched_->fd, folder.c_str(),
                      IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE |
                          IN_MODIFY | IN_ONLYDIR);
  }
}

ChangeWatch::~ChangeWatch() {
  if (watched_->fd >= 0) close(watched_->fd);
}

ChangeWatch::Woken ChangeWatch::Wait(Clock::time_point until, std::chrono::milliseconds poll) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
  if (left.count() <= 0) return Woken::kTimeout;
  const auto wait = std::min(left, poll);
  const timespec timeout{static_cast<time_t>(wait.count() / 1000),
                         static_cast<long>(wait.count() % 1000) * 1'000'000};
  pollfd changes{watched_->fd, POLLIN, 0};
  int ready = 0;
  if (watched_->stop == StopWakes::kYes) {
    sigset_t stops, before;
    sigemptyset(&stops);
    for (const int stop : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, stop);
    pthread_sigmask(SIG_BLOCK, &stops, &before);
    if (StopRequested()) {
      pthread_sigmask(SIG_SETMASK, &before, nullptr);
      return Woken::kStop;
    }
    ready = ppoll(&changes, 1, &timeout, &before);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (StopRequested()) return Woken::kStop;
  } else {
    ready = ppoll(&changes, 1, &timeout, nullptr);
  }
  if (ready <= 0) return Woken::kTimeout;
  char events[4096];
  while (read(watched_->fd, events, sizeof events) > 0) {
  }
  return Woken::kChange;
}

}  // namespace acqd
