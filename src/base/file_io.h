// Small operations on a file already open as a descriptor, for the portable code that must look
// into, shorten, write, sync or close a file it opened through SafeOpen (the repair of a recording
// file's tail, the recording writer's appends and syncs), and the version of a file by name.
//
// Contract: any thread; no state.  Each returns 0 or -errno unless said otherwise; interrupted
// calls are retried.  The platform part implements them (src/platform/<system>/file_io.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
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
// Writes `size` bytes from `data` at the file's position (its end for a file opened to append),
// on through partial writes; `written` tells how many went.  -EIO when a write makes no progress
// (it would never end).
int WriteAll(int file, const std::uint8_t* data, std::size_t size, std::size_t& written);
// Closes the descriptor.  Nothing is reported: what became of the data is known from WriteAll and
// SyncData, and the descriptor is gone either way.
void CloseFile(int file);

// What tells one version of a file from another: the file itself and its size and last write.
struct FileVersion {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;
  bool operator==(const FileVersion&) const = default;
};
// The version of the file at `path` (a link is followed); nothing when it cannot be looked at.
std::optional<FileVersion> VersionOf(const char* path);

}  // namespace acqd
