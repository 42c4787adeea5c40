/*
 * Creates, moves, identifies and removes files by path through Win32, turning each failure's
 * system error code into a Status that carries the code and its text. WriteNewFile and
 * PlaceIfAbsent never replace an existing target: they report kExists instead, which callers can
 * tell apart from other failures. RemoveFile reports kMissing when there is nothing to remove.
 */
#include "base/file_placement.h"

#include <algorithm>

#include "platform/windows/win32.h"

namespace acqd {
namespace {

// Either code means the target was already there.
bool IsExists(DWORD error) { return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS; }

// `error` (a system error code) with its text.
Status Failed(DWORD error, Status::Code code = Status::Code::kFail) {
  return Status::Error(code, static_cast<int>(error), win::ErrorText(error));
}

Status FailedOrExists(DWORD error) {
  return Failed(error, IsExists(error) ? Status::Code::kExists : Status::Code::kFail);
}

}  // namespace

Status WriteNewFile(const std::string& path, std::string_view bytes) {
  const std::wstring wide = win::Widen(path);
  // CREATE_NEW fails when the file exists, so nothing is overwritten; other handles may read or
  // delete the file while it is being written.
  win::Handle file(::CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                 nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return FailedOrExists(::GetLastError());
  std::size_t done = 0;
  while (done < bytes.size()) {
    // Writes in chunks of at most 1 MiB; e.g. 2.5 MiB takes three calls.
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 20));
    DWORD wrote = 0;
    // A zero-byte write counts as a failure so the loop cannot spin; the handle is closed before
    // DeleteFileW so the partial file can be removed.
    if (!::WriteFile(file.get(), bytes.data() + done, chunk, &wrote, nullptr) || wrote == 0) {
      const Status error = Failed(::GetLastError());
      file.Reset();
      ::DeleteFileW(wide.c_str());
      return error;
    }
    done += wrote;
  }
  return Status::Ok();
}

Status PlaceIfAbsent(const std::string& from, const std::string& to) {
  // Without MOVEFILE_REPLACE_EXISTING the move fails while `to` exists.
  if (::MoveFileExW(win::Widen(from).c_str(), win::Widen(to).c_str(), 0)) return Status::Ok();
  return FailedOrExists(::GetLastError());
}

std::optional<FileIdentity> IdentityOf(const std::string& path) {
  // Opened for its attributes only and sharing everything: the daemon may rename or remove the
  // file meanwhile.
  win::Handle file(::CreateFileW(win::Widen(path).c_str(), FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info)) return std::nullopt;
  // The volume serial number plus the 64-bit file index stay the same across renames; two paths
  // giving equal pairs name the same file.
  return FileIdentity{info.dwVolumeSerialNumber,
                      (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

Status RemoveFile(const std::string& path) {
  if (::DeleteFileW(win::Widen(path).c_str())) return Status::Ok();
  const DWORD failure = ::GetLastError();
  // A missing directory in the path counts as missing too, just like a missing file.
  return Failed(failure, failure == ERROR_FILE_NOT_FOUND || failure == ERROR_PATH_NOT_FOUND
                             ? Status::Code::kMissing
                             : Status::Code::kFail);
}

}  // namespace acqd
