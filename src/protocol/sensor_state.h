// SensorState: what the daemon knows about the sensor behind one converter, and the handling of
// the packets it sends.  Each Dev embeds one.
//
// It owns the sensor's identity (UIN, type, sub-type, sensor id), its sample layout (format,
// values per sample, whether the type table knew it), the current values and the recording state
// (clock, record buffer, recording file), all guarded by StateLock.
//
// Contract:
// - Threads: the converter's reader thread calls HandlePacket; the main thread starts, stops and
//   reads.  Every operation takes StateLock itself, for its whole length, so the reader never sees
//   a half-applied start or stop and the main thread never sees half a packet.  The fields that
//   other threads read without the lock (UIN for the traces, FormatKnown and IdentityChanged for
//   the main thread) are atomics.
// - HandlePacket gets one complete frame (L+6 bytes from the ':').  Types 1 and 2 identify the
//   sensor; type 65 carries samples, decoded and recorded while the sensor records; any other type
//   is ignored.  A packet is never read past its frame: one whose fields need more payload than L
//   gives is dropped (logged once per streak of such packets).  It throws JsonParseError when
//   settings/Types.txt is not valid JSON (the identity is stored then, but IdentityChanged is not
//   set); a measurement packet never throws ("Catch1" is logged instead).
// - This is the per-converter glue: it reads the daemon's timing (TimingPolicy: minPeriod and the
//   type periods) once per packet and hands it to the pure parts (SampleDecoder, Resampler,
//   RecordBuffer), and it does the logging.  It sets SensorListChanged on an identification and
//   CurDataChanged for every measurement packet taken (ChangeFlags).  They and the recording
//   writer are handed in at construction and outlive the SensorState.
// - Recording: records leave the reader in batches (RecordBuffer's flush rule) and are handed over
//   to the recording writer (RecordWriter), whose thread alone writes the file: no operation here
//   waits for the disk, so neither the reader nor the main thread does while it holds StateLock.
//   Ending a recording (StopRecording, StartRecording, an identification with another layout; the
//   Dev stops at teardown) hands over what is still buffered and closes the recording's stream;
//   the writer writes and syncs the rest.  A hand-over the writer has no room for is dropped, and
//   logged once per streak with the file's name, and again when the streak ends with the times
//   that make the gap.  A recording's first write cuts what a crash left at the end of an
//   existing file (a torn record, a run of zero records) for the new layout's record size.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "base/thread_safety.h"
#include "protocol/change_flags.h"
#include "protocol/record_buffer.h"
#include "protocol/record_file.h"
#include "protocol/record_writer.h"
#include "protocol/recording_counters.h"
#include "protocol/resampler.h"
#include "protocol/stream_timeline.h"
#include "protocol/timing_policy.h"
#include "protocol/wire_format.h"

namespace acqd {

struct SensorStateTestAccess;

class SensorState final : private RecordBuffer::FailureReport, private RecordSink {
 public:
  // What the packet handler needs of the channel it runs on.
  struct Link {
    std::atomic<bool>& baud_confirmed;  // set on the sensor's first identification
    const std::atomic<std::int32_t>& baud_rate;
  };

  // A consistent copy of the state, read under StateLock.
  struct Snapshot {
    bool BaudConfirmed;
    bool FormatKnown;
    bool Recording;
    std::uint32_t UIN;
    std::uint16_t SensorType;
    std::uint16_t SensorSubType;
    std::uint8_t SensorId;
    float CurValue;  // CurValues[0], the value the status files publish
    float CurValues[3];
    std::int32_t Format;
    std::int32_t ValuesPerSample;
    std::uint32_t RecClock;
    std::uint32_t RecFill;
    std::uint32_t FlushThreshold;
    std::string RecFileName;
    bool HasValue;               // a sample arrived since the sensor identified itself
    std::time_t RecordingSince;  // when the latest recording started; 0: none yet
    RecordingCounters Counters;  // of the latest recording
    // The writer's counters of the running recording (records written and dropped, the last
    // error and since when); none while no recording runs.  Read without waiting for the disk.
    std::optional<RecordingStatus> RecStatus;
  };

  // `writer` takes the recordings' records.
  SensorState(TimingPolicy& timing, ChangeFlags& changes, RecordWriter& writer)
      : timing_(timing), changes_(changes), writer_(writer) {}
  SensorState(const SensorState&) = delete;
  SensorState& operator=(const SensorState&) = delete;

  void HandlePacket(const std::uint8_t* frame, const Link& link) EXCLUDES(StateLock);

  // Starts a recording into `rec_file_name` with sample layout `format` (a DataFormat code; code 0
  // leaves ValuesPerSample as it is) on the grid `grid_step` microseconds, which becomes minPeriod
  // before the recording is switched on (0 leaves minPeriod alone).  Records still buffered are
  // first appended to the file they belong to.  The clock and the first current value start at 0.
  void StartRecording(const std::string& rec_file_name, std::int32_t format,
                      std::uint32_t grid_step) EXCLUDES(StateLock);
  // Ends a recording, if one runs: appends the records still buffered to its file and switches
  // the recording off.
  void StopRecording() EXCLUDES(StateLock);
  // The end of the sensor's channel: StopRecording, then the records that still cannot be
  // written are dropped, and how many is logged.
  void StopRecordingForGood() EXCLUDES(StateLock);

  // `baud_confirmed` is read under the lock too, so the copy is consistent with the identity.
  Snapshot Read(const std::atomic<bool>& baud_confirmed) EXCLUDES(StateLock);

  std::uint32_t Uin() const { return uin_.load(); }
  bool FormatKnown() const { return format_known_.load(); }
  // True once after each identification; the main thread takes it.
  bool TakeIdentityChanged() { return identity_changed_.exchange(false); }

 private:
  friend struct SensorStateTestAccess;

  void HandleIdentification(const std::uint8_t* frame, const Link& link) REQUIRES(StateLock);
  void LoadDataType() REQUIRES(StateLock);
  void HandleMeasurement(const std::uint8_t* frame, bool baud_confirmed) REQUIRES(StateLock);
  void DecodeAndRecord(const std::uint8_t* frame, std::uint32_t grid_step) REQUIRES(StateLock);
  // A packet while the sensor does not record: the timeline notes where its stream is.
  void ObserveMeasurement(const std::uint8_t* frame) REQUIRES(StateLock);
  // Records the held copies a decision replays, in order, and lets them go.
  void ReplayHeld(const StreamTimeline::Decision& decision, std::uint32_t grid_step)
      REQUIRES(StateLock);
  // Decodes `frame`; false (and logged) when it is refused.
  bool Decode(const std::uint8_t* frame, DecodedPacket& packet) REQUIRES(StateLock);
  // Makes the records of a decoded packet whose first sample lies at `t0` (recording time), with
  // the packet's timing and flush threshold.
  void Record(const DecodedPacket& packet, std::uint32_t t0, const Resampler::Timing& timing,
              std::uint32_t flush_threshold, const std::uint8_t* frame) REQUIRES(StateLock);
  // "(no name)" for a recording without a file name, for the log.
  const char* FileNameForLog() const REQUIRES(StateLock);
  // Logs what the timeline reports about the stream.
  void LogTimeline(const StreamTimeline::Decision& decision, const std::uint8_t* frame)
      REQUIRES(StateLock);
  // Logs that a packet was dropped and why (printf-style) at level 0, unless `streak` is already
  // set; sets it.
  void LogDroppedPacket(bool& streak, const std::uint8_t* frame, const char* why, ...)
      REQUIRES(StateLock) __attribute__((format(printf, 4, 5)));
  // RecordBuffer's failures, logged with the file's name; called under StateLock.
  void RecordFailure(RecordBuffer::Failure failure, int error, std::uint32_t held) override
      REQUIRES(StateLock);
  // RecordBuffer's sink: the hand-over to the writer, which takes every byte (or drops it, logged);
  // called under StateLock.
  AppendOutcome Append(const std::uint8_t* data, std::size_t size) override REQUIRES(StateLock);
  // Hands over what is buffered and closes the recording's stream, if one is open.
  void EndStream() REQUIRES(StateLock);
  RecordingCounters CountersOf(const RecordingStatus& status) REQUIRES(StateLock);
  void LogDropStreakEnd(const RecordWriter::DropStreak& streak) REQUIRES(StateLock);

  TimingPolicy& timing_;
  ChangeFlags& changes_;
  Mutex StateLock;
  std::atomic<std::uint32_t> uin_{0};
  std::atomic<bool> format_known_{false};
  std::atomic<bool> identity_changed_{false};
  std::uint16_t sensor_type_ GUARDED_BY(StateLock) = 0;
  std::uint16_t sensor_sub_type_ GUARDED_BY(StateLock) = 0;
  std::uint8_t sensor_id_ GUARDED_BY(StateLock) = 0;
  std::int32_t format_ GUARDED_BY(StateLock) = 0;
  std::int32_t values_per_sample_ GUARDED_BY(StateLock) = 1;
  bool recording_ GUARDED_BY(StateLock) = false;
  bool has_value_ GUARDED_BY(StateLock) = false;
  std::time_t recording_since_ GUARDED_BY(StateLock) = 0;
  std::string last_write_error_ GUARDED_BY(StateLock);
  std::time_t last_write_error_since_ GUARDED_BY(StateLock) = 0;
  Resampler resampler_ GUARDED_BY(StateLock);
  RecordWriter& writer_;
  std::string path_ GUARDED_BY(StateLock);                   // the recording file's name
  RecordWriter::StreamId stream_ GUARDED_BY(StateLock) = 0;  // 0: none open
  // The recording since the last start has handed records over to the writer for path_.
  bool handed_over_ GUARDED_BY(StateLock) = false;
  // The writer's counters of the latest recording, kept when its stream closes.
  RecordingCounters last_counters_ GUARDED_BY(StateLock);
  RecordBuffer buffer_ GUARDED_BY(StateLock){*this, *this};
  // Streaks of dropped packets, each logged once: cleared by the next packet taken.
  bool malformed_packets_ GUARDED_BY(StateLock) = false;
  bool far_ahead_packets_ GUARDED_BY(StateLock) = false;
  bool stray_packets_ GUARDED_BY(StateLock) = false;
  // Which packets belong to the recording's stream, and copies of the ones set aside.
  StreamTimeline timeline_ GUARDED_BY(StateLock);
  std::array<std::array<std::uint8_t, wire::kMaxFrame>, StreamTimeline::kHeldSlots> held_frames_
      GUARDED_BY(StateLock){};
  unsigned held_slots_ GUARDED_BY(StateLock) = 0;  // bit i: slot i holds a copy
};

}  // namespace acqd
