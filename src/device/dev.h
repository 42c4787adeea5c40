// Dev: the daemon's channel to one attached converter and the sensor behind it.
//
// Contract:
// - Ownership: DevTable owns every Dev; only the device section (main thread) creates and destroys
//   them.  A Dev owns its threads, events, locks and queued command blocks, and embeds the
//   SensorState (identity, layout, values, record buffer and recording file).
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
// - Locks: BufferLock guards WriteBuffers and TxSequence (the writer holds it while it writes a
//   frame).  The SensorState's StateLock guards the sensor state: rd_thread holds it while a packet
//   is handled, the main thread while it starts, stops or reads a recording.  The main thread
//   never waits for BufferLock while it holds StateLock.  Flags and counters shared without a lock
//   are atomics.
// - Errors: device calls report D2XX statuses; DevInit returns the first failing one.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/auto_reset_event.h"
#include "device/ftd2xx.h"
#include "protocol/sensor_state.h"
#include "protocol/wire_format.h"

namespace acqd {

inline constexpr int WR_BUFFERS = 10;
class Dev {
 public:
  Dev();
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
  int DevSend(std::unique_ptr<CommandBlock>& block);

  // --- Sensor (protocol/SensorState) -------------------------------------------------------

  // Handles one complete frame (L+6 bytes from the ':') on rd_thread; see SensorState.
  void HandlePacket(const std::uint8_t* frame) { Sensor.HandlePacket(frame, {BaudConfirmed, BaudRate}); }
  // Recording operations for the main thread; see SensorState.
  void StartRecording(const std::string& recFileName, std::int32_t format, std::uint32_t gridStep) {
    Sensor.StartRecording(recFileName, format, gridStep);
  }
  void StopRecording() { Sensor.StopRecording(); }
  // Teardown: what cannot be written by now is dropped, and counted in the log.
  void EndRecordingForGood() { Sensor.StopRecordingForGood(); }
  // A consistent copy of what the status files publish, read under the sensor's lock.
  using SensorSnapshot = SensorState::Snapshot;
  SensorSnapshot ReadSensor() { return Sensor.Read(BaudConfirmed); }

  char SerialNumber[30] = {};
  FT_HANDLE Handle = nullptr;
  bool Present = false;  // main thread only
  std::atomic<bool> Terminate{false};
  std::atomic<bool> BaudConfirmed{false};
  std::atomic<std::int32_t> TracedReads{0};
  std::atomic<std::int32_t> BaudRate{115200};
  std::unique_ptr<CommandBlock> WriteBuffers[WR_BUFFERS];
  std::uint8_t TxSequence = 1;
  AutoResetEvent RxEvent;
  AutoResetEvent TxEvent;
  std::mutex BufferLock;
  std::thread WriterThread;
  std::thread ReaderThread;
  // Threads started and not yet ended, so that teardown's grace ends as soon as both have ended.
  std::mutex ThreadsLock;
  std::condition_variable ThreadEnded;
  int RunningThreads = 0;  // guarded by ThreadsLock

  SensorState Sensor;
};

void wr_thread(Dev* dev);
void rd_thread(Dev* dev);

}  // namespace acqd
