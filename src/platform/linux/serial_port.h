// One open serial port standing for a converter: the Linux side of the D2XX calls on a handle.
//
// Contract:
// - Open() opens the node O_RDWR | O_NOCTTY | O_NONBLOCK, takes it exclusively (flock, which also
//   keeps out a second open in this process, and TIOCEXCL), and puts it in raw mode at once
//   (cfmakeraw: no byte is translated or swallowed in either direction, no XON/XOFF, no CR/LF
//   mapping, no output processing, no echo), 8N1, receiver on, modem lines ignored.
// - Owned through std::shared_ptr: every call in progress holds a reference, so Close() never
//   frees what another thread uses.  The descriptors are closed when the last reference goes.
// - Close() wakes every call blocked in Read or Write (they return FT_IO_ERROR) and makes every
//   later call fail; it also detaches the port from the receive event.
// - Received bytes: QueueStatus takes what the line holds with one non-blocking read(2) into the
//   port's own receive queue (as the vendor library keeps one) when that queue is empty, and
//   reports its fill; Read hands out the queue first and then reads the line.  So a reader that
//   asks for the count and then reads it makes one read(2) per wake-up and no ioctl.  While a Read
//   is blocked, QueueStatus leaves the line to it (and reports the queue, empty by then).
// - The receive event: AttachEvent makes the port the event's source (base/auto_reset_event.h).
//   A wait without a time limit (the reader's) is one blocking read(2) of the line into the
//   receive queue, on a second, blocking open of the same device made by Open(): a wake-up costs
//   that one system call, as for a plain `cat` of the line, and the count and the read that
//   follow are served from the queue.  Wake() (a Set() of the event, Close() detaching the
//   port) ends that read with a signal to the waiting thread (SIGRTMIN, whose handler does
//   nothing and which restarts no call), repeated until the read has returned, since a signal
//   that comes just before the read begins cannot end it.  A wait with a time limit (tests,
//   tools) sleeps in poll(2) on the port's descriptor and the port's own wake descriptor for the
//   waiter, which Wake() writes and ClearWake() reads back.
//   Either is released while the queue or the line holds bytes (level-triggered: no re-arming),
//   and once on a hang-up, which marks the port lost; a lost or closed port no longer releases
//   it.
// - A port whose device goes away (hang-up, EIO, end of file) is "lost": one log line at level 0,
//   "Converter <serial> is gone", and every later call fails with FT_IO_ERROR.
// - Read waits for `count` bytes at most the read time-out; Write waits for room at most the
//   write time-out.  Both report what they moved and return FT_OK when the time-out ends them.
//   A time-out of 0 means no limit (Close still wakes the call).
// - Thread-safe: calls may come from several threads at once.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <string>

#include "base/auto_reset_event.h"
#include "base/ftd2xx.h"
#include "base/thread_safety.h"

namespace acqd {

class SerialPort final : public EventSource, public std::enable_shared_from_this<SerialPort> {
 public:
  // FT_OK and the port, or FT_DEVICE_NOT_OPENED when the node cannot be opened, locked or
  // configured; then `failure`, when given, says why in words.
  static FT_STATUS Open(const std::filesystem::path& node, const std::string& serial,
                        std::shared_ptr<SerialPort>* port, std::string* failure = nullptr);
  ~SerialPort() override;
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  FT_STATUS SetBaudRate(ULONG baud);
  FT_STATUS SetDataCharacteristics(UCHAR bits, UCHAR stop, UCHAR parity);
  FT_STATUS SetFlowControl(std::uint16_t flow, UCHAR xon, UCHAR xoff);
  FT_STATUS SetTimeouts(ULONG read_ms, ULONG write_ms);
  FT_STATUS Purge(ULONG mask);
  FT_STATUS QueueStatus(DWORD* rx_queue, DWORD* tx_queue);
  FT_STATUS Read(void* buffer, DWORD count, DWORD* read);
  FT_STATUS Write(const void* buffer, DWORD count, DWORD* written);
  // FTDI latency timer to 1 ms: <sysfs>/dev/char/<major>:<minor>/device/latency_timer when it
  // exists, otherwise the ASYNC_LOW_LATENCY flag.  FT_OK when either took effect.
  FT_STATUS SetLowLatency(const std::filesystem::path& sysfs_root);

  // The receive event (nullptr: none); false when the event cannot take the port as its source.
  bool AttachEvent(AutoResetEvent* event);
  // EventSource: the receive event's waiter sleeps here.
  bool Await(int timeout_ms) override;
  void Wake() override;
  void ClearWake() override;
  // Polls the descriptor once without waiting; a hang-up marks the port lost.  True while usable.
  bool CheckAlive();
  void Close();

  int fd() const { return fd_; }
  dev_t device() const { return device_; }
  const std::string& serial() const { return serial_; }
  bool lost() const { return lost_.load(); }
  bool usable() const { return !lost_.load() && !closed_.load(); }

 private:
  SerialPort(int fd, int line_fd, int wake_fd, int waiter_wake_fd, dev_t device,
             std::string serial);
  // Applies a change to the line settings; FT_IO_ERROR (and lost) when the device is gone.
  template <typename Change>
  FT_STATUS ChangeSettings(Change change) EXCLUDES(settings_lock_);
  // The loop of Read and Write: `step(offset)` moves bytes from `offset` on (one read(2) or
  // write(2) of the rest) until `count` are moved, waiting for `events` in between, at most
  // `timeout_ms` (0: no limit).  A read of 0 bytes is a hang-up; EIO marks the port lost.
  template <typename Step>
  FT_STATUS Transfer(Step step, short events, ULONG timeout_ms, DWORD count, DWORD* moved);
  void MarkLost();
  // Waits until the descriptor is ready for `events` or the port is closed; false on time-out,
  // close or error.  `timeout_ms` < 0: no limit.
  bool WaitReady(short events, int timeout_ms);
  FT_STATUS Failed();  // the status for a call on a port that is lost or closed

  // With rx_lock_ held and the queue empty: one read(2) of what the line holds into the queue.
  FT_STATUS FillQueueLocked() REQUIRES(rx_lock_);
  // With rx_lock_ held: moves up to `count` queued bytes to `into`; returns how many.
  DWORD TakeQueuedLocked(std::uint8_t* into, DWORD count) REQUIRES(rx_lock_);

  // An untimed Await: bytes already queued, or one blocking read of the line into the queue.
  // True when bytes are queued or the port was found lost; false when interrupted.
  bool AwaitLine() EXCLUDES(rx_lock_, wake_lock_);
  // Around that read: whether it may begin (no Wake pending), and its end.
  bool BeginLineRead() EXCLUDES(wake_lock_);
  void EndLineRead() EXCLUDES(wake_lock_);
  // Ends the untimed wait's read (see Wake).
  void InterruptLineRead() EXCLUDES(wake_lock_);

  static constexpr std::size_t kQueueSize = 16384;

  const int fd_;
  const int line_fd_;         // the device opened once more, blocking: the untimed wait reads here
  const int wake_fd_;         // eventfd, signalled by Close
  const int waiter_wake_fd_;  // eventfd, signalled by Wake: ends a timed wait of the event's waiter
  std::atomic<bool> waiter_wake_written_{false};  // waiter_wake_fd_ written and not yet read back
  const dev_t device_;
  const std::string serial_;
  std::atomic<bool> lost_{false};
  std::atomic<bool> closed_{false};
  std::atomic<ULONG> read_timeout_ms_{0};
  std::atomic<ULONG> write_timeout_ms_{0};
  Mutex settings_lock_;  // serialises read-modify-write of the termios settings (the kernel's)
  Mutex event_lock_;
  AutoResetEvent* event_ GUARDED_BY(event_lock_) = nullptr;
  Mutex rx_lock_;
  std::unique_ptr<std::uint8_t[]> queue_ GUARDED_BY(rx_lock_){new std::uint8_t[kQueueSize]};
  std::size_t queue_begin_ GUARDED_BY(rx_lock_) = 0;
  std::size_t queue_end_ GUARDED_BY(rx_lock_) = 0;
  std::atomic<std::size_t> queued_{0};  // queue_end_ - queue_begin_, for Await without the lock
  int blocked_reads_ GUARDED_BY(rx_lock_) = 0;  // Reads (and the untimed wait) waiting for the line
  // What the untimed wait's read lands in, swapped with the empty queue afterwards; touched by
  // the waiting thread alone outside rx_lock_.
  std::unique_ptr<std::uint8_t[]> landing_{new std::uint8_t[kQueueSize]};
  Mutex wake_lock_;
  std::condition_variable read_ended_;
  bool interrupt_pending_ GUARDED_BY(wake_lock_) = false;  // a Wake() not yet met by a wait
  bool in_line_read_ GUARDED_BY(wake_lock_) = false;       // the untimed wait may be in its read(2)
  pthread_t line_reader_ GUARDED_BY(wake_lock_){};         // the thread that is
  // The transmit count is asked of the kernel only while a write may have left bytes queued.
  std::atomic<int> writes_in_progress_{0};
  std::atomic<std::uint64_t> writes_done_{0};
  std::atomic<std::uint64_t> writes_seen_sent_{0};  // writes_done_ when the queue was seen empty
};

}  // namespace acqd
