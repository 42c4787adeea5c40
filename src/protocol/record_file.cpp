#include "protocol/record_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "files/safe_open.h"
#include "log/log.h"
#include "protocol/record_tail.h"

namespace acqd {

TailRepair RepairRecordingTail(int file, std::uint32_t record_size) {
  TailRepair repair;
  struct stat info {};
  if (::fstat(file, &info) != 0) {
    repair.error = errno;
    return repair;
  }
  const auto size = static_cast<std::uint64_t>(info.st_size);
  repair.kept = size;
  if (!S_ISREG(info.st_mode)) return repair;
  int read_error = 0;
  const ReadAt read_at = [file, &read_error](std::uint64_t offset, std::span<std::uint8_t> into) {
    std::size_t done = 0;
    while (done < into.size()) {
      const ssize_t n = ::pread(file, into.data() + done, into.size() - done,
                                static_cast<off_t>(offset + done));
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        read_error = n < 0 ? errno : EIO;  // the file shrank under us
        return false;
      }
    }
    return true;
  };
  const ValidLength valid = FindValidLength(size, record_size, read_at);
  if (valid.read_failed) {
    repair.error = read_error;
    return repair;
  }
  if (valid.length == size) return repair;
  int result;
  do {
    result = ::ftruncate(file, static_cast<off_t>(valid.length));
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    repair.error = errno;
    return repair;
  }
  repair.kept = valid.length;
  repair.removed = size - valid.length;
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
  const int file = OpenBeneath(folder_, rest_, access | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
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

AppendOutcome RecordFile::Append(const std::uint8_t* data, std::size_t size) {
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
  ::close(file);
  return outcome;
}

}  // namespace acqd
