#include "protocol/sensor_state.h"

#include <algorithm>
#include <cstring>

#include "core/globals.h"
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
constexpr unsigned kT0At = 8;  // of a measurement packet, for the log

// A data type outside the timed ones gets 1 s samples and writes after every packet.
constexpr std::uint32_t kOutOfRangePeriod = 1000000;
constexpr std::uint32_t kOutOfRangeThreshold = 1;
constexpr std::uint32_t kFlushWindow = 100000;  // 100 ms of grid steps

struct PacketTiming {
  Resampler::Timing timing;
  std::uint32_t flushThreshold;
};

// The sample period and flush threshold of a packet of `dataType` on the grid `gridStep`, from
// TypePeriods as it stands now.
PacketTiming TimingFor(std::int8_t dataType, std::uint32_t gridStep) {
  if (!IsTimedDataType(dataType)) {
    return {{gridStep, kOutOfRangePeriod}, kOutOfRangeThreshold};
  }
  const std::int32_t entry = TypePeriods[static_cast<std::size_t>(dataType - 1)];
  const std::uint32_t period = entry > 0 ? static_cast<std::uint32_t>(entry) : gridStep;
  return {{gridStep, period}, kFlushWindow / gridStep};
}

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
      HandleMeasurement(frame, link.baudConfirmed.load());
      break;
    default:
      break;  // other packet types are ignored silently
  }
}

void SensorState::HandleIdentification(const std::uint8_t* frame, const Link& link) {
  if (wire::Length(frame) < kIdentificationPayload) {
    char why[100];
    FormatText(why, sizeof why, "L=%u is too short for its fields",
               static_cast<unsigned>(wire::Length(frame)));
    LogDroppedPacket(malformedPackets_, why, frame);
    return;
  }
  malformedPackets_ = false;
  uin_ = wire::U32(frame + kUinAt);
  sensorType_ = wire::U16(frame + kTypeAt);
  sensorSubType_ = wire::U16(frame + kSubTypeAt);
  sensorId_ = frame[kSensorIdAt];
  SensorListChanged = true;
  if (!link.baudConfirmed.exchange(true)) LogF(2, "Baudrate %i", link.baudRate.load());
  // A new identification ends the recording (the sensor list section takes the sensor out of
  // it); what is buffered goes to its file now, before the type table can change the layout.
  if (buffer_.Fill() > 0) buffer_.WriteOut();
  const std::int32_t oldFormat = format_;
  const std::int32_t oldValues = valuesPerSample_;
  LoadDataType();  // may throw JsonParseError; IdentityChanged then stays as it was
  identityChanged_ = true;
  if (!recording_) return;
  const char* name = file_.Path().empty() ? "(no name)" : file_.Path().c_str();
  if (format_ == oldFormat && valuesPerSample_ == oldValues) {
    LogF(0, "Recording file %s ends: the sensor (UIN %u) identified itself again", name,
         uin_.load());
    return;
  }
  // Another layout: not one more packet may reach the file with another record size.
  recording_ = false;
  LogF(0,
       "Recording file %s ended: the sensor (UIN %u, type %u/%u) identified itself again with "
       "another sample layout (format %i, %i values; was format %i, %i values)",
       name, uin_.load(), sensorType_, sensorSubType_, format_, valuesPerSample_, oldFormat,
       oldValues);
}

void SensorState::LoadDataType() {
  const std::optional<TypeTable> table = LoadTypeTable();
  if (!table) return;
  if (const auto layout = table->Lookup(sensorType_, sensorSubType_, valuesPerSample_)) {
    format_ = layout->format;
    formatKnown_ = true;
    valuesPerSample_ = layout->valuesPerSample;
  }
  ConsoleOut.Line("DataType=", format_);
}

void SensorState::HandleMeasurement(const std::uint8_t* frame, bool baudConfirmed) {
  if (!baudConfirmed || !recording_) return;
  // minPeriod is shared by all sensors and may change meanwhile: one reading serves the whole
  // packet, and a 0 step (no recording was ever started) makes no records at all.
  const std::uint32_t gridStep = minPeriod.load();
  if (gridStep == 0) return;
  try {
    DecodeAndRecord(frame, gridStep);
  } catch (...) {
    WriteLog("Catch1", 0);
  }
}

void SensorState::DecodeAndRecord(const std::uint8_t* frame, std::uint32_t gridStep) {
  DecodedPacket packet;
  if (!Decode(frame, packet)) return;
  const PacketTiming timing = TimingFor(packet.dataType, gridStep);
  const std::uint64_t span = std::uint64_t{packet.count} * timing.timing.samplePeriod;
  const StreamTimeline::Decision decision =
      timeline_.Place({packet.t0, span}, resampler_.Clock(), gridStep);
  LogTimeline(decision, frame);
  if (decision.replayHeld) {
    if (decision.moveClock) resampler_.MoveClock(decision.clock);
    DecodedPacket held;
    if (Decode(heldFrame_.data(), held)) Record(held, decision.heldT0, gridStep, heldFrame_.data());
  }
  if (decision.record) Record(packet, decision.t0, gridStep, frame);
  if (decision.hold) {
    std::copy_n(frame, wire::Length(frame) + wire::kOverhead, heldFrame_.begin());
  } else if (!decision.dropped) {
    strayPackets_ = false;  // the stream goes on
  }
}

bool SensorState::Decode(const std::uint8_t* frame, DecodedPacket& packet) {
  const DecodeStatus status = DecodeSamples(frame, format_, packet);
  if (status == DecodeStatus::kOk) return true;
  char why[100];
  if (status == DecodeStatus::kShortHeader) {
    FormatText(why, sizeof why, "L=%u is too short for its fields",
               static_cast<unsigned>(wire::Length(frame)));
  } else {
    FormatText(why, sizeof why, "N=%u needs more payload than L=%u", packet.count,
               static_cast<unsigned>(wire::Length(frame)));
  }
  LogDroppedPacket(malformedPackets_, why, frame);
  return false;
}

void SensorState::Record(const DecodedPacket& packet, std::uint32_t t0, std::uint32_t gridStep,
                         const std::uint8_t* frame) {
  const PacketTiming timing = TimingFor(packet.dataType, gridStep);
  const Resampler::Placement placement = resampler_.Place(t0, packet.count, timing.timing);
  if (!placement.accepted) {
    char why[200];
    FormatText(why, sizeof why, "T0=%u lies %lld records ahead of the recording clock %u",
               packet.t0, static_cast<long long>(placement.records), resampler_.Clock());
    LogDroppedPacket(farAheadPackets_, why, frame);
    return;
  }
  malformedPackets_ = false;
  farAheadPackets_ = false;

  buffer_.SetValuesPerRecord(valuesPerSample_);
  buffer_.BeginPacket(timing.flushThreshold);
  if (resampler_.Emit(packet, placement, timing.timing, buffer_)) CurDataChanged = true;
  buffer_.EndPacket(packet.count, recording_);
}

void SensorState::LogTimeline(const StreamTimeline::Decision& decision,
                              const std::uint8_t* frame) {
  const char* name = file_.Path().empty() ? "(no name)" : file_.Path().c_str();
  if (decision.heldDropped) {
    char why[100];
    FormatText(why, sizeof why, "T0=%u does not continue the stream",
               wire::U32(heldFrame_.data() + kT0At));
    LogDroppedPacket(strayPackets_, why, heldFrame_.data());
  }
  if (decision.dropped) {
    char why[100];
    FormatText(why, sizeof why, "T0=%u does not begin the recording", wire::U32(frame + kT0At));
    LogDroppedPacket(strayPackets_, why, frame);
  }
  switch (decision.event) {
    case StreamTimeline::Event::kNone:
      break;
    case StreamTimeline::Event::kLongGap:
      LogF(0, "Recording file %s: a gap of %u us in the stream is left as a gap in the record times",
           name, decision.length);
      break;
    case StreamTimeline::Event::kClockRestart:
      LogF(0, "Recording file %s: the sensor's clock went back by %u us; recorded on from time %u",
           name, decision.length, decision.heldT0);
      break;
    case StreamTimeline::Event::kLateStart:
      LogF(0, "Recording file %s: the stream did not begin at time 0; recorded from its T0=%u on",
           name, decision.length);
      break;
  }
}

void SensorState::LogDroppedPacket(bool& streak, const char* why, const std::uint8_t* frame) {
  if (streak) return;
  streak = true;
  LogF(0, "Packet of type %i from UIN %u dropped: %s", wire::S8(frame + wire::kType), uin_.load(),
       why);
}

// RecordBuffer calls this from inside the operations above, which hold StateLock.
void SensorState::RecordFailure(RecordBuffer::Failure failure, int error, std::uint32_t held) {
  char reason[200] = "";
  // GNU strerror_r: returns the text, which may be a static one rather than `reason`.
  const char* reasonText = error != 0 ? strerror_r(error, reason, sizeof reason) : "no room";
  const std::string& name = file_.Path();
  LogF(0, "%s %s (%s); %u bytes of records held", FailureText(failure),
       name.empty() ? "(no name)" : name.c_str(), reasonText, held);
}

void SensorState::StartRecording(const std::string& recFileName, std::int32_t format,
                                 std::uint32_t gridStep) {
  MutexLock hold(StateLock);
  // What the previous recording still holds belongs to its own file.
  if (buffer_.Fill() > 0 && !buffer_.WriteOut()) {
    LogF(0, "Recording file %s: %u bytes of records could not be written and are dropped",
         file_.Path().c_str(), buffer_.Fill());
  }
  file_.SetPath(recFileName);
  buffer_.Drop();
  resampler_.Restart();
  timeline_.Reset();
  format_ = format;
  valuesPerSample_ = ValuesPerSampleFor(format, valuesPerSample_);
  buffer_.NewFile();  // a new file, a new streak
  farAheadPackets_ = false;
  strayPackets_ = false;
  // The grid step is in place before the recording is: the reader never records on a 0 step.
  if (gridStep != 0) minPeriod.store(gridStep);
  recording_ = true;
}

void SensorState::StopRecording() {
  MutexLock hold(StateLock);
  if (buffer_.Fill() > 0) buffer_.WriteOut();
  recording_ = false;
}

void SensorState::StopRecordingForGood() {
  StopRecording();
  MutexLock hold(StateLock);
  if (buffer_.Fill() == 0) return;
  LogF(0, "Recording file %s: %u records could not be written and are dropped",
       file_.Path().empty() ? "(no name)" : file_.Path().c_str(),
       buffer_.Fill() / buffer_.RecordSize());
  buffer_.Drop();
}

SensorState::Snapshot SensorState::Read(const std::atomic<bool>& baudConfirmed) {
  MutexLock hold(StateLock);
  const float* values = resampler_.Values();
  return Snapshot{baudConfirmed.load(),
                  formatKnown_.load(),
                  recording_,
                  uin_.load(),
                  sensorType_,
                  sensorSubType_,
                  sensorId_,
                  values[0],
                  {values[0], values[1], values[2]},
                  format_,
                  valuesPerSample_,
                  resampler_.Clock(),
                  buffer_.Fill(),
                  buffer_.FlushThreshold(),
                  file_.Path()};
}

}  // namespace acqd
