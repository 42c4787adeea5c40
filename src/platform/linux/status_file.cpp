#include "base/status_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>

namespace acqd {
namespace {

// Tries this many fresh names before giving up for this write: a name is only in the way when
// someone has put something there, and the next cycle draws new ones anyway.
constexpr int kNameTries = 8;

std::string TempPathFor(const char* path) {
  static thread_local std::random_device source;
  const std::string whole(path);
  const std::size_t slash = whole.rfind('/');
  const std::size_t name_at = slash == std::string::npos ? 0 : slash + 1;
  char digits[17];
  const unsigned long long value = (static_cast<unsigned long long>(source()) << 32) ^ source();
  std::snprintf(digits, sizeof digits, "%016llx", value);
  return whole.substr(0, name_at) + "." + whole.substr(name_at) + "." + digits + ".tmp";
}

// A new temporary file beside `path`, created exclusively; its descriptor or -errno.
int CreateTemp(const char* path, std::string& temp) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = -EEXIST;
  for (int tries = 0; tries < kNameTries && fd == -EEXIST; ++tries) {
    temp = TempPathFor(path);
    fd = ::open(temp.c_str(), kFlags, 0666);
    if (fd < 0) fd = -errno;
  }
  return fd;
}

int WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace

int WriteStatusFile(const char* path, std::string_view text) {
  std::string temp;
  const int fd = CreateTemp(path, temp);
  if (fd < 0) return -fd;
  int error = WriteAll(fd, text);
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && std::rename(temp.c_str(), path) == 0) return 0;
  if (error == 0) error = errno;
  ::unlink(temp.c_str());
  return error;
}

}  // namespace acqd
