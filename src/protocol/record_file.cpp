#include "protocol/record_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/safe_open.h"

namespace acqd {

void RecordFile::ReleaseFolder() {
  if (folder_ >= 0) ::close(folder_);
  folder_ = -1;
}

int RecordFile::OpenForAppend() {
  if (folder_ < 0) {
    const int folder = OpenFolderOf(path_, rest_);
    if (folder < 0) return folder;
    folder_ = folder;
  }
  const int file = OpenBeneath(folder_, rest_, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  // The folder may be the cause (moved away, replaced): the next try opens it anew.
  if (file < 0) ReleaseFolder();
  return file;
}

AppendOutcome RecordFile::Append(const std::uint8_t* data, std::size_t size, bool sync) {
  AppendOutcome outcome;
  const int file = OpenForAppend();
  if (file < 0) {
    outcome.status = AppendOutcome::kOpenFailed;
    outcome.error = -file;
    return outcome;
  }
  while (outcome.written < size) {
    const ssize_t n = ::write(file, data + outcome.written, size - outcome.written);
    if (n > 0) {
      outcome.written += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      outcome.status = AppendOutcome::kWriteFailed;
      outcome.error = n < 0 ? errno : EIO;  // a write that makes no progress would never end
      break;
    }
  }
  if (sync && outcome.status == AppendOutcome::kDone) {
    while (::fdatasync(file) != 0) {
      if (errno == EINTR) continue;
      outcome.sync_error = errno;
      break;
    }
  }
  ::close(file);
  return outcome;
}

}  // namespace acqd
