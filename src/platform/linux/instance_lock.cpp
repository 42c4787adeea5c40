/*
 * Keeps one acqd per working folder with an open file description lock on a lock file there.
 * AcquireInstanceLock takes a write lock on the whole file without waiting, writes the process id
 * into it and hands the descriptor to an InstanceLock. That object's destructor closes the
 * descriptor and so releases the lock. InstanceLockHolder only tests for the lock and reads the
 * id.
 */
#include "base/instance_lock.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace acqd {
namespace {

std::string LockPath(const std::string& work_dir) {
  return (work_dir.empty() ? std::string(".") : work_dir) + "/" + kInstanceLockName;
}

// An l_len of 0 covers from offset 0 to any end of file, including bytes written later.
struct flock WholeFile(short type) {
  struct flock range {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = 0;
  range.l_len = 0;
  return range;
}

// The process id stored in the lock file, or -1 when it cannot be read.
std::int64_t ReadHolderPid(int fd) {
  char text[32] = {};
  const ssize_t n = pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return -1;
  char* end = nullptr;
  const long pid = std::strtol(text, &end, 10);
  // strtol stops at the line end, so "1234\n" gives 1234. No digits, or a pid below 1, gives -1.
  return (end != text && pid > 0) ? static_cast<std::int64_t>(pid) : -1;
}

bool WritePid(int fd) {
  const std::string text = std::to_string(getpid()) + "\n";
  return ftruncate(fd, 0) == 0 &&
         pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
}

Status Failed(const char* what, const std::string& path, int error) {
  return Status::Error(Status::Code::kFail, error,
                       std::string(what) + " " + path + ": " + std::strerror(error));
}

}  // namespace

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) close(fd_);
}

InstanceLockResult AcquireInstanceLock(const std::string& work_dir) {
  InstanceLockResult result;
  const std::string path = LockPath(work_dir);
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    result.status = Failed("cannot open", path, errno);
    return result;
  }
  struct flock range = WholeFile(F_WRLCK);
  // A held lock fails at once with EAGAIN or EACCES and becomes kBusy, naming the pid from the
  // file when it can be read.
  if (fcntl(fd, F_OFD_SETLK, &range) != 0) {
    const int error = errno;
    if (error == EAGAIN || error == EACCES) {
      result.holder = ReadHolderPid(fd);
      result.status = Status::Error(
          Status::Code::kBusy, error,
          "another acqd runs in this working folder (" + path + " is locked" +
              (result.holder > 0 ? " by process " + std::to_string(result.holder) : "") + ")");
    } else {
      result.status = Failed("cannot lock", path, error);
    }
    close(fd);
    return result;
  }
  if (!WritePid(fd)) {
    result.status = Failed("cannot write", path, errno);
    close(fd);
    return result;
  }
  result.lock.emplace(fd);
  return result;
}

std::optional<std::int64_t> InstanceLockHolder(const std::string& work_dir) {
  const int fd = open(LockPath(work_dir).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct flock range = WholeFile(F_WRLCK);
  std::optional<std::int64_t> holder;
  // GETLK with a probe write lock leaves l_type as F_UNLCK when no lock would conflict. Otherwise
  // the holder's pid comes from the file and may be -1.
  if (fcntl(fd, F_OFD_GETLK, &range) == 0 && range.l_type != F_UNLCK) {
    holder = ReadHolderPid(fd);
  }
  close(fd);
  return holder;
}

}  // namespace acqd
