#include "base/status_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace acqd {
namespace {

int CreateTemp(const std::string& temp) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = open(temp.c_str(), kFlags, 0666);
  if (fd < 0 && errno == EEXIST) {
    // Left over from an earlier run with our process id, or planted: either way only the entry
    // goes, whatever it points to stays untouched.
    unlink(temp.c_str());
    fd = open(temp.c_str(), kFlags, 0666);
  }
  return fd;
}

bool WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::string StatusTempPath(const char* path) {
  const std::string whole(path);
  const std::size_t slash = whole.rfind('/');
  const std::size_t name_at = slash == std::string::npos ? 0 : slash + 1;
  return whole.substr(0, name_at) + "." + whole.substr(name_at) + "." +
         std::to_string(getpid()) + ".tmp";
}

bool WriteStatusFile(const char* path, std::string_view text) {
  const std::string temp = StatusTempPath(path);
  const int fd = CreateTemp(temp);
  if (fd < 0) return false;
  const bool written = WriteAll(fd, text);
  const bool closed = close(fd) == 0;
  if (written && closed && std::rename(temp.c_str(), path) == 0) return true;
  unlink(temp.c_str());
  return false;
}

}  // namespace acqd
