/*
 * File creation, placement and removal with POSIX calls, each returning a Status that carries the
 * errno and its text. WriteNewFile and PlaceIfAbsent never replace an existing file and report
 * EEXIST as kExists. RemoveFile reports ENOENT as kMissing.
 */
#include "base/file_placement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace acqd {
namespace {

// `error` (an errno value) with its text.
Status Failed(int error, Status::Code code = Status::Code::kFail) {
  return Status::Error(code, error, std::strerror(error));
}

Status FailedOrExists(int error) {
  return Failed(error, error == EEXIST ? Status::Code::kExists : Status::Code::kFail);
}

}  // namespace

Status WriteNewFile(const std::string& path, std::string_view bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return FailedOrExists(errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      // On a failed write the partial file is closed and unlinked, so no truncated file stays
      // under the name. The Status is built first, before close and unlink can change errno.
      const Status error =
          wrote < 0 ? Failed(errno) : Status::Error(Status::Code::kFail, 0, "nothing written");
      close(fd);
      unlink(path.c_str());
      return error;
    }
    done += static_cast<std::size_t>(wrote);
  }
  if (close(fd) != 0) {
    const Status error = Failed(errno);
    unlink(path.c_str());
    return error;
  }
  return Status::Ok();
}

Status PlaceIfAbsent(const std::string& from, const std::string& to) {
  // link gives `from` a second name and fails with EEXIST when `to` exists, where rename would
  // replace it.
  if (link(from.c_str(), to.c_str()) == 0) return Status::Ok();
  return FailedOrExists(errno);
}

std::optional<FileIdentity> IdentityOf(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(info.st_dev),
                      static_cast<std::uint64_t>(info.st_ino)};
}

Status RemoveFile(const std::string& path) {
  if (unlink(path.c_str()) == 0) return Status::Ok();
  const int error = errno;
  return Failed(error, error == ENOENT ? Status::Code::kMissing : Status::Code::kFail);
}

}  // namespace acqd
