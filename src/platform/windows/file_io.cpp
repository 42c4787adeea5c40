// The small file operations of base/file_io.h on Windows, on the Win32 handle behind a C library
// descriptor.  A positioned read moves the handle's file pointer (Windows has no pread that keeps
// it); the descriptors these are used on are opened for appending, whose writes go to the end
// regardless.
#include "base/file_io.h"

#include <io.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <filesystem>
#include <system_error>

#include "platform/windows/win32.h"

namespace acqd {
namespace {

HANDLE HandleOf(int file) { return reinterpret_cast<HANDLE>(::_get_osfhandle(file)); }

int LastErrno() { return -win::ErrnoOf(::GetLastError()); }

}  // namespace

int FactsOf(int file, FileFacts& facts) {
  const HANDLE handle = HandleOf(file);
  if (handle == INVALID_HANDLE_VALUE) return -EBADF;
  facts = FileFacts{};
  ::SetLastError(NO_ERROR);
  if (::GetFileType(handle) != FILE_TYPE_DISK) {
    return ::GetLastError() == NO_ERROR ? 0 : LastErrno();  // a pipe or a device: no size
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle, &info)) return LastErrno();
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return 0;
  facts.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  facts.regular = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
  return 0;
}

int ReadExactlyAt(int file, std::uint64_t offset, std::span<std::uint8_t> into) {
  const HANDLE handle = HandleOf(file);
  if (handle == INVALID_HANDLE_VALUE) return -EBADF;
  std::size_t done = 0;
  while (done < into.size()) {
    const std::uint64_t at = offset + done;
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(at);
    where.OffsetHigh = static_cast<DWORD>(at >> 32);
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(into.size() - done, 1u << 30));
    DWORD got = 0;
    if (!::ReadFile(handle, into.data() + done, chunk, &got, &where)) {
      return ::GetLastError() == ERROR_HANDLE_EOF ? -EIO : LastErrno();
    }
    if (got == 0) return -EIO;  // the file ended before the bytes asked for
    done += got;
  }
  return 0;
}

int TruncateTo(int file, std::uint64_t length) {
  const HANDLE handle = HandleOf(file);
  if (handle == INVALID_HANDLE_VALUE) return -EBADF;
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(length);
  if (!::SetFileInformationByHandle(handle, FileEndOfFileInfo, &end, sizeof end)) {
    return LastErrno();
  }
  return 0;
}

int SyncData(int file) {
  const HANDLE handle = HandleOf(file);
  if (handle == INVALID_HANDLE_VALUE) return -EBADF;
  return ::FlushFileBuffers(handle) ? 0 : LastErrno();
}

int WriteAll(int file, const std::uint8_t* data, std::size_t size, std::size_t& written) {
  written = 0;
  while (written < size) {
    const unsigned chunk = static_cast<unsigned>(std::min<std::size_t>(size - written, INT_MAX));
    const int n = ::_write(file, data + written, chunk);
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

void CloseFile(int file) { ::_close(file); }

std::optional<FileVersion> VersionOf(const char* path) {
  struct stat info {};
  if (::stat(path, &info) != 0) return std::nullopt;
  // The C library has neither inode numbers nor sub-second times in stat: the file system's write
  // time (100 ns steps) tells the versions apart.
  std::error_code error;
  const auto written = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::filesystem::last_write_time(path, error).time_since_epoch());
  return FileVersion{static_cast<std::uint64_t>(info.st_dev),
                     static_cast<std::uint64_t>(info.st_ino), info.st_size,
                     written.count() / 1'000'000'000, written.count() % 1'000'000'000};
}

}  // namespace acqd
