// Status files on Windows: as on Linux (base/status_file.h), written whole to a temporary file
// beside the old one and moved over it.  Windows' rename (and the C library's std::rename) refuses
// to replace an existing file, so the move is MoveFileExW with MOVEFILE_REPLACE_EXISTING, which
// replaces it in one step; a reader sees the old or the new file.  A reader that holds the old
// file open without sharing delete access makes the move fail: the old file stays and the next
// rewrite tries again.  The temporary file has a random name and is created new (CREATE_NEW, as
// itself: never through a link); whatever already stands at a name is left alone and another name
// is drawn.  It is written in binary, so the text ends exactly as given.
#include "base/status_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <random>
#include <string>

#include "platform/windows/win32.h"

namespace acqd {
namespace {

// Tries this many fresh names before giving up for this write: a name is only in the way when
// someone has put something there, and the next cycle draws new ones anyway.
constexpr int kNameTries = 8;

std::string TempPathFor(const char* path) {
  static thread_local std::random_device source;
  const std::string whole(path);
  const std::size_t slash = whole.find_last_of("/\\");
  const std::size_t name_at = slash == std::string::npos ? 0 : slash + 1;
  char digits[17];
  const unsigned long long value = (static_cast<unsigned long long>(source()) << 32) ^ source();
  std::snprintf(digits, sizeof digits, "%016llx", value);
  return whole.substr(0, name_at) + "." + whole.substr(name_at) + "." + digits + ".tmp";
}

// A new temporary file beside `path`, created exclusively; 0 and the file, or the errno.
int CreateTemp(const char* path, std::wstring& temp, win::Handle& file) {
  int error = EEXIST;
  for (int tries = 0; tries < kNameTries && error == EEXIST; ++tries) {
    temp = win::Widen(TempPathFor(path));
    file =
        win::Handle(::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    error = file.valid() ? 0 : win::ErrnoOf(::GetLastError());
  }
  return error;
}

int WriteAll(HANDLE file, std::string_view text) {
  while (!text.empty()) {
    DWORD wrote = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1u << 30));
    if (!::WriteFile(file, text.data(), chunk, &wrote, nullptr)) {
      return win::ErrnoOf(::GetLastError());
    }
    if (wrote == 0) return EIO;
    text.remove_prefix(wrote);
  }
  return 0;
}

}  // namespace

int WriteStatusFile(const char* path, std::string_view text) {
  std::wstring temp;
  win::Handle file;
  if (const int error = CreateTemp(path, temp, file); error != 0) return error;
  int error = WriteAll(file.get(), text);
  if (!::CloseHandle(file.Release()) && error == 0) error = win::ErrnoOf(::GetLastError());
  if (error == 0 &&
      ::MoveFileExW(temp.c_str(), win::Widen(path).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return 0;
  }
  if (error == 0) error = win::ErrnoOf(::GetLastError());
  ::DeleteFileW(temp.c_str());
  return error;
}

}  // namespace acqd
