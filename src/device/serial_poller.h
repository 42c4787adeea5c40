// The one thread that watches every open serial port of the Linux backend for received bytes.
//
// Contract:
// - A port is watched under its handle id (never 0).  Watching arms it for one report
//   (EPOLLONESHOT): when bytes arrive the port's receive event is set once, and nothing more
//   happens until Arm() re-arms it, which the backend does when the reader has drained the queue
//   (a status that shows no bytes waiting, or a read).  Re-arming while bytes wait reports them
//   again at once, so no arrival is missed, and an idle port costs nothing: the thread sleeps in
//   epoll_wait without a time-out.
// - A hang-up (EPOLLHUP/EPOLLERR) marks the port lost; a lost port is never re-armed, so it is
//   reported once and then stays quiet.
// - Forget() ends the watch; once it returns the thread no longer calls into that port.
// - Destruction wakes the thread through an eventfd and joins it.
// - Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace acqd {

class SerialPort;

class SerialPoller {
 public:
  SerialPoller();  // throws std::system_error when epoll or the eventfd cannot be created
  ~SerialPoller();
  SerialPoller(const SerialPoller&) = delete;
  SerialPoller& operator=(const SerialPoller&) = delete;

  bool Watch(std::uint64_t id, std::shared_ptr<SerialPort> port);
  void Arm(std::uint64_t id);
  void Forget(std::uint64_t id);

  // How often the thread has woken (test seam: an idle port must not add to it).
  std::uint64_t wakeups() const { return wakeups_.load(); }

 private:
  void Run();
  bool Control(int operation, std::uint64_t id, int fd);

  int epoll_fd_ = -1;
  int stop_fd_ = -1;
  std::mutex lock_;  // guards watched_ and every call into a watched port
  std::unordered_map<std::uint64_t, std::shared_ptr<SerialPort>> watched_;
  std::atomic<std::uint64_t> wakeups_{0};
  std::thread thread_;
};

}  // namespace acqd
