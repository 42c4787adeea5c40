#include "protocol/record_buffer.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace acqd {
namespace {

void PutU32(std::uint8_t* at, std::uint32_t value) {
  at[0] = static_cast<std::uint8_t>(value);
  at[1] = static_cast<std::uint8_t>(value >> 8);
  at[2] = static_cast<std::uint8_t>(value >> 16);
  at[3] = static_cast<std::uint8_t>(value >> 24);
}

}  // namespace

void RecordBuffer::SetValuesPerRecord(std::int32_t values) {
  recordSize_ = 4 + 4 * static_cast<std::uint32_t>(std::clamp(values, 1, 3));
}

void RecordBuffer::BeginPacket(std::uint32_t flushThreshold) {
  flushThreshold_ = flushThreshold;
  flushBlocked_ = false;
}

void RecordBuffer::Append(std::uint32_t time, const float* values) {
  if (fill_ + recordSize_ > kCapacity && !flushBlocked_) {
    if (!WriteOut()) flushBlocked_ = true;
  }
  if (fill_ + recordSize_ > kCapacity) {
    Report(full_, Failure::kFull, 0);
    return;
  }
  std::uint8_t* at = data_ + fill_;
  PutU32(at, time);
  for (std::uint32_t value = 0; value * 4 + 4 < recordSize_; ++value) {
    PutU32(at + 4 + 4 * value, std::bit_cast<std::uint32_t>(values[value]));
  }
  fill_ += recordSize_;
}

void RecordBuffer::EndPacket(std::uint32_t samples, bool recording) {
  if (flushBlocked_) return;  // the sink already failed during this packet
  // The test adds a byte count and a sample count, as the batching rule has it.
  if (recording && fill_ + samples <= flushThreshold_) return;
  WriteOut();
}

bool RecordBuffer::WriteOut() {
  const AppendOutcome outcome = sink_.Append(data_, fill_);
  if (outcome.status == AppendOutcome::kOpenFailed) {
    Report(openFailing_, Failure::kOpen, outcome.error);
    return false;
  }
  openFailing_ = false;
  const auto written = static_cast<std::uint32_t>(std::min<std::size_t>(outcome.written, fill_));
  if (written > 0) {
    std::memmove(data_, data_ + written, fill_ - written);
    fill_ -= written;
  }
  if (fill_ > 0) {
    Report(writeFailing_, Failure::kWrite, outcome.error);
    return false;
  }
  writeFailing_ = false;
  full_ = false;
  return true;
}

void RecordBuffer::Report(bool& streak, Failure failure, int error) {
  if (streak) return;
  streak = true;
  report_.RecordFailure(failure, error, fill_);
}

}  // namespace acqd
