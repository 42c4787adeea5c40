#include "protocol/sensor_state.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <system_error>

#include "base/json.h"
#include "base/safe_open.h"
#include "log/console.h"
#include "log/log.h"
#include "protocol/data_format.h"
#include "protocol/sample_decoder.h"
#include "protocol/type_table.h"
#include "protocol/wire_format.h"

namespace acqd {
namespace {

constexpr std::int8_t kIdentification1 = 1;
constexpr std::int8_t kIdentification2 = 2;
constexpr std::int8_t kMeasurement = 65;  // 'A'

// Identification packet (types 1 and 2 alike), offsets from the ':': UIN u32 at 4, sensor type
// u16 at 8, sub-type u16 at 10, two bytes not interpreted, sensor id u8 at 14.
constexpr unsigned kUinAt = 4;
constexpr unsigned kTypeAt = 8;
constexpr unsigned kSubTypeAt = 10;
constexpr unsigned kSensorIdAt = 14;
constexpr unsigned kIdentificationPayload = wire::PayloadFor(kSensorIdAt + 1);  // 11
// Measurement packet header: data type s8 at 6, N u8 at 7, T0 u32 at 8.
constexpr unsigned kDataTypeAt = 6;
constexpr unsigned kCountAt = 7;
constexpr unsigned kT0At = 8;
constexpr unsigned kMeasurementHeader = wire::PayloadFor(kT0At + 4);

constexpr unsigned kStrayBit = 1u << StreamTimeline::kStraySlot;

const char* FailureText(RecordBuffer::Failure failure) {
  switch (failure) {
    case RecordBuffer::Failure::kOpen:
      return "Cannot open recording file";
    case RecordBuffer::Failure::kWrite:
      return "Cannot write recording file";
    case RecordBuffer::Failure::kFull:
      break;
  }
  return "Recording buffer full, newer records dropped for";
}

}  // namespace

void SensorState::HandlePacket(const std::uint8_t* frame, const Link& link) {
  MutexLock hold(StateLock);
  switch (wire::S8(frame + wire::kType)) {
    case kIdentification1:
    case kIdentification2:
      HandleIdentification(frame, link);
      break;
    case kMeasurement:
      HandleMeasurement(frame, link.baud_confirmed.load());
      break;
    default:
      break;  // other packet types are ignored silently
  }
}

void SensorState::HandleIdentification(const std::uint8_t* frame, const Link& link) {
  if (wire::Length(frame) < kIdentificationPayload) {
    LogDroppedPacket(malformed_packets_, frame, "L=%u is too short for its fields",
                     static_cast<unsigned>(wire::Length(frame)));
    return;
  }
  malformed_packets_ = false;
  uin_ = wire::U32(frame + kUinAt);
  sensor_type_ = wire::U16(frame + kTypeAt);
  sensor_sub_type_ = wire::U16(frame + kSubTypeAt);
  sensor_id_ = frame[kSensorIdAt];
  has_value_ = false;
  changes_.SensorListChanged = true;
  if (!link.baud_confirmed.exchange(true)) LogF(2, "Baudrate %i", link.baud_rate.load());
  // A new identification ends the recording (the sensor list section takes the sensor out of
  // it); what is buffered goes to its file now, before the type table can change the layout.
  if (buffer_.Fill() > 0) buffer_.WriteOut();
  const std::int32_t old_format = format_;
  const std::int32_t old_values = values_per_sample_;
  LoadDataType();  // may throw JsonParseError; IdentityChanged then stays as it was
  identity_changed_ = true;
  if (!recording_) return;
  const char* name = FileNameForLog();
  if (format_ == old_format && values_per_sample_ == old_values) {
    LogF(0, "Recording file %s ends: the sensor (UIN %u) identified itself again", name,
         uin_.load());
    return;
  }
  // Another layout: not one more packet may reach the file with another record size.
  EndStream();
  recording_ = false;
  LogF(0,
       "Recording file %s ended: the sensor (UIN %u, type %u/%u) identified itself again with "
       "another sample layout (format %i, %i values; was format %i, %i values)",
       name, uin_.load(), sensor_type_, sensor_sub_type_, format_, values_per_sample_, old_format,
       old_values);
}

void SensorState::LoadDataType() {
  std::optional<TypeTable> table;
  ReadResult read = ReadResult::kOk;
  try {
    table = LoadTypeTable(kTypesFile, &read);
  } catch (const JsonParseError& error) {
    LogF(0, "%s", error.Describe(kTypesFile).c_str());
    throw;  // the reader thread's handler ends the packet ("Catch2")
  }
  if (read == ReadResult::kNotRegular) {
    LogF(0, "%s; not read, the sensor's layout stays as it was",
         NotRegularText(kTypesFile).c_str());
  } else if (read == ReadResult::kTooLarge) {
    LogF(0, "%s is larger than %llu bytes; not read, the sensor's layout stays as it was",
         kTypesFile, static_cast<unsigned long long>(kMaxJsonBytes));
  }
  if (!table) return;
  for (const std::string& note : table->Notes()) LogF(0, "Types.txt: %s", note.c_str());
  if (const auto layout = table->Lookup(sensor_type_, sensor_sub_type_, values_per_sample_)) {
    format_ = layout->format;
    format_known_ = true;
    values_per_sample_ = layout->values_per_sample;
  }
  ConsoleOut.Line("DataType=", format_);
}

void SensorState::HandleMeasurement(const std::uint8_t* frame, bool baud_confirmed) {
  if (!baud_confirmed) return;
  if (!recording_) {
    ObserveMeasurement(frame);
    return;
  }
  // minPeriod is shared by all sensors and may change meanwhile: one reading serves the whole
  // packet, and a 0 step (no recording was ever started) makes no records at all.
  const std::uint32_t grid_step = timing_.minPeriod.load();
  if (grid_step == 0) return;
  try {
    DecodeAndRecord(frame, grid_step);
  } catch (...) {
    WriteLog("Catch1", 0);
  }
}

void SensorState::DecodeAndRecord(const std::uint8_t* frame, std::uint32_t grid_step) {
  DecodedPacket packet;
  if (!Decode(frame, packet)) return;
  const TimingPolicy::PacketTiming timing = timing_.PacketTimingFor(packet.data_type, grid_step);
  const std::uint64_t span = std::uint64_t{packet.count} * timing.timing.sample_period;
  const StreamTimeline::Decision decision =
      timeline_.Place({packet.t0, span}, resampler_.Clock(), grid_step);
  LogTimeline(decision, frame);
  held_slots_ &= ~decision.dropped_slots;
  if (decision.promote_stray && (held_slots_ & kStrayBit) != 0) {
    held_frames_[0] = held_frames_[StreamTimeline::kStraySlot];
    held_slots_ = (held_slots_ & ~kStrayBit) | 1u;
  }
  if (decision.replay > 0) ReplayHeld(decision, grid_step);
  if (decision.record) {
    Record(packet, decision.t0, timing.timing, timing.flush_threshold, frame);
  }
  if (decision.hold_slot >= 0 && decision.hold_slot < StreamTimeline::kHeldSlots) {
    const auto slot = static_cast<std::size_t>(decision.hold_slot);
    std::copy_n(frame, wire::Length(frame) + wire::kOverhead, held_frames_[slot].begin());
    held_slots_ |= 1u << slot;
  } else if (!decision.dropped) {
    stray_packets_ = false;  // the stream goes on
  }
}

void SensorState::ReplayHeld(const StreamTimeline::Decision& decision, std::uint32_t grid_step) {
  if (decision.move_clock) resampler_.MoveClock(decision.clock);
  for (int i = 0; i < decision.replay && i < StreamTimeline::kMaxHeld; ++i) {
    if ((held_slots_ & (1u << i)) == 0) continue;
    held_slots_ &= ~(1u << i);
    const std::uint8_t* copy = held_frames_[static_cast<std::size_t>(i)].data();
    DecodedPacket held;
    if (!Decode(copy, held)) continue;
    const TimingPolicy::PacketTiming held_timing =
        timing_.PacketTimingFor(held.data_type, grid_step);
    Record(held, decision.held_t0[i], held_timing.timing, held_timing.flush_threshold, copy);
  }
}

void SensorState::ObserveMeasurement(const std::uint8_t* frame) {
  // Only the header: the layout may not be known, and nothing is decoded or recorded.
  if (wire::Length(frame) < kMeasurementHeader) return;
  const std::int8_t data_type = wire::S8(frame + kDataTypeAt);
  const std::uint64_t count = frame[kCountAt];
  // By hand rather than PacketTimingFor: the grid step is 0 before the first recording.
  const std::uint32_t grid_step = timing_.minPeriod.load();
  std::uint64_t period = TimingPolicy::kUntimedSamplePeriod;
  if (IsTimedDataType(data_type)) {
    const std::int32_t entry = timing_.TypePeriods[static_cast<std::size_t>(data_type - 1)];
    period = entry > 0 ? static_cast<std::uint32_t>(entry) : grid_step;
  }
  timeline_.Observe({wire::U32(frame + kT0At), count * period});
}

bool SensorState::Decode(const std::uint8_t* frame, DecodedPacket& packet) {
  const DecodeStatus status = DecodeSamples(frame, format_, packet);
  if (status == DecodeStatus::kOk) return true;
  if (status == DecodeStatus::kShortHeader) {
    LogDroppedPacket(malformed_packets_, frame, "L=%u is too short for its fields",
                     static_cast<unsigned>(wire::Length(frame)));
  } else {
    LogDroppedPacket(malformed_packets_, frame, "N=%u needs more payload than L=%u", packet.count,
                     static_cast<unsigned>(wire::Length(frame)));
  }
  return false;
}

void SensorState::Record(const DecodedPacket& packet, std::uint32_t t0,
                         const Resampler::Timing& timing, std::uint32_t flush_threshold,
                         const std::uint8_t* frame) {
  const Resampler::Placement placement = resampler_.Place(t0, packet.count, timing);
  if (!placement.accepted) {
    // The clock goes on past it, where the timeline expects the stream's next packet.
    LogDroppedPacket(far_ahead_packets_, frame,
                     "T0=%u would make %lld records from the recording clock %u; its grid times "
                     "are left without records",
                     packet.t0, static_cast<long long>(placement.records), resampler_.Clock());
    resampler_.Skip(placement, timing);
    return;
  }
  malformed_packets_ = false;
  far_ahead_packets_ = false;

  buffer_.SetValuesPerRecord(values_per_sample_);
  buffer_.BeginPacket(flush_threshold);
  if (resampler_.Emit(packet, placement, timing, buffer_)) {
    has_value_ = true;
    changes_.MarkCurDataChanged();
  }
  buffer_.EndPacket(packet.count, recording_);
}

void SensorState::LogTimeline(const StreamTimeline::Decision& decision, const std::uint8_t* frame) {
  const char* name = FileNameForLog();
  const unsigned dropped = decision.dropped_slots & held_slots_;
  for (std::size_t slot = 0; slot < held_frames_.size(); ++slot) {
    if ((dropped & (1u << slot)) == 0) continue;
    LogDroppedPacket(stray_packets_, held_frames_[slot].data(),
                     "T0=%u does not continue the stream",
                     wire::U32(held_frames_[slot].data() + kT0At));
  }
  if (decision.dropped) {
    LogDroppedPacket(stray_packets_, frame,
                     decision.stale       ? "T0=%u continues the stream from before the start"
                     : decision.duplicate ? "T0=%u repeats a packet held"
                                          : "T0=%u does not begin the recording",
                     wire::U32(frame + kT0At));
  }
  switch (decision.event) {
    case StreamTimeline::Event::kNone:
      break;
    case StreamTimeline::Event::kFilledGap:
      LogF(0,
           "Recording file %s: a gap of %u grid steps in the stream is filled with the values "
           "held before it",
           name, decision.length);
      break;
    case StreamTimeline::Event::kLongGap:
      LogF(0,
           "Recording file %s: a gap of %u us in the stream is left as a gap in the record times",
           name, decision.length);
      break;
    case StreamTimeline::Event::kClockRestart:
      LogF(0, "Recording file %s: the sensor's clock went back by %u us; recorded on from time %u",
           name, decision.length, decision.held_t0[0]);
      break;
    case StreamTimeline::Event::kLateStart:
      LogF(0, "Recording file %s: the stream did not begin at time 0; recorded from its T0=%u on",
           name, decision.length);
      break;
  }
}

const char* SensorState::FileNameForLog() const {
  return path_.empty() ? "(no name)" : path_.c_str();
}

void SensorState::LogDroppedPacket(bool& streak, const std::uint8_t* frame, const char* why, ...) {
  if (streak) return;
  streak = true;
  char reason[200];
  va_list args;
  va_start(args, why);
  std::vsnprintf(reason, sizeof reason, why, args);
  va_end(args);
  LogF(0, "Packet of type %i from UIN %u dropped: %s", wire::S8(frame + wire::kType), uin_.load(),
       reason);
}

// RecordBuffer calls this from inside the operations above, which hold StateLock.
void SensorState::RecordFailure(RecordBuffer::Failure failure, int error, std::uint32_t held) {
  const std::string reason_text = error != 0 ? OpenErrorText(error) : "no room";
  LogF(0, "%s %s (%s); %u bytes of records held", FailureText(failure), FileNameForLog(),
       reason_text.c_str(), held);
  last_write_error_ =
      std::string(FailureText(failure)) + " " + FileNameForLog() + " (" + reason_text + ")";
  last_write_error_since_ = std::time(nullptr);
}

// The writer's counters as the status reports them.  The writer forgets an error once a write
// succeeds; the status keeps the latest one and since when.
RecordingCounters SensorState::CountersOf(const RecordingStatus& status) {
  if (status.last_error != 0) {
    const auto since = std::chrono::system_clock::to_time_t(status.error_since);
    if (last_write_error_.empty() || last_write_error_since_ != since) {
      last_write_error_ = std::string("Cannot write recording file ") + FileNameForLog() + " (" +
                          OpenErrorText(status.last_error) + ")";
      last_write_error_since_ = since;
    }
  }
  return RecordingCounters{status.records_written, status.records_dropped, status.last_error != 0,
                           last_write_error_, last_write_error_since_};
}

AppendOutcome SensorState::Append(const std::uint8_t* data, std::size_t size) {
  AppendOutcome taken;
  taken.written = size;  // what the writer cannot take is dropped and logged here, never kept
  if (stream_ == 0) return taken;
  const RecordWriter::HandOver handed = writer_.Append(stream_, data, size);
  if (handed.taken) handed_over_ = true;
  if (handed.streak_began) {
    LogF(0,
         "Recording file %s: the writer holds all it may (the disk does not keep up); records "
         "from time %u on are dropped",
         FileNameForLog(), handed.first_dropped);
  }
  if (handed.streak_ended) LogDropStreakEnd(*handed.streak_ended);
  return taken;
}

void SensorState::LogDropStreakEnd(const RecordWriter::DropStreak& streak) {
  LogF(0, "Recording file %s: %llu records dropped; times %u to %u us are a gap in the file",
       FileNameForLog(), static_cast<unsigned long long>(streak.records), streak.first_time,
       streak.last_time);
}

void SensorState::EndStream() {
  if (stream_ == 0) return;
  if (buffer_.Fill() > 0) buffer_.WriteOut();
  if (const auto status = writer_.Status(stream_)) last_counters_ = CountersOf(*status);
  if (const auto streak = writer_.Close(stream_)) LogDropStreakEnd(*streak);
  stream_ = 0;
}

void SensorState::StartRecording(const std::string& rec_file_name, std::int32_t format,
                                 std::uint32_t grid_step) {
  MutexLock hold(StateLock);
  // What the previous recording still holds belongs to its own file.
  // A file this sensor's previous recording has handed records to bears no crash's mark; a size
  // that is not a whole number of the new records there means another layout, which stays.
  const bool own_file = handed_over_ && path_ == rec_file_name;
  handed_over_ = false;
  EndStream();
  path_ = rec_file_name;
  buffer_.Drop();
  recording_since_ = std::time(nullptr);
  last_write_error_.clear();
  last_write_error_since_ = 0;
  last_counters_ = {};
  resampler_.Restart();
  timeline_.Reset();
  held_slots_ = 0;
  format_ = format;
  values_per_sample_ = ValuesPerSampleFor(format, values_per_sample_);
  buffer_.SetValuesPerRecord(values_per_sample_);
  // A file left by a crash is cut back to whole records before the first new one goes in.
  stream_ = writer_.Open(path_, buffer_.RecordSize(), /*repair_tail=*/!own_file);
  buffer_.NewFile();  // a new file, a new streak
  far_ahead_packets_ = false;
  stray_packets_ = false;
  // The grid step is in place before the recording is: the reader never records on a 0 step.
  if (grid_step != 0) timing_.minPeriod.store(grid_step);
  recording_ = true;
}

void SensorState::StopRecording() {
  MutexLock hold(StateLock);
  EndStream();
  buffer_.Drop();  // records without a recording (none are made) have no file to go to
  recording_ = false;
}

void SensorState::StopRecordingForGood() {
  // The writer writes what was handed over; what it cannot write in the end is counted in its log.
  StopRecording();
}

SensorState::Snapshot SensorState::Read(const std::atomic<bool>& baud_confirmed) {
  MutexLock hold(StateLock);
  const std::optional<RecordingStatus> status =
      stream_ != 0 ? writer_.Status(stream_) : std::nullopt;
  const RecordingCounters counters = status ? CountersOf(*status) : last_counters_;
  const float* values = resampler_.Values();
  return Snapshot{baud_confirmed.load(),
                  format_known_.load(),
                  recording_,
                  uin_.load(),
                  sensor_type_,
                  sensor_sub_type_,
                  sensor_id_,
                  values[0],
                  {values[0], values[1], values[2]},
                  format_,
                  values_per_sample_,
                  resampler_.Clock(),
                  buffer_.Fill(),
                  buffer_.FlushThreshold(),
                  path_,
                  has_value_,
                  recording_since_,
                  counters,
                  status};
}

}  // namespace acqd
