/*
 * Carries RecordBuffer's out-of-line paths. AppendToFullBuffer handles a record that does not fit,
 * EndPacket decides when a packet's records are written, and WriteOut hands the held bytes to the
 * sink, keeping whatever it did not take. BeginPacket must come before a packet's appends, since
 * it resets the flag that lets a full buffer be written only once per packet. Failures of each
 * kind reach the report once per streak.
 */
#include "protocol/record_buffer.h"

#include <algorithm>
#include <cstring>

namespace acqd {
void RecordBuffer::SetValuesPerRecord(std::int32_t values) { record_size_ = RecordSizeFor(values); }

void RecordBuffer::BeginPacket(std::uint32_t flush_threshold) {
  flush_threshold_ = flush_threshold;
  flush_blocked_ = false;
}

void RecordBuffer::AppendToFullBuffer(std::uint32_t time, const float* values) {
  // A failed write blocks further writes for the rest of this packet. After a partial or full
  // success, fill_ is smaller and the room test below may pass.
  if (!flush_blocked_ && !WriteOut()) flush_blocked_ = true;
  // For example, with 16-byte records and 15992 bytes still held after a failed write, 15992 + 16
  // > 16000, so the new record is dropped and the older ones stay.
  if (fill_ + record_size_ > kCapacity) {
    ++records_dropped_;
    Report(full_, Failure::kFull, 0);
    return;
  }
  Store(data_ + fill_, time, values);
  fill_ += record_size_;
}

void RecordBuffer::EndPacket(std::uint32_t samples, bool recording) {
  if (flush_blocked_) return;  // the sink already failed during this packet
  // The test adds a byte count and a sample count, as the batching rule has it.
  if (recording && fill_ + samples <= flush_threshold_) return;
  WriteOut();
}

bool RecordBuffer::WriteOut() {
  const AppendOutcome outcome = sink_.Append(data_, fill_);
  if (outcome.status == AppendOutcome::kOpenFailed) {
    Report(open_failing_, Failure::kOpen, outcome.error);
    return false;
  }
  open_failing_ = false;
  // The clamp keeps a sink that reports more than it was given from underflowing fill_.
  const auto written = static_cast<std::uint32_t>(std::min<std::size_t>(outcome.written, fill_));
  bytes_written_ += written;
  if (written > 0) {
    // The unwritten tail moves to the front, so the next write starts at the first byte the sink
    // has not taken.
    std::memmove(data_, data_ + written, fill_ - written);
    fill_ -= written;
  }
  if (fill_ > 0) {
    Report(write_failing_, Failure::kWrite, outcome.error);
    return false;
  }
  write_failing_ = false;
  full_ = false;
  return true;
}

void RecordBuffer::Report(bool& streak, Failure failure, int error) {
  if (streak) return;
  streak = true;
  report_.RecordFailure(failure, error, fill_);
}

}  // namespace acqd
