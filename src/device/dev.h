// Dev: the daemon's channel to one attached converter and the sensor behind it.
//
// Contract:
// - Ownership: DevTable owns every Dev; only the device section (main thread) creates and destroys
//   them.  A Dev owns its threads, events, locks, queued command blocks, record buffer and
//   recording file name.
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
//   frame).  StateLock guards the sensor state: rd_thread holds it while a packet is handled, the
//   main thread while it starts, stops or reads a recording.  The main thread never waits for
//   BufferLock while it holds StateLock.  Flags and counters shared without a lock are atomics.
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

namespace acqd {

inline constexpr int WR_BUFFERS = 10;
inline constexpr std::size_t kRecBufferSize = 16000;
// Most sample records one measurement packet may produce: a full packet of 255 samples at a sample
// period 1000 times the grid step (1 s samples on a 1 ms grid), with room for a gap of the same
// size before it.  A packet that would need more (its samples lie implausibly far ahead of the
// recording clock) is dropped whole; see HandlePacket.
inline constexpr std::uint32_t kMaxRecordsPerPacket = 1u << 18;

// A command: byte 0 command code, byte 1 payload length L, then L payload bytes.  It carries its
// own size; bytes past L+2 are not sent, and a block shorter than L+2 bytes is not sent at all
// (the writer logs "Command block is too short" and releases it).
using CommandBlock = std::vector<std::uint8_t>;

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

  // --- Sensor protocol (protocol/) ------------------------------------------------------------

  // Handles one complete frame (L+6 bytes from the ':'); called by rd_thread, takes StateLock for
  // the whole packet.  Types 1 and 2 identify the sensor; type 65 carries samples, decoded and
  // recorded while the sensor records; any other type is ignored.  A packet is never read past
  // its frame: one whose fields need more payload than L gives is dropped (logged once per
  // streak of such packets).  Throws JsonParseError when settings/Types.txt is not valid JSON
  // (the identity is stored then, but IdentityChanged is not set); a measurement packet never
  // throws ("Catch1" is logged instead).
  void HandlePacket(const std::uint8_t* frame);

  // Recording operations for the main thread; each takes StateLock, so the reader never sees a
  // half-applied start or stop.
  // Starts a recording into `recFileName` with sample layout `format` (a DataFormat code; code 0
  // leaves ValuesPerSample as it is) on the grid `gridStep` microseconds (not 0), which becomes
  // minPeriod before Recording is set.  Records still buffered are first appended to the file
  // they belong to.  RecFill, RecClock and CurValues[0] start at 0.
  void StartRecording(const std::string& recFileName, std::int32_t format, std::uint32_t gridStep);
  // Ends a recording, if one runs: appends the records still buffered to its file and clears
  // Recording.  Records that cannot be written (the file cannot be opened) stay buffered: the
  // next StartRecording, identification or StopRecording tries them again, on the same file.
  void StopRecording();
  // The Dev's teardown: StopRecording, then records that still cannot be written are dropped and
  // their number is logged.
  void EndRecordingForGood();

  // A consistent copy of what the status files publish, read under StateLock.
  struct SensorSnapshot {
    bool BaudConfirmed;
    bool FormatKnown;
    bool Recording;
    std::uint32_t UIN;
    std::uint16_t SensorType;
    std::uint16_t SensorSubType;
    std::uint8_t SensorId;
    float CurValue;  // CurValues[0]
  };
  SensorSnapshot ReadSensor();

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

  // --- SensorState (guarded by StateLock unless atomic) ---------------------------------------
  std::mutex StateLock;
  float CurValues[3] = {0, 0, 0};
  std::uint8_t RecBuffer[kRecBufferSize];
  std::uint32_t RecClock = 0;
  std::atomic<bool> Recording{false};
  std::uint32_t RecFill = 0;
  std::uint32_t FlushThreshold = 0;
  std::atomic<std::uint32_t> UIN{0};
  std::uint16_t SensorType = 0;
  std::uint16_t SensorSubType = 0;
  std::uint8_t SensorId = 0;
  std::string RecFileName;
  std::int32_t Format = 0;
  std::int32_t ValuesPerSample = 1;
  std::atomic<bool> FormatKnown{false};
  std::atomic<bool> IdentityChanged{false};

 private:
  // --- SensorState operations (protocol/); all run under StateLock ----------------------------
  void HandleIdentification(const std::uint8_t* frame);
  // Looks the sensor's layout up in settings/Types.txt, read afresh; the last match wins.
  void LoadDataType();
  // Takes a measurement packet only while identified, recording and on a grid step above 0.
  void HandleMeasurement(const std::uint8_t* frame);
  // Decodes the samples and makes the records of one packet on the grid `gridStep`.
  void DecodeAndRecord(const std::uint8_t* frame, std::uint32_t gridStep);
  // Appends one record (RecClock, then ValuesPerSample values) to RecBuffer; writes the buffer
  // out first when the record would not fit, and drops the record if that fails.
  void AppendRecord();
  // End of a measurement packet: writes the buffer once RecFill + samples passes FlushThreshold,
  // or at once when the recording was stopped meanwhile.
  void FlushRecords(std::uint32_t samples);
  // Appends RecBuffer to RecFileName (opened only for this).  Bytes written leave the buffer, the
  // rest stays for the next try.  True when the buffer is empty afterwards.
  bool WriteBufferedRecords();
  // Logs `what` with RecFileName and the reason (`error`, an errno value, or 0 for a full
  // buffer) at level 0, unless `streak` is already set; sets it.
  void LogRecordingFailure(bool& streak, const char* what, int error);
  // Logs that a packet was dropped and `why` at level 0, unless `streak` is already set; sets it.
  void LogDroppedPacket(bool& streak, const char* why, const std::uint8_t* frame);

  // Failure streaks, each logged once: cleared by the next success of the same kind.
  bool RecOpenFailing = false;
  bool RecWriteFailing = false;
  bool RecBufferFull = false;
  bool MalformedPackets = false;
  bool FarAheadPackets = false;
  // A write of the full buffer failed during the packet being handled: no further tries in it.
  bool RecFlushBlocked = false;
};

void wr_thread(Dev* dev);
void rd_thread(Dev* dev);

}  // namespace acqd
