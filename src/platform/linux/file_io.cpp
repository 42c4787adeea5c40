/*
 * Linux file helpers on raw descriptors: each retries on EINTR and returns 0 or a negated errno.
 */
#include "base/file_io.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace acqd {

int FactsOf(int file, FileFacts& facts) {
  struct stat info {};
  if (::fstat(file, &info) != 0) return -errno;
  facts.size = static_cast<std::uint64_t>(info.st_size);
  facts.regular = S_ISREG(info.st_mode);
  return 0;
}

// pread may return fewer bytes than asked, so it loops at offset + done. The descriptor's file
// position is neither used nor moved. A zero return is end of file and becomes -EIO.
int ReadExactlyAt(int file, std::uint64_t offset, std::span<std::uint8_t> into) {
  std::size_t done = 0;
  while (done < into.size()) {
    const ssize_t n =
        ::pread(file, into.data() + done, into.size() - done, static_cast<off_t>(offset + done));
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return n < 0 ? -errno : -EIO;  // the file ended before the bytes asked for
    }
  }
  return 0;
}

int TruncateTo(int file, std::uint64_t length) {
  while (::ftruncate(file, static_cast<off_t>(length)) != 0) {
    if (errno != EINTR) return -errno;
  }
  return 0;
}

int SyncData(int file) {
  while (::fdatasync(file) != 0) {
    if (errno != EINTR) return -errno;
  }
  return 0;
}

// written counts the bytes accepted even when a later write fails, so the caller knows how much
// reached the file.
int WriteAll(int file, const std::uint8_t* data, std::size_t size, std::size_t& written) {
  written = 0;
  while (written < size) {
    const ssize_t n = ::write(file, data + written, size - written);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return n < 0 ? -errno : -EIO;
    }
  }
  return 0;
}

void CloseFile(int file) { ::close(file); }

// The version is device, inode, size and modification time to the nanosecond. The result is
// nullopt when stat fails.
std::optional<FileVersion> VersionOf(const char* path) {
  struct stat info {};
  if (::stat(path, &info) != 0) return std::nullopt;
  return FileVersion{info.st_dev, info.st_ino, info.st_size, info.st_mtim.tv_sec,
                     info.st_mtim.tv_nsec};
}

}  // namespace acqd
