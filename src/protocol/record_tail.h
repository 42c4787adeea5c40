// Where a recording file that a crash left behind stops being trustworthy: the decision behind
// the repair of its tail before a new recording is appended to it.
//
// acqd appends whole records, but a crash (a power cut above all) can leave two marks at a
// file's end:
// - A torn record: the size is not a whole number of records (a write cut short, or a size that
//   reached the disk at a block boundary inside a record).
// - A run of all-zero records: the size reached the disk before the data did, and blocks that
//   were never written read back as zeros.  A record's time never repeats within a recording,
//   so two all-zero records in a row (time 0 twice) were not both recorded: such a run is cut
//   whole.  A single all-zero record at the end may be a real start (time 0, value 0) and stays.
//   A record in front of a cut run that straddles a sector boundary (kDiskSector) and is zero
//   from that boundary on was only partly written and goes as well (12-byte records do not
//   divide a block).
// The rest of the file is never looked at: what lies in front of the damage stays as it is.
//
// Contract: pure logic, no state, any thread.  The file's bytes come through the ReadAt passed
// in (called from the calling thread only, never past `size`); a failed read ends the decision.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace acqd {

// Reads exactly `into.size()` bytes at `offset`; false when they cannot be read.
using ReadAt = std::function<bool(std::uint64_t offset, std::span<std::uint8_t> into)>;

// The smallest unit in which data reaches a disk; file system blocks (4 KiB on ext4 as a rule)
// are whole numbers of it, so the zeros of blocks never written begin at one of its multiples.
inline constexpr std::uint64_t kDiskSector = 512;

struct ValidLength {
  std::uint64_t length = 0;  // the bytes to keep: `size` when nothing is to be cut
  bool read_failed = false;  // a read failed; `length` is then `size`
};

// The length of the file's whole, valid records, for a file of `size` bytes whose new records
// will be `record_size` bytes long (0: nothing is cut).
ValidLength FindValidLength(std::uint64_t size, std::uint32_t record_size, const ReadAt& read_at);

}  // namespace acqd
