// The instance lock on Windows (core/instance_lock.h): acqd.lock held with LockFileEx.
//
// Windows' byte-range locks are mandatory: a locked byte cannot be read by anyone else.  So the
// lock covers one byte far past the end of the file (kLockOffset) and the process id at the start
// stays readable to acqd-ctl and a second acqd.  The system drops the lock when the process ends,
// however it ends.  InstanceLockHolder tries a shared lock of that byte and lets go at once: it
// fails while an acqd holds it.  (For that instant a starting acqd would find the byte taken and
// refuse to start; the Linux form needs no such try.)
#include "base/instance_lock.h"

#include <io.h>

#include <cstdlib>
#include <string>

#include "platform/windows/win32.h"

namespace acqd {
namespace {

constexpr DWORD kLockOffsetHigh = 0x40000000;  // 2^62: never reached by the file's text

std::wstring LockPath(const std::string& work_dir) {
  return win::Widen((work_dir.empty() ? std::string(".") : work_dir) + "/" + kInstanceLockName);
}

win::Handle OpenLockFile(const std::wstring& path, DWORD access, DWORD disposition) {
  win::Handle file(::CreateFileW(
      path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) return file;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    file.Reset();
    ::SetLastError(ERROR_CANT_RESOLVE_FILENAME);  // a link in its place is refused
  }
  return file;
}

bool LockByte(HANDLE file, DWORD flags) {
  OVERLAPPED at{};
  at.OffsetHigh = kLockOffsetHigh;
  return ::LockFileEx(file, flags | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) != 0;
}

void UnlockByte(HANDLE file) {
  OVERLAPPED at{};
  at.OffsetHigh = kLockOffsetHigh;
  ::UnlockFileEx(file, 0, 1, 0, &at);
}

std::int64_t ReadHolderPid(HANDLE file) {
  char text[32] = {};
  DWORD got = 0;
  OVERLAPPED at{};
  if (!::ReadFile(file, text, sizeof text - 1, &got, &at) || got == 0) return -1;
  char* end = nullptr;
  const long pid = std::strtol(text, &end, 10);
  return (end != text && pid > 0) ? static_cast<std::int64_t>(pid) : -1;
}

bool WritePid(HANDLE file) {
  const std::string text = std::to_string(::GetCurrentProcessId()) + "\n";
  DWORD wrote = 0;
  return ::SetFilePointer(file, 0, nullptr, FILE_BEGIN) == 0 && ::SetEndOfFile(file) &&
         ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &wrote, nullptr) &&
         wrote == text.size();
}

std::string Reason(const char* what, const std::wstring& path, DWORD error) {
  return std::string(what) + " " + win::Narrow(path) + ": " + win::ErrorText(error);
}

}  // namespace

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::_close(fd_);
}

InstanceLockResult AcquireInstanceLock(const std::string& work_dir) {
  InstanceLockResult result;
  const std::wstring path = LockPath(work_dir);
  win::Handle file = OpenLockFile(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS);
  if (!file.valid()) {
    result.error = Reason("cannot open", path, ::GetLastError());
    return result;
  }
  if (!LockByte(file.get(), LOCKFILE_EXCLUSIVE_LOCK)) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) {
      result.holder = ReadHolderPid(file.get());
      result.error =
          "another acqd runs in this working folder (" + win::Narrow(path) + " is locked" +
          (result.holder > 0 ? " by process " + std::to_string(result.holder) : "") + ")";
    } else {
      result.error = Reason("cannot lock", path, error);
    }
    return result;
  }
  if (!WritePid(file.get())) {
    result.error = Reason("cannot write", path, ::GetLastError());
    return result;
  }
  // Kept as a C library descriptor, which the lock object owns.
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(file.get()), 0);
  if (fd < 0) {
    result.error = Reason("cannot keep", path, ERROR_TOO_MANY_OPEN_FILES);
    return result;
  }
  file.Release();
  result.lock.emplace(fd);
  return result;
}

std::optional<std::int64_t> InstanceLockHolder(const std::string& work_dir) {
  win::Handle file = OpenLockFile(LockPath(work_dir), GENERIC_READ, OPEN_EXISTING);
  if (!file.valid()) return std::nullopt;
  if (LockByte(file.get(), 0)) {
    UnlockByte(file.get());
    return std::nullopt;
  }
  return ReadHolderPid(file.get());
}

}  // namespace acqd
