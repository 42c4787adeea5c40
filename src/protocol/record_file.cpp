#include "protocol/record_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace acqd {

AppendOutcome RecordFile::Append(const std::uint8_t* data, std::size_t size) {
  AppendOutcome outcome;
  const int file = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (file < 0) {
    outcome.status = AppendOutcome::kOpenFailed;
    outcome.error = errno;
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
