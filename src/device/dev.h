// Dev: the daemon's channel to one attached converter and the sensor behind it.
//
// Contract:
// - Ownership: the daemon context's DevTable owns every Dev; only the device section (main
//   thread) creates and destroys them.  What a Dev shares with the rest of the daemon (the timing
//   of recordings, the change flags, the trace switches) is handed in at construction (DevLink)
//   and outlives it.  A Dev owns its threads, events, locks and queued command blocks, and embeds
//   the SensorState (identity, layout, values, record buffer and recording file).
// - Lifetime: constructed with nothing open; DevInit() starts wr_thread and rd_thread, opens and
//   configures the converter named by SerialNumber.  Destruction runs DevTerminate(), which is
//   safe whether DevInit() succeeded, failed or never ran: it wakes both threads, gives them a
//   grace of at most 100 ms (it ends as soon as both threads have ended), closes the converter
//   (waking a writer blocked in FT_Write), joins both threads, and writes out any records still
//   buffered.  No thread is ever killed, and none touches the Dev after it is destroyed.  Command
//   blocks still queued are released unwritten.
// - Threads: the main thread calls DevInit, DevSend, the recording operations and the readers of
//   the sensor's state; wr_thread writes queued commands; rd_thread frames received bytes and
//   hands each frame to HandlePacket.
// - Locks: BufferLock() guards the command queue and the frame sequence number (the writer holds
//   it while it writes a frame).  The SensorState's StateLock guards the sensor state: rd_thread
//   holds it while a packet is handled, the main thread while it starts, stops or reads a
//   recording.  The main thread never waits for BufferLock while it holds StateLock.  Flags and
//   counters shared without a lock are atomics; the loops reach them through the methods below.
// - Errors: device calls report D2XX statuses; DevInit returns the first failing one, and
//   FT_INSUFFICIENT_RESOURCES when a thread cannot be started (logged, level 0).  A converter
//   whose latency cannot be lowered is used anyway (logged, level 3); a failing FT_Close is
//   logged (level 1) unless the converter was never opened or is gone.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/auto_reset_event.h"
#include "base/thread_safety.h"
#include "base/ftd2xx.h"
#include "device/reader.h"
#include "protocol/sensor_state.h"
#include "protocol/wire_format.h"

namespace acqd {

inline constexpr int WR_BUFFERS = 10;

// The trace switches of settings/serversettings.txt: reads traced after each written frame, and
// bytes listed per traced read.  Set at startup, before any Dev exists; read-only afterwards.  By
// default the first read after every written command (the reply) is traced with up to 64 bytes;
// a measurement stream, which follows no command, is not.
struct TraceSwitches {
  static constexpr std::int32_t kDefaultPacketsTrace = 1;
  static constexpr std::int32_t kDefaultBytesTrace = 64;
  std::int32_t PacketsTrace = kDefaultPacketsTrace;
  std::int32_t BytesTrace = kDefaultBytesTrace;
};

// What every Dev shares with the daemon; all of it outlives the Dev.
struct DevLink {
  TimingPolicy& timing;
  ChangeFlags& changes;
  const TraceSwitches& trace;
  RecordWriter& writer;  // takes the recordings' records to their files
  FrameTap* tap;         // sees every dispatched frame (a test seam, device/reader.h); may be null
};

struct DevTestAccess;

class Dev {
 public:
  explicit Dev(const DevLink& link);
  ~Dev();  // runs DevTerminate()
  Dev(const Dev&) = delete;
  Dev& operator=(const Dev&) = delete;

  // --- Channel (device/) ----------------------------------------------------------------------

  // Starts both threads, opens and configures the converter; FT_OK or the first failing status.
  FT_STATUS DevInit();
  // Teardown; run by the destructor.  Idempotent.
  void DevTerminate();
  // Queues `block` (main thread) and wakes the writer.  0: queued, `block` now empty and owned by
  // the Dev.  1: all WR_BUFFERS slots are taken ("WR_BUFFERS is exceeded" is logged), or `block`
  // is null; `block` stays the caller's, who releases it.
  int DevSend(std::unique_ptr<CommandBlock>& block) EXCLUDES(buffer_lock_);

  // --- For the registry (main thread) ---------------------------------------------------------

  // Names the converter DevInit opens: at most 29 bytes of `serial` are kept.
  void SetSerialNumber(std::string_view serial);
  const char* SerialNumber() const { return serial_number_; }
  // The open converter; null before DevInit opened it.  Set by DevInit before it configures the
  // converter, which is before either thread is first woken.
  FT_HANDLE Handle() const { return handle_; }
  // The mark of the registry's mark-and-sweep.
  void SetPresent(bool present) { present_ = present; }
  bool Present() const { return present_; }
  // Set by the sensor's first identification packet; read without a lock.
  bool BaudConfirmed() const { return baud_confirmed_.load(); }
  // The baud rate in use, as the registry set it on the converter.
  void SetBaudRate(std::int32_t baud_rate) { baud_rate_.store(baud_rate); }
  std::int32_t BaudRate() const { return baud_rate_.load(); }

  // --- Sensor (protocol/SensorState) -------------------------------------------------------

  // Handles one complete frame (L+6 bytes from the ':') on rd_thread; see SensorState.
  void HandlePacket(const std::uint8_t* frame) {
    sensor_.HandlePacket(frame, {baud_confirmed_, baud_rate_});
  }
  // Recording operations for the main thread; see SensorState.
  void StartRecording(const std::string& rec_file_name, std::int32_t format,
                      std::uint32_t grid_step) {
    sensor_.StartRecording(rec_file_name, format, grid_step);
  }
  void StopRecording() { sensor_.StopRecording(); }
  // Teardown: what cannot be written by now is dropped, and counted in the log.
  void EndRecordingForGood() { sensor_.StopRecordingForGood(); }
  // A consistent copy of what the status files publish, read under the sensor's lock.
  using SensorSnapshot = SensorState::Snapshot;
  SensorSnapshot ReadSensor() { return sensor_.Read(baud_confirmed_); }
  // The trace switches, for rd_thread.
  const TraceSwitches& Trace() const { return trace_; }
  FrameTap* Tap() const { return tap_; }
  // The sensor's identity as far as the status files and the stop command need it; no lock.
  std::uint32_t Uin() const { return sensor_.Uin(); }
  bool FormatKnown() const { return sensor_.FormatKnown(); }
  // True once after each identification; the main thread takes it.
  bool TakeIdentityChanged() { return sensor_.TakeIdentityChanged(); }

  // --- For rd_thread and wr_thread ------------------------------------------------------------

  // Set once by DevTerminate; each loop looks at the top of every pass.
  bool Terminating() const { return terminate_.load(); }
  // Block until the converter signals received bytes (rd_thread) or a command is queued
  // (wr_thread), or until teardown wakes them.
  void WaitForReceived() { rx_event_.Wait(); }
  void WaitForCommand() { tx_event_.Wait(); }
  // Reads traced since the last frame was written: counted by the reader against PacketsTrace,
  // reset by the writer so that the reply is traced again.  A lost update only changes how many
  // reads are traced.
  std::int32_t TracedReads() const { return traced_reads_.load(); }
  void CountTracedRead() { traced_reads_.fetch_add(1); }
  void ResetTracedReads() { traced_reads_.store(0); }

  // Guards the command queue and the sequence number.  The writer holds it for the whole write
  // of one command, so a DevSend waits while a command is being written.
  Mutex& BufferLock() RETURN_CAPABILITY(buffer_lock_) { return buffer_lock_; }
  // The oldest queued command, or null when the queue is empty.
  const CommandBlock* OldestCommand() const REQUIRES(buffer_lock_) {
    return write_buffers_[0].get();
  }
  // Releases the oldest command and moves the others up by one.
  void ReleaseOldestCommand() REQUIRES(buffer_lock_);
  // The sequence number for the next frame, advanced: 1, 2, ..., 254, 1, ...
  std::uint8_t TakeSequence() REQUIRES(buffer_lock_);

 private:
  friend struct DevTestAccess;

  // Starts `procedure` on this Dev into `thread` and counts it as running until it returns.
  bool StartThread(std::thread& thread, void (*procedure)(Dev*));

  const TraceSwitches& trace_;
  FrameTap* const tap_;
  Mutex buffer_lock_;
  char serial_number_[30] = {};
  FT_HANDLE handle_ = nullptr;
  bool present_ = false;  // main thread only
  std::atomic<bool> terminate_{false};
  std::atomic<bool> baud_confirmed_{false};
  std::atomic<std::int32_t> traced_reads_{0};
  std::atomic<std::int32_t> baud_rate_{115200};
  std::unique_ptr<CommandBlock> write_buffers_[WR_BUFFERS] GUARDED_BY(buffer_lock_);
  std::uint8_t tx_sequence_ GUARDED_BY(buffer_lock_) = 1;
  AutoResetEvent rx_event_;
  AutoResetEvent tx_event_;
  std::thread writer_thread_;
  std::thread reader_thread_;
  // Threads started and not yet ended, so that teardown's grace ends as soon as both have ended.
  Mutex threads_lock_;
  std::condition_variable thread_ended_;
  int running_threads_ GUARDED_BY(threads_lock_) = 0;

  SensorState sensor_;
};

void wr_thread(Dev* dev);
void rd_thread(Dev* dev);

}  // namespace acqd
