// Status files on Windows: as on Linux (files/status_file.h), written whole to a temporary file
// beside the old one and moved over it.  Windows' rename (and the C library's std::rename) refuses
// to replace an existing file, so the move is MoveFileExW with MOVEFILE_REPLACE_EXISTING, which
// replaces it in one step; a reader sees the old or the new file.  A reader that holds the old
// file open without sharing delete access makes the move fail: the old file stays and the next
// rewrite tries again.  The temporary file is created new (never through a link) and written in
// binary, so the text ends in LF exactly as given.
#include "base/status_file.h"

#include <string>

#include "platform/windows/win32.h"

namespace acqd {
namespace {

win::Handle CreateTemp(const std::wstring& temp) {
  const auto create = [&] {
    return win::Handle(::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                     nullptr));
  };
  win::Handle file = create();
  if (!file.valid() && ::GetLastError() == ERROR_FILE_EXISTS) {
    // Left over from an earlier run with our process id, or planted: only the entry goes.
    ::DeleteFileW(temp.c_str());
    file = create();
  }
  return file;
}

bool WriteAll(HANDLE file, std::string_view text) {
  while (!text.empty()) {
    DWORD wrote = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1u << 30));
    if (!::WriteFile(file, text.data(), chunk, &wrote, nullptr) || wrote == 0) return false;
    text.remove_prefix(wrote);
  }
  return true;
}

}  // namespace

std::string StatusTempPath(const char* path) {
  const std::string whole(path);
  const std::size_t slash = whole.find_last_of("/\\");
  const std::size_t name_at = slash == std::string::npos ? 0 : slash + 1;
  return whole.substr(0, name_at) + "." + whole.substr(name_at) + "." +
         std::to_string(::GetCurrentProcessId()) + ".tmp";
}

bool WriteStatusFile(const char* path, std::string_view text) {
  const std::wstring temp = win::Widen(StatusTempPath(path));
  win::Handle file = CreateTemp(temp);
  if (!file.valid()) return false;
  const bool written = WriteAll(file.get(), text);
  file.Reset();
  if (written && ::MoveFileExW(temp.c_str(), win::Widen(path).c_str(),
                               MOVEFILE_REPLACE_EXISTING)) {
    return true;
  }
  ::DeleteFileW(temp.c_str());
  return false;
}

}  // namespace acqd
