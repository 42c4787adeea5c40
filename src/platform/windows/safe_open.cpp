// The link-refusing open of files below the data and settings folders, on Windows.
//
// The same rules as on Linux (files/safe_open.h), with Windows' own kinds of link: below the
// folder no component may be a reparse point (symbolic link, junction, mount point), none may
// lead out of it ("..", a drive or stream name with ':'), and none may be a reserved device name
// (CON, NUL, COM1, ...), which would open a device instead of a file.  Both '/' and '\' separate
// components.  The folder itself may be a link that the operator made.
//
// How the walk is kept safe: every folder below the data folder is opened as itself
// (FILE_FLAG_OPEN_REPARSE_POINT), checked, and held open without FILE_SHARE_DELETE while the walk
// goes on, so that it cannot be renamed or replaced by a link until the file is open; the file
// is opened as itself too and refused when it turns out to be a reparse point.
//
// The descriptors handed out are the C library's (_open_osfhandle), in binary mode, so that
// record and status files get exactly the bytes written (no CR before LF).
#include "base/safe_open.h"

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/windows/win32.h"

namespace acqd {
namespace {

struct SplitPath {
  std::string folder;
  std::string_view rest;
};

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// As on Linux: "folder//rest" splits at its first double slash, any other path at its last
// separator.
SplitPath Split(const std::string& path) {
  const std::size_t twin = path.find("//");
  if (twin != std::string::npos && twin > 0) {
    std::string_view rest(path);
    rest.remove_prefix(twin);
    while (!rest.empty() && IsSeparator(rest.front())) rest.remove_prefix(1);
    return {path.substr(0, twin), rest};
  }
  const std::size_t last = path.find_last_of("/\\");
  if (last == std::string::npos) return {".", path};
  return {last == 0 ? path.substr(0, 1) : path.substr(0, last),
          std::string_view(path).substr(last + 1)};
}

// The next component of `rest` (empty and "." ones skipped), taken off its front; empty at the
// end.
std::string_view NextComponent(std::string_view& rest) {
  while (!rest.empty()) {
    std::size_t end = 0;
    while (end < rest.size() && !IsSeparator(rest[end])) ++end;
    const std::string_view part = rest.substr(0, end);
    rest.remove_prefix(end < rest.size() ? end + 1 : end);
    if (!part.empty() && part != ".") return part;
  }
  return {};
}

// CON, PRN, AUX, NUL, COM0-9, LPT0-9, with or without an extension, in any case: names that
// Windows maps to devices in every folder.
bool IsDeviceName(std::string_view name) {
  std::string_view base = name.substr(0, name.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  char upper[4] = {};
  if (base.size() != 3 && base.size() != 4) return false;
  for (std::size_t i = 0; i < 3; ++i) {
    upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(base[i])));
  }
  const std::string_view stem(upper, 3);
  if (base.size() == 3) return stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL";
  return (stem == "COM" || stem == "LPT") && std::isdigit(static_cast<unsigned char>(base[3]));
}

// 0, or the -errno that refuses `part` as a component below the folder.
int CheckComponent(std::string_view part) {
  if (part == "..") return -EXDEV;
  if (part.find(':') != std::string_view::npos) return -EXDEV;  // a drive or a file's stream
  if (IsDeviceName(part)) return -EINVAL;
  return 0;
}

// 0 when every component of `relative` may stand below the folder; else the -errno.
int CheckComponents(std::string_view relative) {
  for (std::string_view part = NextComponent(relative); !part.empty();
       part = NextComponent(relative)) {
    if (const int refused = CheckComponent(part); refused != 0) return refused;
  }
  return 0;
}

// A wide path built in place, so that an append (on the record path) allocates nothing.
class PathBuffer {
 public:
  // The full path of an open handle's file; false when it cannot be had or does not fit.
  bool SetToPathOf(HANDLE handle) {
    const DWORD length = ::GetFinalPathNameByHandleW(handle, text_, kCapacity, 0);
    if (length == 0 || length >= kCapacity) return false;
    length_ = length;
    return true;
  }
  // Appends '\' and `part` (UTF-8); false when it does not fit.
  bool Append(std::string_view part) {
    if (length_ + 2 >= kCapacity) return false;
    text_[length_++] = L'\\';
    const int room = static_cast<int>(kCapacity - length_ - 1);
    const int wrote = ::MultiByteToWideChar(CP_UTF8, 0, part.data(), static_cast<int>(part.size()),
                                            text_ + length_, room);
    if (wrote <= 0) return false;
    length_ += static_cast<std::size_t>(wrote);
    text_[length_] = L'\0';
    return true;
  }
  const wchar_t* c_str() const { return text_; }

 private:
  static constexpr DWORD kCapacity = 2048;
  wchar_t text_[kCapacity] = {};
  std::size_t length_ = 0;
};

int LastErrno() { return -win::ErrnoOf(::GetLastError()); }

bool IsReparsePoint(HANDLE handle, bool* directory) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle, &info)) return true;  // unknown: refused
  if (directory != nullptr) *directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  return (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Opens the folder `path` as itself, held against renaming; -errno on failure.
win::Handle OpenFolderAsItself(const wchar_t* path, int* error) {
  win::Handle folder(::CreateFileW(
      path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!folder.valid()) {
    *error = LastErrno();
    return folder;
  }
  bool directory = false;
  if (IsReparsePoint(folder.get(), &directory)) {
    *error = -ELOOP;
    folder.Reset();
  } else if (!directory) {
    *error = -ENOTDIR;
    folder.Reset();
  }
  return folder;
}

int ToDescriptor(HANDLE handle, int flags) {
  const int crt_flags = _O_BINARY | (flags & O_APPEND ? _O_APPEND : 0) |
                        ((flags & O_ACCMODE) == O_RDONLY ? _O_RDONLY : 0);
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), crt_flags);
  if (fd < 0) {
    ::CloseHandle(handle);
    return -EMFILE;
  }
  ::_setmode(fd, _O_BINARY);
  return fd;
}

// What stands at `path`, looked at as itself after an open was refused: -EISDIR for a folder,
// -ELOOP for a reparse point, else `error`.
int RefusalOf(const wchar_t* path, int error) {
  const DWORD attributes = ::GetFileAttributesW(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) return error;
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return -ELOOP;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return -EISDIR;
  return error;
}

// True when `handle` is a file on a disk: not a folder, a device or a pipe.
bool IsRegularFile(HANDLE handle) {
  if (::GetFileType(handle) != FILE_TYPE_DISK) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle, &info)) return false;
  return (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

// Opens the file `path` as itself (a reparse point is refused); with `regular_only` anything but
// a file on a disk is refused with -kNotRegularFile, a folder included.
int OpenFile(const wchar_t* path, int flags, bool regular_only) {
  DWORD access = 0;
  switch (flags & O_ACCMODE) {
    case O_RDONLY:
      access = GENERIC_READ;
      break;
    case O_WRONLY:
      access = (flags & O_APPEND) ? FILE_APPEND_DATA : GENERIC_WRITE;
      break;
    // Read and write with O_APPEND: full write access, so that the file can also be cut short
    // (the repair of a recording's tail); the C library's append mode keeps writes at its end.
    default:
      access = GENERIC_READ | GENERIC_WRITE;
  }
  access |= FILE_READ_ATTRIBUTES;
  DWORD disposition = OPEN_EXISTING;
  if ((flags & O_CREAT) && (flags & O_EXCL)) {
    disposition = CREATE_NEW;
  } else if (flags & O_CREAT) {
    disposition = (flags & O_TRUNC) ? CREATE_ALWAYS : OPEN_ALWAYS;
  } else if (flags & O_TRUNC) {
    disposition = TRUNCATE_EXISTING;
  }
  // FILE_SHARE_DELETE: as on Linux, the file may be moved or deleted while it is open.
  win::Handle file(
      ::CreateFileW(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) {
    const int error = LastErrno();
    if (!regular_only || error != -EACCES) return error;
    // A folder cannot be opened as a file (access denied): name the refusal.
    const int refusal = RefusalOf(path, error);
    return refusal == -EISDIR ? -kNotRegularFile : refusal;
  }
  bool directory = false;
  if (IsReparsePoint(file.get(), &directory)) return -ELOOP;
  if (regular_only && !IsRegularFile(file.get())) return -kNotRegularFile;
  if (directory) return -EISDIR;
  return ToDescriptor(file.Release(), flags);
}

// The walk of OpenBeneathByWalk, the last component opened by OpenFile.
int WalkAndOpen(int dir_fd, std::string_view relative, int flags, bool regular_only) {
  if (!relative.empty() && IsSeparator(relative.front())) return -EXDEV;
  if (const int refused = CheckComponents(relative); refused != 0) return refused;
  const HANDLE top = reinterpret_cast<HANDLE>(::_get_osfhandle(dir_fd));
  if (top == INVALID_HANDLE_VALUE) return -EBADF;
  PathBuffer path;
  if (!path.SetToPathOf(top)) return -ENAMETOOLONG;
  // Every folder walked through stays open until the file is: none can be swapped meanwhile.
  constexpr std::size_t kMaxDepth = 32;
  win::Handle held[kMaxDepth];
  std::size_t depth = 0;
  std::string_view part = NextComponent(relative);
  if (part.empty()) return -EISDIR;
  for (std::string_view next = NextComponent(relative); !next.empty();
       part = next, next = NextComponent(relative)) {
    if (depth == kMaxDepth || !path.Append(part)) return -ENAMETOOLONG;
    int error = 0;
    held[depth] = OpenFolderAsItself(path.c_str(), &error);
    if (!held[depth++].valid()) return error;
  }
  if (!path.Append(part)) return -ENAMETOOLONG;
  return OpenFile(path.c_str(), flags, regular_only);
}

}  // namespace

int OpenBeneathByWalk(int dir_fd, std::string_view relative, int flags, FileMode) {
  return WalkAndOpen(dir_fd, relative, flags, false);
}

int OpenFolderOf(const std::string& path, std::string& rest) {
  const SplitPath split = Split(path);
  rest.assign(split.rest);
  // The folder itself may be a link: it is followed.
  const HANDLE folder = ::CreateFileW(win::Widen(split.folder).c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (folder == INVALID_HANDLE_VALUE) return LastErrno();
  return ToDescriptor(folder, O_RDONLY);
}

int OpenBeneath(int dir_fd, const std::string& relative, int flags, FileMode mode) {
  return OpenBeneathByWalk(dir_fd, relative, flags, mode);
}

int OpenRegularBeneath(int dir_fd, const std::string& relative, int flags, FileMode) {
  // No FIFO can stand in a folder on Windows and device names are refused by the walk: nothing
  // can hold the open, so there is no non-blocking step.
  return WalkAndOpen(dir_fd, relative, flags, true);
}

int MakeFoldersBeneath(int dir_fd, std::string_view relative) {
  if (!relative.empty() && IsSeparator(relative.front())) return -EXDEV;
  if (const int refused = CheckComponents(relative); refused != 0) return refused;
  const HANDLE top = reinterpret_cast<HANDLE>(::_get_osfhandle(dir_fd));
  if (top == INVALID_HANDLE_VALUE) return -EBADF;
  PathBuffer path;
  if (!path.SetToPathOf(top)) return -ENAMETOOLONG;
  // As in the walk: each folder made or found is checked as itself and held open, so that none
  // can be swapped for a link while the ones below it are made.
  constexpr std::size_t kMaxDepth = 32;
  win::Handle held[kMaxDepth];
  std::size_t depth = 0;
  std::string_view part = NextComponent(relative);
  for (std::string_view next = NextComponent(relative); !next.empty();
       part = next, next = NextComponent(relative)) {
    if (depth == kMaxDepth || !path.Append(part)) return -ENAMETOOLONG;
    if (!::CreateDirectoryW(path.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
      return LastErrno();
    }
    int error = 0;
    held[depth] = OpenFolderAsItself(path.c_str(), &error);
    if (!held[depth++].valid()) return error;
  }
  return 0;
}

std::string OpenErrorText(int error) {
  switch (error) {
    case ELOOP:
    case EXDEV:
      return "refused: a part of its path is a symbolic link";
    case ENOTDIR:
      return "refused: a part of its path is not a folder";
    case kNotRegularFile:
      return "refused: not a regular file";
    default:
      break;
  }
  char text[200] = "";
  if (::strerror_s(text, sizeof text, error) != 0) return "error " + std::to_string(error);
  return text;
}

namespace {

// Opens `path` (a link followed, as on Linux) and keeps it only when it is a file on a disk;
// 0 and the handle, or an errno value / kNotRegularFile.  FILE_FLAG_BACKUP_SEMANTICS lets a
// folder be opened, so that it is named as such rather than refused as access denied.
int OpenRegular(const char* path, DWORD access, DWORD disposition, win::Handle& file) {
  const std::wstring wide = win::Widen(path);
  file = win::Handle(::CreateFileW(wide.c_str(), access | FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS,
                                   nullptr));
  if (!file.valid()) return win::ErrnoOf(::GetLastError());
  if (!IsRegularFile(file.get())) {
    file.Reset();
    return kNotRegularFile;
  }
  return 0;
}

}  // namespace

int ReadRegularFile(const char* path, std::string& text, std::size_t limit) {
  win::Handle file;
  if (const int error = OpenRegular(path, GENERIC_READ, OPEN_EXISTING, file); error != 0) {
    return error;
  }
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(file.get(), &size)) return win::ErrnoOf(::GetLastError());
  if (static_cast<std::uint64_t>(size.QuadPart) > limit) return EFBIG;
  text.clear();
  char chunk[4096];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(file.get(), chunk, sizeof chunk, &got, nullptr)) {
      return win::ErrnoOf(::GetLastError());
    }
    if (got == 0) return 0;
    if (text.size() + got > limit) return EFBIG;  // grew meanwhile
    text.append(chunk, got);
  }
}

int AppendToRegularFile(const char* path, std::string_view bytes) {
  win::Handle file;
  // FILE_APPEND_DATA alone: every write goes to the end, also when another writer appends too.
  if (const int error = OpenRegular(path, FILE_APPEND_DATA, OPEN_ALWAYS, file); error != 0) {
    return error;
  }
  while (!bytes.empty()) {
    DWORD wrote = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    if (!::WriteFile(file.get(), bytes.data(), chunk, &wrote, nullptr)) {
      return win::ErrnoOf(::GetLastError());
    }
    if (wrote == 0) return EIO;
    bytes.remove_prefix(wrote);
  }
  return 0;
}

std::string FileKindText(const char* path) {
  const std::wstring wide = win::Widen(path);
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return "not a regular file but a folder";
  }
  const win::Handle entry(::CreateFileW(
      wide.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (entry.valid()) {
    switch (::GetFileType(entry.get())) {
      case FILE_TYPE_PIPE:
        return "not a regular file but a FIFO";
      case FILE_TYPE_CHAR:
        return "not a regular file but a character device";
      default:
        break;
    }
  }
  return "not a regular file";
}

int SafeOpen(const std::string& path, int flags, FileMode mode) {
  std::string rest;
  const int folder = OpenFolderOf(path, rest);
  if (folder < 0) return folder;
  const int fd = OpenBeneath(folder, rest, flags, mode);
  ::_close(folder);
  return fd;
}

int CheckBeneath(const std::string& path) {
  const SplitPath split = Split(path);
  std::wstring at = win::Widen(split.folder);
  if (::GetFileAttributesW(at.c_str()) == INVALID_FILE_ATTRIBUTES) return 0;  // nothing below
  if (const int refused = CheckComponents(split.rest); refused != 0) return refused;
  std::string_view rest = split.rest;
  for (std::string_view part = NextComponent(rest); !part.empty(); part = NextComponent(rest)) {
    at += L'\\';
    at += win::Widen(part);
    const DWORD attributes = ::GetFileAttributesW(at.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return 0;
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return -ELOOP;
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return 0;
  }
  return 0;
}

// No handle of acqd's is inherited by a child process, and no FIFO or device can stand in a
// folder and hold an open: the flags for either are not needed.
int AppendFlags(bool with_read) { return (with_read ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND; }

int ReadWriteFlags() { return O_RDWR; }

}  // namespace acqd
