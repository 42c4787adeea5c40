#include "base/safe_open.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

namespace acqd {
namespace {

// Set once the kernel has answered ENOSYS, so later opens go straight to the walk.
std::atomic<bool> no_openat2{false};

// A descriptor closed on scope exit.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// The folder part and the rest of a path: "folder//rest" splits at its first double slash (the
// daemon's spelling of its files, "data//run1/a.dat"); any other path at its last slash.
struct SplitPath {
  std::string folder;
  std::string_view rest;
};

SplitPath Split(const std::string& path) {
  const std::size_t twin = path.find("//");
  if (twin != std::string::npos && twin > 0) {
    std::string_view rest(path);
    rest.remove_prefix(twin);
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    return {path.substr(0, twin), rest};
  }
  const std::size_t last = path.rfind('/');
  if (last == std::string::npos) return {".", path};
  return {last == 0 ? "/" : path.substr(0, last), std::string_view(path).substr(last + 1)};
}

// The components of `relative`, without empty and "." ones.
std::vector<std::string> Components(std::string_view relative) {
  std::vector<std::string> parts;
  while (!relative.empty()) {
    const std::size_t slash = relative.find('/');
    const std::string_view part = relative.substr(0, slash);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    relative.remove_prefix(slash + 1);
  }
  return parts;
}

int OpenWithOpenat2(int dir_fd, const char* relative, int flags, FileMode mode) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags) | O_CLOEXEC;
  how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
  long fd;
  do {
    fd = syscall(SYS_openat2, dir_fd, relative, &how, sizeof how);
  } while (fd < 0 && errno == EINTR);
  return fd < 0 ? -errno : static_cast<int>(fd);
}

}  // namespace

int OpenBeneathByWalk(int dir_fd, std::string_view relative, int flags, FileMode mode) {
  if (!relative.empty() && relative.front() == '/') return -EXDEV;
  const std::vector<std::string> parts = Components(relative);
  if (parts.empty()) return -EISDIR;
  Fd folder(-1);
  int at = dir_fd;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const char* name = parts[i].c_str();
    if (parts[i] == "..") return -EXDEV;
    if (i + 1 == parts.size()) {
      int fd;
      do {
        fd = openat(at, name, flags | O_NOFOLLOW | O_CLOEXEC, mode);
      } while (fd < 0 && errno == EINTR);
      return fd < 0 ? -errno : fd;
    }
    struct stat info {};
    if (fstatat(at, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return -errno;
    if (S_ISLNK(info.st_mode)) return -ELOOP;
    // O_NOFOLLOW again: a link swapped in since the check is opened as itself and fails
    // O_DIRECTORY, so it is never walked through.
    Fd next(openat(at, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return -errno;
    folder = std::move(next);
    at = folder.get();
  }
  return -EISDIR;  // not reached: the last component returns above
}

int OpenFolderOf(const std::string& path, std::string& rest) {
  const SplitPath split = Split(path);
  rest.assign(split.rest);
  int fd;
  do {
    fd = open(split.folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd < 0 ? -errno : fd;
}

int OpenBeneath(int dir_fd, const std::string& relative, int flags, FileMode mode) {
  if (!no_openat2.load(std::memory_order_relaxed)) {
    const int fd = OpenWithOpenat2(dir_fd, relative.c_str(), flags, mode);
    // Some container sandboxes answer EPERM for system calls they do not know; the walk then
    // gives the file's own answer, a real EPERM included.
    if (fd != -ENOSYS && fd != -EPERM) return fd;
    if (fd == -ENOSYS) no_openat2.store(true, std::memory_order_relaxed);
  }
  return OpenBeneathByWalk(dir_fd, relative, flags, mode);
}

int OpenRegularBeneath(int dir_fd, const std::string& relative, int flags, FileMode mode) {
  const int fd = OpenBeneath(dir_fd, relative, flags | O_NONBLOCK, mode);
  if (fd < 0) return fd == -ENXIO ? -kNotRegularFile : fd;  // ENXIO: a FIFO nobody reads
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return -kNotRegularFile;
  }
  if ((flags & O_NONBLOCK) == 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

int MakeFoldersBeneath(int dir_fd, std::string_view relative) {
  if (!relative.empty() && relative.front() == '/') return -EXDEV;
  const std::vector<std::string> parts = Components(relative);
  Fd folder(-1);
  int at = dir_fd;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const char* name = parts[i].c_str();
    if (parts[i] == "..") return -EXDEV;
    struct stat info {};
    if (fstatat(at, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return -errno;
      // 0777: the umask takes away what the user does not want others to have.
      if (mkdirat(at, name, 0777) != 0 && errno != EEXIST) return -errno;
      if (fstatat(at, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return -errno;
    }
    if (S_ISLNK(info.st_mode)) return -ELOOP;
    if (!S_ISDIR(info.st_mode)) return -ENOTDIR;
    // O_NOFOLLOW: a link swapped in since the look fails O_DIRECTORY and is never walked through.
    Fd next(openat(at, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return -errno;
    folder = std::move(next);
    at = folder.get();
  }
  return 0;
}

std::string OpenErrorText(int error) {
  switch (error) {
    case ELOOP:
    case EXDEV:
      return "refused: a part of its path is a symbolic link";
    case ENOTDIR:
      return "refused: a part of its path is not a folder";
    case kNotRegularFile:
      return "refused: not a regular file";
    default:
      break;
  }
  char text[200] = "";
  // GNU strerror_r: returns the text, which may be a static one rather than `text`.
  return strerror_r(error, text, sizeof text);
}

namespace {

// Opens `path` non-blocking; the descriptor of a regular file, switched back to blocking I/O, or
// -errno / -kNotRegularFile.
int OpenRegular(const char* path, int flags, FileMode mode) {
  int fd;
  do {
    fd = open(path, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno == ENXIO ? -kNotRegularFile : -errno;  // ENXIO: a FIFO nobody reads
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return -kNotRegularFile;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace

int ReadRegularFile(const char* path, std::string& text, std::size_t limit) {
  const Fd file(OpenRegular(path, O_RDONLY, 0));
  if (file.get() < 0) return -file.get();
  struct stat info {};
  if (fstat(file.get(), &info) != 0) return errno;
  if (static_cast<std::uint64_t>(info.st_size) > limit) return EFBIG;
  text.clear();
  char chunk[4096];
  for (;;) {
    const ssize_t got = read(file.get(), chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno;
    if (got == 0) return 0;
    if (text.size() + static_cast<std::size_t>(got) > limit) return EFBIG;  // grew meanwhile
    text.append(chunk, static_cast<std::size_t>(got));
  }
}

int AppendToRegularFile(const char* path, std::string_view bytes) {
  const Fd file(OpenRegular(path, O_WRONLY | O_APPEND | O_CREAT, 0666));
  if (file.get() < 0) return -file.get();
  while (!bytes.empty()) {
    const ssize_t n = write(file.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

std::string FileKindText(const char* path) {
  struct stat info {};
  if (stat(path, &info) == 0) {
    if (S_ISFIFO(info.st_mode)) return "not a regular file but a FIFO";
    if (S_ISCHR(info.st_mode)) return "not a regular file but a character device";
    if (S_ISBLK(info.st_mode)) return "not a regular file but a block device";
    if (S_ISDIR(info.st_mode)) return "not a regular file but a folder";
    if (S_ISSOCK(info.st_mode)) return "not a regular file but a socket";
  }
  return "not a regular file";
}

int SafeOpen(const std::string& path, int flags, FileMode mode) {
  std::string rest;
  const Fd folder(OpenFolderOf(path, rest));
  if (folder.get() < 0) return folder.get();
  return OpenBeneath(folder.get(), rest, flags, mode);
}

int CheckBeneath(const std::string& path) {
  const SplitPath split = Split(path);
  Fd folder(open(split.folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return 0;  // nothing below it exists yet
  const std::vector<std::string> parts = Components(split.rest);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] == "..") return -EXDEV;
    struct stat info {};
    if (fstatat(folder.get(), parts[i].c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return 0;
    if (S_ISLNK(info.st_mode)) return -ELOOP;
    if (i + 1 == parts.size() || !S_ISDIR(info.st_mode)) return 0;
    Fd next(openat(folder.get(), parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return 0;
    folder = std::move(next);
  }
  return 0;
}

int AppendFlags(bool with_read) {
  return (with_read ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND | O_CLOEXEC;
}

int ReadWriteFlags() { return O_RDWR | O_NONBLOCK | O_CLOEXEC; }

}  // namespace acqd
