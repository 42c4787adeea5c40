// Small operations on a file already open as a descriptor, for the portable code that must look
// into, shorten or sync a file it opened through SafeOpen (the repair of a recording file's tail,
// the recording writer's syncs).
//
// Contract: any thread; no state.  Each returns 0 or -errno; interrupted calls are retried.  The
// platform part implements them (src/platform/linux/file_io.cpp).
#pragma once

#include <cstdint>
#include <span>

namespace acqd {

struct FileFacts {
  std::uint64_t size = 0;
  bool regular = false;  // a plain file, not a device, pipe or folder
};

int FactsOf(int file, FileFacts& facts);
// Reads exactly `into.size()` bytes at `offset`; -EIO when the file ends before them.
int ReadExactlyAt(int file, std::uint64_t offset, std::span<std::uint8_t> into);
// Cuts or extends the file to `length` bytes.
int TruncateTo(int file, std::uint64_t length);
// Waits until the file's data (and the size that reaches it) is on stable storage.
int SyncData(int file);

}  // namespace acqd
