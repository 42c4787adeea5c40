#include "protocol/record_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#ifndef O_CLOEXEC
#define O_CLOEXEC 0  // Windows: no handle of acqd's is inherited by a child process
#endif
#ifndef O_NONBLOCK
#define O_NONBLOCK 0  // Windows: no FIFO or device can stand in a folder and hold the open
#endif

#include "base/file_io.h"
#include "base/safe_open.h"
#include "log/log.h"
#include "protocol/record_tail.h"

namespace acqd {

TailRepair RepairRecordingTail(int file, std::uint32_t record_size) {
  TailRepair repair;
  FileFacts facts;
  if (const int error = FactsOf(file, facts); error != 0) {
    repair.error = -error;
    return repair;
  }
  repair.kept = facts.size;
  if (!facts.regular) return repair;
  int read_error = 0;
  const ReadAt read_at = [file, &read_error](std::uint64_t offset, std::span<std::uint8_t> into) {
    read_error = -ReadExactlyAt(file, offset, into);
    return read_error == 0;
  };
  const ValidLength valid = FindValidLength(facts.size, record_size, read_at);
  if (valid.read_failed) {
    repair.error = read_error;
    return repair;
  }
  if (valid.length == facts.size) return repair;
  if (const int error = TruncateTo(file, valid.length); error != 0) {
    repair.error = -error;
    return repair;
  }
  repair.kept = valid.length;
  repair.removed = facts.size - valid.length;
  return repair;
}

TailRepair RepairRecordingTail(const std::string& path, std::uint32_t record_size) {
  const int file = SafeOpen(path, O_RDWR | O_NONBLOCK | O_CLOEXEC, 0);
  if (file == -ENOENT) return {};
  if (file < 0) return {0, 0, -file};
  const TailRepair repair = RepairRecordingTail(file, record_size);
  ::close(file);
  return repair;
}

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
  // The repair reads the tail through the same descriptor the records then go to.
  const int access = repair_record_size_ != 0 ? O_RDWR : O_WRONLY;
  const int flags = access | O_CREAT | O_APPEND | O_CLOEXEC;
  int file = OpenRegularBeneath(folder_, rest_, flags, 0666);
  if (file == -ENOENT) {
    // A recording into a sub-folder ("run1/a") makes the folders it needs.
    const int made = MakeFoldersBeneath(folder_, rest_);
    file = made == 0 ? OpenRegularBeneath(folder_, rest_, flags, 0666) : made;
  }
  // The folder may be the cause (moved away, replaced): the next try opens it anew.
  if (file < 0) ReleaseFolder();
  return file;
}

int RecordFile::RepairTail(int file) {
  if (repair_record_size_ == 0) return 0;
  const TailRepair repair = RepairRecordingTail(file, repair_record_size_);
  if (repair.error != 0) return repair.error;
  repair_record_size_ = 0;
  if (repair.removed > 0) {
    LogF(0, "Recording file %s: %llu bytes cut from its end before appending (a torn record or "
         "zeros left by a crash); %llu bytes kept", path_.c_str(),
         static_cast<unsigned long long>(repair.removed),
         static_cast<unsigned long long>(repair.kept));
  }
  return 0;
}

AppendOutcome RecordFile::Append(const std::uint8_t* data, std::size_t size, bool sync) {
  AppendOutcome outcome;
  const int file = OpenForAppend();
  if (file < 0) {
    outcome.status = AppendOutcome::kOpenFailed;
    outcome.error = -file;
    return outcome;
  }
  if (const int error = RepairTail(file); error != 0) {
    ::close(file);
    outcome.status = AppendOutcome::kOpenFailed;
    outcome.error = error;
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
    outcome.sync_error = -SyncData(file);
  }
  ::close(file);
  return outcome;
}

}  // namespace acqd
