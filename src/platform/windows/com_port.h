// One open COM port standing for a converter: the Windows side of the D2XX calls on a handle.
//
// Contract:
// - Open() opens "\\.\COMn" for overlapped I/O, exclusively (no sharing), and sets it raw: binary,
//   8N1, no flow control, no character replaced or dropped, errors never abort I/O, DTR and RTS
//   on.  The port's time-outs are set once so that a read returns once bytes have come and the
//   line has been quiet for 1 ms (ReadIntervalTimeout 1, no total time-out): every wait for
//   bytes, with or without a limit, is an overlapped ReadFile with WaitForMultipleObjects on its
//   completion, a wake event and the close event, and a wait that ends otherwise cancels its
//   read (CancelIoEx) and keeps what the read had taken.  No thread of its own.
// - Owned through std::shared_ptr: every call in progress holds a reference, so Close() never
//   frees what another thread uses.  The handle is closed when the last reference goes.
// - Close() wakes every call blocked in a read, a write or the event's wait (they return
//   FT_IO_ERROR) and makes every later call fail; it also detaches the port from the event.
// - Received bytes: the port keeps a receive queue as the vendor's library does.  QueueStatus
//   reports the queue's fill, or when it is empty the driver's count (ClearCommError); Read hands
//   out the queue first and then reads the line.  The event's wait (Await, no time limit for the
//   reader) reads the line into the queue, so a wake-up costs one read.
// - A port whose device goes away (a read, write or ClearCommError fails with anything but a
//   cancel: unplugged USB, the far end of a mapped pseudo-terminal hung up) is "lost": one log
//   line at level 0, "Converter <serial> is gone", and every later call fails with FT_IO_ERROR.
// - Read waits for `count` bytes at most the read time-out; Write at most the write time-out
//   (0: no limit; Close still wakes them).  Both report what they moved and return FT_OK when the
//   time-out ends them.
// - Thread-safe: calls may come from several threads at once; reads of the line (the event's
//   wait, Read) take turns.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/auto_reset_event.h"
#include "base/ftd2xx.h"
#include "base/thread_safety.h"

namespace acqd {

class ComPort final : public EventSource, public std::enable_shared_from_this<ComPort> {
 public:
  // FT_OK and the port, or FT_DEVICE_NOT_OPENED when it cannot be opened or configured.
  // `name` is the port's name ("COM5"); `serial` the converter's serial number for the log.
  static FT_STATUS Open(const std::string& name, const std::string& serial,
                        std::shared_ptr<ComPort>* port);
  ~ComPort() override;
  ComPort(const ComPort&) = delete;
  ComPort& operator=(const ComPort&) = delete;

  FT_STATUS SetBaudRate(ULONG baud);
  FT_STATUS SetDataCharacteristics(UCHAR bits, UCHAR stop, UCHAR parity);
  FT_STATUS SetFlowControl(std::uint16_t flow, UCHAR xon, UCHAR xoff);
  FT_STATUS SetTimeouts(ULONG read_ms, ULONG write_ms);
  FT_STATUS Purge(ULONG mask);
  FT_STATUS QueueStatus(DWORD* rx_queue, DWORD* tx_queue);
  FT_STATUS Read(void* buffer, DWORD count, DWORD* read);
  FT_STATUS Write(const void* buffer, DWORD count, DWORD* written);

  // The receive event (nullptr: none).
  void AttachEvent(AutoResetEvent* event);
  // EventSource.
  bool Await(int timeout_ms) override;
  void Wake() override;
  void ClearWake() override;
  // Asks the driver for the line's state; false (and lost) when the device has gone.
  bool CheckAlive();
  void Close();

  const std::string& name() const { return name_; }
  const std::string& serial() const { return serial_; }
  bool usable() const { return !lost_.load() && !closed_.load(); }

 private:
  ComPort(void* handle, std::string name, std::string serial);

  enum class LineRead { kGot, kTimeout, kWoken, kFailed };
  // One overlapped read of at most `count` bytes into `into`, waiting at most `timeout_ms`
  // (< 0: no limit) and, when `wakeable`, until Wake().  `got` is what arrived.
  LineRead ReadLine(std::uint8_t* into, DWORD count, int timeout_ms, bool wakeable, DWORD* got);
  template <typename Change>
  FT_STATUS ChangeState(Change change);
  void MarkLost();
  // Moves up to `count` queued bytes to `into`; returns how many.
  DWORD TakeQueuedLocked(std::uint8_t* into, DWORD count) REQUIRES(rx_lock_);

  static constexpr std::size_t kQueueSize = 16384;

  void* const handle_;     // the port, opened for overlapped I/O
  void* const read_done_;  // manual-reset events of the read and the write in progress
  void* const write_done_;
  void* const wake_;          // manual-reset: Wake() sets it, ClearWake() clears it
  void* const closed_event_;  // manual-reset: set once by Close()
  const std::string name_;
  const std::string serial_;
  std::atomic<bool> lost_{false};
  std::atomic<bool> closed_{false};
  std::atomic<ULONG> read_timeout_ms_{0};
  std::atomic<ULONG> write_timeout_ms_{0};
  Mutex settings_lock_;  // serialises read-modify-write of the line settings
  Mutex event_lock_;
  AutoResetEvent* event_ GUARDED_BY(event_lock_) = nullptr;
  // One read of the line at a time (the read event is shared); the holder may read the line into
  // the queue's memory while the queue is empty (see Await).
  Mutex line_lock_;
  Mutex write_lock_;  // one write at a time (the write event is shared)
  Mutex rx_lock_;
  const std::unique_ptr<std::uint8_t[]> queue_{new std::uint8_t[kQueueSize]};
  std::size_t queue_begin_ GUARDED_BY(rx_lock_) = 0;
  std::size_t queue_end_ GUARDED_BY(rx_lock_) = 0;
  std::atomic<std::size_t> queued_{0};
};

}  // namespace acqd
