// RecordBuffer: the sample records of one sensor on their way to the recording file, and the rule
// for when they are written.
//
// A record is the time (uint32) followed by 1 to 3 float32 values, all little-endian, no padding:
// 8, 12 or 16 bytes.  Records collect in a fixed buffer of kCapacity bytes and go to the sink in
// batches: at the end of a packet once the records held plus the packet's sample count pass the
// packet's flush threshold, or at once when the recording was stopped meanwhile.
//
// Nothing recorded is lost on the way to the sink:
// - A record never goes past the buffer's end: a full buffer is written out first; only when that
//   fails are newer records dropped (kFull), the older ones kept.  After a failed write of a full
//   buffer no further write is tried within the same packet.
// - A short or failed append keeps the unwritten bytes, and only those, for the next try, so no
//   byte reaches the sink twice.
// Failures go to the FailureReport once per streak of the same kind: a streak ends with the next
// success of that kind (or NewFile()).
//
// Contract: no I/O of its own (the sink does it), no globals, no logging; not thread-safe (the
// owner locks).  The sink and the report are borrowed and must outlive the buffer.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "protocol/record_file.h"

namespace acqd {

struct SensorStateTestAccess;

class RecordBuffer {
 public:
  static constexpr std::size_t kCapacity = 16000;

  enum class Failure { kOpen, kWrite, kFull };
  class FailureReport {
   public:
    virtual ~FailureReport() = default;
    // `error` is an errno value, 0 for kFull; `held` the bytes of records held afterwards.
    virtual void RecordFailure(Failure failure, int error, std::uint32_t held) = 0;
  };

  RecordBuffer(RecordSink& sink, FailureReport& report) : sink_(sink), report_(report) {}
  RecordBuffer(const RecordBuffer&) = delete;
  RecordBuffer& operator=(const RecordBuffer&) = delete;

  // The bytes of a record of `values` values (clamped to 1..3).
  static constexpr std::uint32_t RecordSizeFor(std::int32_t values) {
    return 4 + 4 * static_cast<std::uint32_t>(values < 1 ? 1 : values > 3 ? 3 : values);
  }
  // Values per record from now on (clamped to 1..3).
  void SetValuesPerRecord(std::int32_t values);
  // A packet's records follow: its flush threshold, and a new chance to write a full buffer.
  void BeginPacket(std::uint32_t flush_threshold);
  // Appends one record: `time`, then the first values-per-record of `values` (three floats, all
  // readable).  Inline: the record loop calls it once per grid step, tens of millions of times a
  // minute at full line rate.
  void Append(std::uint32_t time, const float* values) {
    const std::uint32_t fill = fill_;
    const std::uint32_t size = record_size_;
    if (fill + size > kCapacity) [[unlikely]] {
      AppendToFullBuffer(time, values);
      return;
    }
    Store(data_ + fill, time, values);
    fill_ = fill + size;
  }
  bool PastFlushThreshold() const { return fill_ > flush_threshold_; }
  // End of a packet of `samples` samples: writes out when the batch is due or `recording` ended.
  void EndPacket(std::uint32_t samples, bool recording);
  // Appends every held record to the sink; true when none is held afterwards.
  bool WriteOut();
  // Forgets every held record.
  void Drop() { fill_ = 0; }
  // A new file: failure streaks and the counters start afresh.
  void NewFile() {
    open_failing_ = write_failing_ = full_ = false;
    bytes_written_ = 0;
    records_dropped_ = 0;
  }
  // Counts records dropped by the owner (held records it gives up on).
  void CountDropped(std::uint64_t records) { records_dropped_ += records; }

  // Since NewFile(): bytes that reached the sink, records dropped for want of room (and those
  // the owner counted), and whether the latest write failed.
  std::uint64_t BytesWritten() const { return bytes_written_; }
  std::uint64_t RecordsDropped() const { return records_dropped_; }
  bool Failing() const { return open_failing_ || write_failing_ || full_; }

  std::uint32_t Fill() const { return fill_; }
  std::uint32_t RecordSize() const { return record_size_; }
  std::uint32_t FlushThreshold() const { return flush_threshold_; }
  const std::uint8_t* Data() const { return data_; }

 private:
  friend struct SensorStateTestAccess;
  // Append()'s slow path: the buffer is written out first, or the record is dropped.
  void AppendToFullBuffer(std::uint32_t time, const float* values);
  // Writes one record of record_size_ bytes at `at`, little-endian whatever the host.  On a
  // little-endian host the time and all three values are copied as they are, whatever the record
  // size: 16 bytes, no branch and no byte shuffling, once per grid step.  The bytes past the
  // record land where the next record goes (or in the slack behind kCapacity) and are overwritten
  // or never written out.
  void Store(std::uint8_t* at, std::uint32_t time, const float* values) const {
    if constexpr (std::endian::native == std::endian::little) {
      // One value at a time: the held values were just stored one by one, and a wider load
      // across them would wait for those stores to complete.
      std::memcpy(at, &time, 4);
      std::memcpy(at + 4, &values[0], 4);
      std::memcpy(at + 8, &values[1], 4);
      std::memcpy(at + 12, &values[2], 4);
    } else {
      PutU32(at, time);
      PutU32(at + 4, std::bit_cast<std::uint32_t>(values[0]));
      if (record_size_ > 8) PutU32(at + 8, std::bit_cast<std::uint32_t>(values[1]));
      if (record_size_ > 12) PutU32(at + 12, std::bit_cast<std::uint32_t>(values[2]));
    }
  }
  static void PutU32(std::uint8_t* at, std::uint32_t value) {
    at[0] = static_cast<std::uint8_t>(value);
    at[1] = static_cast<std::uint8_t>(value >> 8);
    at[2] = static_cast<std::uint8_t>(value >> 16);
    at[3] = static_cast<std::uint8_t>(value >> 24);
  }
  void Report(bool& streak, Failure failure, int error);

  RecordSink& sink_;
  FailureReport& report_;
  std::uint32_t record_size_ = 8;
  std::uint32_t fill_ = 0;
  std::uint32_t flush_threshold_ = 0;
  bool flush_blocked_ = false;
  bool open_failing_ = false;
  bool write_failing_ = false;
  bool full_ = false;
  std::uint64_t bytes_written_ = 0;
  std::uint64_t records_dropped_ = 0;
  // Store() writes 16 bytes whatever the record size: after the last 8-byte record that fits, that
  // reaches 8 bytes past kCapacity.
  static constexpr std::size_t kStoreSlack = 16 - 8;
  std::uint8_t data_[kCapacity + kStoreSlack];
};

}  // namespace acqd
