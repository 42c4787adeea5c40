#include "base/file_placement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace acqd {

std::string WriteNewFile(const std::string& path, std::string_view bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return std::strerror(errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      const std::string error = wrote < 0 ? std::strerror(errno) : "nothing written";
      close(fd);
      unlink(path.c_str());
      return error;
    }
    done += static_cast<std::size_t>(wrote);
  }
  if (close(fd) != 0) {
    const std::string error = std::strerror(errno);
    unlink(path.c_str());
    return error;
  }
  return "";
}

Placed PlaceIfAbsent(const std::string& from, const std::string& to, std::string& error) {
  if (link(from.c_str(), to.c_str()) == 0) return Placed::kPlaced;
  if (errno == EEXIST) return Placed::kTargetExists;
  error = std::strerror(errno);
  return Placed::kFailed;
}

std::optional<FileIdentity> IdentityOf(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(info.st_dev),
                      static_cast<std::uint64_t>(info.st_ino)};
}

Removed RemoveFile(const std::string& path) {
  if (unlink(path.c_str()) == 0) return Removed::kRemoved;
  return errno == ENOENT ? Removed::kWasMissing : Removed::kFailed;
}

}  // namespace acqd
