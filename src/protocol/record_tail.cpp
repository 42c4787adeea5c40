#include "protocol/record_tail.h"

#include <algorithm>
#include <vector>

namespace acqd {
namespace {

bool AllZero(const std::uint8_t* bytes, std::size_t size) {
  return std::all_of(bytes, bytes + size, [](std::uint8_t byte) { return byte == 0; });
}

// The records read per step when walking back through a zero run: 64 KiB at 16 bytes a record.
constexpr std::uint64_t kRecordsPerRead = 4096;

// The start of the run of all-zero records that ends at `end` (a record boundary); `end` when
// the record in front of it is not all zero.  False when a read fails.
bool FindZeroRunStart(std::uint64_t end, std::uint32_t record_size, const ReadAt& read_at,
                      std::uint64_t& run_start) {
  std::vector<std::uint8_t> chunk;
  run_start = end;
  while (run_start > 0) {
    const std::uint64_t records = std::min(run_start / record_size, kRecordsPerRead);
    const std::uint64_t from = run_start - records * record_size;
    chunk.resize(records * record_size);
    if (!read_at(from, chunk)) return false;
    std::uint64_t zero_from = records;
    while (zero_from > 0 && AllZero(chunk.data() + (zero_from - 1) * record_size, record_size)) {
      --zero_from;
    }
    run_start = from + zero_from * record_size;
    if (zero_from > 0) break;
  }
  return true;
}

// True when the record ending at `end` straddles a sector boundary and is all zero from it
// on: its second part never reached the disk.
bool PartlyWritten(std::uint64_t end, std::uint32_t record_size, const ReadAt& read_at,
                   bool& read_ok) {
  read_ok = true;
  if (end < record_size) return false;
  const std::uint64_t boundary = (end - 1) / kDiskSector * kDiskSector;
  if (boundary <= end - record_size) return false;
  std::vector<std::uint8_t> rest(end - boundary);
  if (!read_at(boundary, rest)) {
    read_ok = false;
    return false;
  }
  return AllZero(rest.data(), rest.size());
}

}  // namespace

ValidLength FindValidLength(std::uint64_t size, std::uint32_t record_size, const ReadAt& read_at) {
  if (record_size == 0) return {size, false};
  const std::uint64_t whole = size - size % record_size;
  std::uint64_t run_start = whole;
  if (!FindZeroRunStart(whole, record_size, read_at, run_start)) return {size, true};
  if ((whole - run_start) / record_size < 2) return {whole, false};
  bool read_ok = true;
  const bool partly = PartlyWritten(run_start, record_size, read_at, read_ok);
  if (!read_ok) return {size, true};
  return {partly ? run_start - record_size : run_start, false};
}

}  // namespace acqd
