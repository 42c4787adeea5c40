#include "platform/linux/serial_port.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

#include "base/auto_reset_event.h"
#include "log/log.h"

namespace acqd {
namespace {

using Clock = std::chrono::steady_clock;

constexpr UCHAR kBits7 = 7;
constexpr UCHAR kStopBits2 = 2;
constexpr UCHAR kParityOdd = 1;
constexpr UCHAR kParityMark = 3;
constexpr UCHAR kParitySpace = 4;
constexpr std::uint16_t kFlowNone = 0x0000;
constexpr std::uint16_t kFlowXonXoff = 0x0400;

struct BaudEntry {
  ULONG baud;
  speed_t speed;
};

constexpr BaudEntry kBauds[] = {
    {300, B300},         {600, B600},         {1200, B1200},       {2400, B2400},
    {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},
    {500000, B500000},   {576000, B576000},   {921600, B921600},   {1000000, B1000000},
    {1152000, B1152000}, {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000},
    {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

// Raw mode: every byte passes unchanged both ways.
void MakeRaw(termios& settings) {
  cfmakeraw(&settings);
  settings.c_iflag &= ~(IXON | IXOFF | IXANY | INPCK | ICRNL | INLCR | IGNCR | ISTRIP);
  settings.c_oflag &= ~OPOST;
  settings.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  settings.c_cflag &= ~(CSIZE | PARENB | CSTOPB);
  settings.c_cflag |= CS8 | CLOCAL | CREAD;
  // A blocking read would wait for one byte: with O_NONBLOCK that turns "no data" into EAGAIN,
  // and leaves a return of 0 for a hang-up.
  settings.c_cc[VMIN] = 1;
  settings.c_cc[VTIME] = 0;
}

// The signal that ends the untimed wait's blocking read: its handler does nothing, and without
// SA_RESTART the read returns EINTR.  Installed once, when the first port opens.
int LineReadWakeSignal() { return SIGRTMIN; }

void InstallLineReadWakeHandler() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    struct sigaction action {};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    ::sigaction(LineReadWakeSignal(), &action, nullptr);
  });
}

// The same device opened once more for the untimed wait's reads: non-blocking to open (a line
// without carrier must not hold the open), then blocking.  -1 when it cannot be done.
int OpenBlockingReader(const std::filesystem::path& node) {
  const int fd = ::open(node.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

FT_STATUS SerialPort::Open(const std::filesystem::path& node, const std::string& serial,
                           std::shared_ptr<SerialPort>* port, std::string* failure) {
  const auto fail = [&](const char* why, int error) {
    if (failure != nullptr) {
      *failure = why != nullptr ? why : std::string();
      if (error != 0) *failure += (why != nullptr ? ": " : "") + std::string(std::strerror(error));
    }
    return FT_DEVICE_NOT_OPENED;
  };
  const int fd = ::open(node.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(nullptr, errno);
  termios settings{};
  struct stat info {};
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    return error == EWOULDBLOCK ? fail("in use by another program (it holds a lock)", 0)
                                : fail("cannot be locked", error);
  }
  if (!::isatty(fd)) {
    ::close(fd);
    return fail("not a terminal", 0);
  }
  if (::fstat(fd, &info) != 0 || ::tcgetattr(fd, &settings) != 0) {
    const int error = errno;
    ::close(fd);
    return fail("cannot read its settings", error);
  }
  MakeRaw(settings);
  const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  const int waiter_wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // The second open comes after the raw settings (CLOCAL) and before TIOCEXCL, which would
  // refuse it.
  const int line_fd =
      ::tcsetattr(fd, TCSANOW, &settings) == 0 && wake_fd >= 0 && waiter_wake_fd >= 0
          ? OpenBlockingReader(node)
          : -1;
  if (line_fd < 0) {
    const int error = errno;
    if (wake_fd >= 0) ::close(wake_fd);
    if (waiter_wake_fd >= 0) ::close(waiter_wake_fd);
    ::close(fd);
    return fail("cannot be set up", error);
  }
  ::ioctl(fd, TIOCEXCL);  // keeps other openers out (root passes it; flock still holds)
  InstallLineReadWakeHandler();
  port->reset(new SerialPort(fd, line_fd, wake_fd, waiter_wake_fd, info.st_rdev, serial));
  return FT_OK;
}

SerialPort::SerialPort(int fd, int line_fd, int wake_fd, int waiter_wake_fd, dev_t device,
                       std::string serial)
    : fd_(fd),
      line_fd_(line_fd),
      wake_fd_(wake_fd),
      waiter_wake_fd_(waiter_wake_fd),
      device_(device),
      serial_(std::move(serial)) {}

SerialPort::~SerialPort() {
  ::close(waiter_wake_fd_);
  ::close(wake_fd_);
  ::close(line_fd_);
  ::close(fd_);  // also releases the lock
}

FT_STATUS SerialPort::Failed() { return FT_IO_ERROR; }

void SerialPort::MarkLost() {
  if (lost_.exchange(true)) return;
  LogF(0, "Converter %s is gone", serial_.c_str());
}

template <typename Change>
FT_STATUS SerialPort::ChangeSettings(Change change) {
  if (!usable()) return Failed();
  MutexLock hold(settings_lock_);
  termios settings{};
  if (::tcgetattr(fd_, &settings) != 0) {
    if (errno == EIO) MarkLost();
    return FT_IO_ERROR;
  }
  const FT_STATUS status = change(settings);
  if (status != FT_OK) return status;
  if (::tcsetattr(fd_, TCSANOW, &settings) != 0) {
    if (errno == EIO) MarkLost();
    return FT_IO_ERROR;
  }
  return FT_OK;
}

FT_STATUS SerialPort::SetBaudRate(ULONG baud) {
  for (const auto& entry : kBauds) {
    if (entry.baud != baud) continue;
    return ChangeSettings([&](termios& settings) {
      return cfsetspeed(&settings, entry.speed) == 0 ? FT_OK : FT_INVALID_PARAMETER;
    });
  }
  return FT_INVALID_PARAMETER;
}

FT_STATUS SerialPort::SetDataCharacteristics(UCHAR bits, UCHAR stop, UCHAR parity) {
  if (bits != FT_BITS_8 && bits != kBits7) return FT_INVALID_PARAMETER;
  if (stop != FT_STOP_BITS_1 && stop != kStopBits2) return FT_INVALID_PARAMETER;
  if (parity > kParitySpace) return FT_INVALID_PARAMETER;
  return ChangeSettings([&](termios& settings) {
    settings.c_cflag &= ~(CSIZE | CSTOPB | PARENB | PARODD | CMSPAR);
    settings.c_cflag |= bits == FT_BITS_8 ? CS8 : CS7;
    if (stop == kStopBits2) settings.c_cflag |= CSTOPB;
    if (parity != FT_PARITY_NONE) settings.c_cflag |= PARENB;
    if (parity == kParityOdd || parity == kParityMark) settings.c_cflag |= PARODD;
    if (parity == kParityMark || parity == kParitySpace) settings.c_cflag |= CMSPAR;
    return FT_OK;
  });
}

FT_STATUS SerialPort::SetFlowControl(std::uint16_t flow, UCHAR xon, UCHAR xoff) {
  if (flow != kFlowNone && flow != FT_FLOW_RTS_CTS && flow != kFlowXonXoff) {
    return FT_INVALID_PARAMETER;  // DTR/DSR handshake has no termios form
  }
  return ChangeSettings([&](termios& settings) {
    settings.c_cflag &= ~CRTSCTS;
    settings.c_iflag &= ~(IXON | IXOFF | IXANY);
    if (flow == FT_FLOW_RTS_CTS) settings.c_cflag |= CRTSCTS;
    if (flow == kFlowXonXoff) {
      settings.c_iflag |= IXON | IXOFF;
      settings.c_cc[VSTART] = xon;
      settings.c_cc[VSTOP] = xoff;
    }
    return FT_OK;
  });
}

FT_STATUS SerialPort::SetTimeouts(ULONG read_ms, ULONG write_ms) {
  if (!usable()) return Failed();
  read_timeout_ms_ = read_ms;
  write_timeout_ms_ = write_ms;
  return FT_OK;
}

FT_STATUS SerialPort::Purge(ULONG mask) {
  if (!usable()) return Failed();
  const bool rx = (mask & FT_PURGE_RX) != 0;
  const bool tx = (mask & FT_PURGE_TX) != 0;
  if (!rx && !tx) return FT_OK;
  if (rx) {
    MutexLock hold(rx_lock_);
    queue_begin_ = queue_end_ = 0;
    queued_ = 0;
  }
  if (::tcflush(fd_, rx && tx ? TCIOFLUSH : rx ? TCIFLUSH : TCOFLUSH) != 0) {
    if (errno == EIO) MarkLost();
    return FT_IO_ERROR;
  }
  return FT_OK;
}

FT_STATUS SerialPort::FillQueueLocked() {
  queue_begin_ = queue_end_ = 0;
  for (;;) {
    const ssize_t n = ::read(fd_, queue_.get(), kQueueSize);
    if (n > 0) {
      queue_end_ = static_cast<std::size_t>(n);
      break;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;  // nothing waiting
    MarkLost();                           // end of file (hang-up) or a failing device
    return FT_IO_ERROR;
  }
  queued_ = queue_end_;
  return FT_OK;
}

DWORD SerialPort::TakeQueuedLocked(std::uint8_t* into, DWORD count) {
  const std::size_t taken = std::min<std::size_t>(count, queue_end_ - queue_begin_);
  std::memcpy(into, queue_.get() + queue_begin_, taken);
  queue_begin_ += taken;
  queued_ = queue_end_ - queue_begin_;
  return static_cast<DWORD>(taken);
}

FT_STATUS SerialPort::QueueStatus(DWORD* rx_queue, DWORD* tx_queue) {
  *rx_queue = 0;
  *tx_queue = 0;
  if (!usable()) return Failed();
  {
    MutexLock hold(rx_lock_);
    if (queue_begin_ == queue_end_ && blocked_reads_ == 0) {
      if (FillQueueLocked() != FT_OK) return FT_IO_ERROR;
    }
    *rx_queue = static_cast<DWORD>(queue_end_ - queue_begin_);
  }
  // Only a write in progress or one made since the out queue was last seen empty can have left
  // bytes in it: a port that only receives asks the kernel nothing here.
  const std::uint64_t writes = writes_done_.load();
  if (writes_in_progress_.load() > 0 || writes != writes_seen_sent_.load()) {
    int queued = 0;
    if (::ioctl(fd_, TIOCOUTQ, &queued) != 0) {
      if (errno == EIO) MarkLost();
      return FT_IO_ERROR;
    }
    *tx_queue = static_cast<DWORD>(queued < 0 ? 0 : queued);
    if (queued <= 0) writes_seen_sent_ = writes;  // every write counted in `writes` has gone
  }
  return FT_OK;
}

bool SerialPort::WaitReady(short events, int timeout_ms) {
  pollfd fds[2] = {{fd_, events, 0}, {wake_fd_, POLLIN, 0}};
  for (;;) {
    const int ready = ::poll(fds, 2, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || fds[1].revents != 0) return false;
    return fds[0].revents != 0;  // ready, or a hang-up that the next call reports
  }
}

template <typename Step>
FT_STATUS SerialPort::Transfer(Step step, short events, ULONG timeout_ms, DWORD count,
                               DWORD* moved) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  DWORD done = 0;
  while (done < count) {
    const ssize_t n = step(done);
    if (n > 0) {
      done += static_cast<DWORD>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    const bool hang_up = n == 0 && events == POLLIN;  // end of file; a write of 0 just waits
    if (hang_up || (n < 0 && errno != EAGAIN)) {      // or a failing device
      if (hang_up || errno == EIO) MarkLost();
      *moved = done;
      return FT_IO_ERROR;
    }
    if (timeout_ms != 0 && Clock::now() >= deadline) break;
    WaitReady(events, timeout_ms == 0 ? -1 : RemainingMs(deadline));
    if (!usable()) {
      *moved = done;
      return Failed();
    }
  }
  *moved = done;
  return FT_OK;
}

FT_STATUS SerialPort::Read(void* buffer, DWORD count, DWORD* read) {
  *read = 0;
  if (!usable()) return Failed();
  auto* bytes = static_cast<std::uint8_t*>(buffer);
  DWORD queued = 0;
  {
    MutexLock hold(rx_lock_);
    queued = TakeQueuedLocked(bytes, count);
    if (queued == count) {
      *read = queued;
      return FT_OK;
    }
    ++blocked_reads_;
  }
  DWORD rest = 0;
  const FT_STATUS status = Transfer(
      [&](DWORD done) { return ::read(fd_, bytes + queued + done, count - queued - done); }, POLLIN,
      read_timeout_ms_.load(), count - queued, &rest);
  {
    MutexLock hold(rx_lock_);
    --blocked_reads_;
  }
  *read = queued + rest;
  return status;
}

FT_STATUS SerialPort::Write(const void* buffer, DWORD count, DWORD* written) {
  *written = 0;
  if (!usable()) return Failed();
  const auto* bytes = static_cast<const std::uint8_t*>(buffer);
  ++writes_in_progress_;
  const FT_STATUS status =
      Transfer([&](DWORD done) { return ::write(fd_, bytes + done, count - done); }, POLLOUT,
               write_timeout_ms_.load(), count, written);
  ++writes_done_;
  --writes_in_progress_;
  return status;
}

FT_STATUS SerialPort::SetLowLatency(const std::filesystem::path& sysfs_root) {
  if (!usable()) return Failed();
  char device[32];
  std::snprintf(device, sizeof device, "%u:%u", major(device_), minor(device_));
  const auto timer = sysfs_root / "dev" / "char" / device / "device" / "latency_timer";
  const int file = ::open(timer.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (file >= 0) {
    const bool written = ::write(file, "1", 1) == 1;
    ::close(file);
    if (written) return FT_OK;
  }
  serial_struct serial{};
  if (::ioctl(fd_, TIOCGSERIAL, &serial) != 0) return FT_OTHER_ERROR;
  serial.flags |= ASYNC_LOW_LATENCY;
  return ::ioctl(fd_, TIOCSSERIAL, &serial) == 0 ? FT_OK : FT_OTHER_ERROR;
}

bool SerialPort::AttachEvent(AutoResetEvent* event) {
  MutexLock hold(event_lock_);
  if (event_ != nullptr && event_ != event) event_->SetSource(nullptr);
  event_ = nullptr;
  if (event == nullptr || closed_) return true;
  event->SetSource(shared_from_this());
  event_ = event;
  return true;
}

bool SerialPort::Await(int timeout_ms) {
  if (queued_.load() > 0 && usable()) return true;  // bytes already taken from the line
  if (!usable()) {
    // A lost or closed port no longer releases the waiter: it sleeps until the event wakes it.
    pollfd wake{waiter_wake_fd_, POLLIN, 0};
    ::poll(&wake, 1, timeout_ms);
    return false;
  }
  if (timeout_ms < 0) return AwaitLine();
  // A timed wait (tests, tools): the port's descriptor and the waiter's wake descriptor.  Close()
  // detaches the port from the event, which wakes the waiter through Wake().
  pollfd fds[2] = {{fd_, POLLIN, 0}, {waiter_wake_fd_, POLLIN, 0}};
  const int ready = ::poll(fds, 2, timeout_ms);
  if (ready <= 0 || !usable()) return false;
  if ((fds[0].revents & (POLLHUP | POLLERR)) != 0) {
    MarkLost();  // reported once: the waiter's next call fails
    return true;
  }
  return (fds[0].revents & POLLIN) != 0;
}

bool SerialPort::AwaitLine() {
  {
    MutexLock hold(rx_lock_);
    if (queue_end_ > queue_begin_) return true;
    ++blocked_reads_;  // QueueStatus leaves the line to this read
  }
  ssize_t got = -1;
  int error = EINTR;
  if (BeginLineRead()) {
    got = ::read(line_fd_, landing_.get(), kQueueSize);
    error = errno;
    EndLineRead();
  }
  {
    MutexLock hold(rx_lock_);
    --blocked_reads_;
    if (got > 0) {
      // The queue is still empty: nothing else reads the line into it while blocked_reads_
      // counts this read, and a purge only empties it.
      std::swap(queue_, landing_);
      queue_begin_ = 0;
      queue_end_ = static_cast<std::size_t>(got);
      queued_ = queue_end_;
    }
  }
  if (got > 0) return true;
  if (got < 0 && error == EINTR) return false;  // interrupted: the event decides
  MarkLost();  // end of file (hang-up) or a failing device: released once, later calls fail
  return true;
}

bool SerialPort::BeginLineRead() {
  MutexLock hold(wake_lock_);
  if (std::exchange(interrupt_pending_, false)) return false;
  in_line_read_ = true;
  line_reader_ = ::pthread_self();
  return true;
}

void SerialPort::EndLineRead() {
  MutexLock hold(wake_lock_);
  in_line_read_ = false;
  // Met by this wait's return.  Only a pending Wake() waits for the read to end: every other
  // wake-up (each arrival) skips the notification.
  if (std::exchange(interrupt_pending_, false)) read_ended_.notify_all();
}

void SerialPort::Wake() {
  if (!waiter_wake_written_.exchange(true)) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(waiter_wake_fd_, &one, sizeof one);
  }
  InterruptLineRead();
}

void SerialPort::ClearWake() {
  if (waiter_wake_written_.load()) {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t ignored = ::read(waiter_wake_fd_, &count, sizeof count);
    // After the read: a Wake() in between finds the flag still set and writes nothing, which is
    // fine, since the event looks at its own state before the waiter sleeps again.
    waiter_wake_written_.store(false);
  }
}

void SerialPort::InterruptLineRead() {
  UniqueMutexLock hold(wake_lock_);
  interrupt_pending_ = true;
  // A signal that comes between BeginLineRead and the read itself cannot end the read: repeat it
  // until the read has returned.
  while (in_line_read_) {
    ::pthread_kill(line_reader_, LineReadWakeSignal());
    read_ended_.wait_for(hold.native(), std::chrono::milliseconds(1));
  }
}

bool SerialPort::CheckAlive() {
  if (!usable()) return false;
  pollfd probe{fd_, POLLIN, 0};
  if (::poll(&probe, 1, 0) > 0 && (probe.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
    MarkLost();
    return false;
  }
  return true;
}

void SerialPort::Close() {
  closed_ = true;
  {
    MutexLock hold(event_lock_);
    if (event_ != nullptr) event_->SetSource(nullptr);
    event_ = nullptr;
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t ignored = ::write(wake_fd_, &one, sizeof one);
}

}  // namespace acqd
