/*
 * Runs one thread that blocks in epoll_wait on the watched ports' descriptors plus a stop eventfd,
 * and calls each ready port's OnReadable or OnHangup under lock_. Watch registers a port for one
 * report, Arm re-registers it after the reader has drained it, and Forget removes it. The
 * destructor signals the eventfd to end the thread.
 */
#include "device/serial_poller.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "device/serial_port.h"

namespace acqd {
namespace {

constexpr std::uint64_t kStopId = 0;  // handle ids start at 1
constexpr int kEventsPerWake = 16;

}  // namespace

SerialPoller::SerialPoller() {
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Registering the stop eventfd under id 0 is what lets Run tell a shutdown apart from a port.
  if (epoll_fd_ < 0 || stop_fd_ < 0 || !Control(EPOLL_CTL_ADD, kStopId, stop_fd_)) {
    // errno is saved first because the close calls may change it.
    const int error = errno;
    if (epoll_fd_ >= 0) ::close(epoll_fd_);
    if (stop_fd_ >= 0) ::close(stop_fd_);
    throw std::system_error(error, std::generic_category(), "serial poller");
  }
  // The thread starts only after both descriptors exist, so Run never sees an invalid one.
  thread_ = std::thread(&SerialPoller::Run, this);
}

SerialPoller::~SerialPoller() {
  const std::uint64_t one = 1;
  // Writing 1 makes the eventfd readable, which wakes epoll_wait and makes Run return.
  [[maybe_unused]] const ssize_t ignored = ::write(stop_fd_, &one, sizeof one);
  thread_.join();
  ::close(epoll_fd_);
  ::close(stop_fd_);
}

bool SerialPoller::Control(int operation, std::uint64_t id, int fd) {
  epoll_event event{};
  // The stop eventfd stays armed; a port reports once per arming.
  event.events = id == kStopId ? EPOLLIN : EPOLLIN | EPOLLONESHOT;
  event.data.u64 = id;
  return ::epoll_ctl(epoll_fd_, operation, fd, &event) == 0;
}

bool SerialPoller::Watch(std::uint64_t id, std::shared_ptr<SerialPort> port) {
  std::lock_guard<std::mutex> hold(lock_);
  const auto found = watched_.find(id);
  // An id already watched is only re-armed with its stored port's descriptor; the port passed in
  // is not stored.
  if (found != watched_.end()) return Control(EPOLL_CTL_MOD, id, found->second->fd());
  if (!Control(EPOLL_CTL_ADD, id, port->fd())) return false;
  watched_.emplace(id, std::move(port));
  return true;
}

void SerialPoller::Arm(std::uint64_t id) {
  std::lock_guard<std::mutex> hold(lock_);
  const auto found = watched_.find(id);
  // A lost port is no longer usable, so it is never re-armed and stays quiet.
  if (found == watched_.end() || !found->second->usable()) return;
  Control(EPOLL_CTL_MOD, id, found->second->fd());
}

void SerialPoller::Forget(std::uint64_t id) {
  std::lock_guard<std::mutex> hold(lock_);
  const auto found = watched_.find(id);
  if (found == watched_.end()) return;
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, found->second->fd(), nullptr);
  watched_.erase(found);
}

void SerialPoller::Run() {
  epoll_event events[kEventsPerWake];
  for (;;) {
    const int ready = ::epoll_wait(epoll_fd_, events, kEventsPerWake, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;  // the epoll descriptor itself failed: nothing left to watch with
    }
    ++wakeups_;
    std::lock_guard<std::mutex> hold(lock_);
    for (int i = 0; i < ready; ++i) {
      // The stop event ends the thread at once, even with port events still left in this batch.
      if (events[i].data.u64 == kStopId) return;
      const auto found = watched_.find(events[i].data.u64);
      if (found == watched_.end()) continue;
      // Hang-up and error take precedence over readable data reported in the same event.
      if (events[i].events & (EPOLLHUP | EPOLLERR)) {
        found->second->OnHangup();
      } else if (events[i].events & EPOLLIN) {
        found->second->OnReadable();
      }
    }
  }
}

}  // namespace acqd
