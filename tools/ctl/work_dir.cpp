#include "ctl/work_dir.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/instance_lock.h"
#include "base/json.h"
#include "files/status_schema.h"

namespace acqd::ctl {
namespace {

constexpr std::size_t kMaxStatusBytes = 1024 * 1024;
constexpr std::chrono::milliseconds kPoll{100};

std::string SettingsDir(const std::string& dir) { return dir + "/" + schema::kSettingsFolder; }
std::string RequestPath(const std::string& dir) {
  return SettingsDir(dir) + "/" + schema::kSensorSettingsName;
}

std::string ErrnoText() { return std::strerror(errno); }

// Thrown by ReadStatusFile for a file that is there but still empty.
struct HalfWritten {};

// The text of a status file; "" when it does not exist.
std::string ReadStatusFile(const std::string& path) {
  std::string text;
  switch (ReadTextFile(path.c_str(), text, kMaxStatusBytes)) {
    case ReadResult::kOk:
      // A file that is there but empty is being written (by a writer that truncates first): it
      // reads as a half-written one, never as "no sensors", which only a missing file means.
      if (text.empty()) throw HalfWritten();
      return text;
    case ReadResult::kCannotOpen:
      if (errno == ENOENT) return "";
      throw CtlError("cannot read " + path + ": " + ErrnoText());
    case ReadResult::kTooLarge:
      break;
  }
  throw CtlError(path + " is larger than 1 MiB");
}

struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
};

bool SameFile(const std::string& path, const FileId& id) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && info.st_dev == id.device && info.st_ino == id.inode;
}

// Writes `request` to a fresh file beside the request file; its path.
std::string WriteBeside(const std::string& dir, const std::string& request) {
  static std::atomic<unsigned> counter{0};
  const std::string path = SettingsDir(dir) + "/.sensorSettings.txt." + std::to_string(getpid()) +
                           "." + std::to_string(counter++);
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) throw CtlError("cannot write " + path + ": " + ErrnoText());
  std::size_t done = 0;
  while (done < request.size()) {
    const ssize_t wrote = write(fd, request.data() + done, request.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      const std::string error = "cannot write " + path + ": " + ErrnoText();
      close(fd);
      unlink(path.c_str());
      throw CtlError(error);
    }
    done += static_cast<std::size_t>(wrote);
  }
  close(fd);
  return path;
}

}  // namespace

ChangeWatch::ChangeWatch(const std::vector<std::string>& folders) {
  fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) return;  // waits fall back to polling
  for (const auto& folder : folders) {
    inotify_add_watch(fd_, folder.c_str(),
                      IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE |
                          IN_MODIFY | IN_ONLYDIR);
  }
}

ChangeWatch::~ChangeWatch() {
  if (fd_ >= 0) close(fd_);
}

ChangeWatch::Woken ChangeWatch::Wait(Clock::time_point until, std::chrono::milliseconds poll,
                                     int extra_fd) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
  if (left.count() <= 0) return Woken::kTimeout;
  pollfd fds[2] = {{fd_, POLLIN, 0}, {extra_fd, POLLIN, 0}};
  const int ready = ::poll(fds, 2, static_cast<int>(std::min(left, poll).count()));
  if (ready <= 0) return Woken::kTimeout;
  if (fds[1].revents != 0) return Woken::kExtra;
  char events[4096];
  while (read(fd_, events, sizeof events) > 0) {
  }
  return Woken::kChange;
}

std::string LockDescription(const std::string& dir) {
  const std::string lock = dir + "/" + kInstanceLockName;
  const auto holder = InstanceLockHolder(dir);
  if (!holder) return "no acqd holds " + lock + " (is acqd running there?)";
  if (*holder > 0) return "an acqd (pid " + std::to_string(*holder) + ") holds " + lock;
  return "an acqd holds " + lock;
}

Status ReadStatus(const std::string& dir, Clock::time_point deadline) {
  ChangeWatch watch({SettingsDir(dir)});
  const std::string list_path = SettingsDir(dir) + "/" + schema::kSensorListName;
  const std::string data_path = SettingsDir(dir) + "/" + schema::kCurDataName;
  for (;;) {
    Status status;
    status.dir = dir;
    status.acqd = InstanceLockHolder(dir);
    const char* unreadable = list_path.c_str();
    try {
      status.sensors = ParseSensorList(ReadStatusFile(list_path));
      unreadable = data_path.c_str();
      AddValues(status.sensors, ParseCurData(ReadStatusFile(data_path)));
      return status;
    } catch (const JsonParseError&) {
      // Half-written: read again once it has changed.
    } catch (const HalfWritten&) {
    }
    if (watch.Wait(deadline, kPoll) == ChangeWatch::Woken::kTimeout && Clock::now() >= deadline) {
      throw CtlError(std::string(unreadable) + " is not valid JSON");
    }
  }
}

HandOver HandOverRequest(const std::string& dir, const std::string& request,
                         Clock::time_point deadline) {
  const std::string target = RequestPath(dir);
  ChangeWatch watch({SettingsDir(dir)});
  const std::string beside = WriteBeside(dir, request);
  // link() puts the request in place only where no file is: a waiting request stays untouched.
  while (link(beside.c_str(), target.c_str()) != 0) {
    if (errno != EEXIST) {
      const std::string error = "cannot place " + target + ": " + ErrnoText();
      unlink(beside.c_str());
      throw CtlError(error);
    }
    if (watch.Wait(deadline, kPoll) == ChangeWatch::Woken::kTimeout && Clock::now() >= deadline) {
      unlink(beside.c_str());
      return HandOver::kPreviousWaits;
    }
  }
  struct stat info {};
  const int status = stat(beside.c_str(), &info);
  unlink(beside.c_str());
  if (status != 0) throw CtlError("cannot read back " + beside + ": " + ErrnoText());
  const FileId ours{info.st_dev, info.st_ino};

  while (SameFile(target, ours)) {
    if (watch.Wait(deadline, kPoll) == ChangeWatch::Woken::kTimeout && Clock::now() >= deadline &&
        SameFile(target, ours)) {
      if (InstanceLockHolder(dir)) return HandOver::kNotTaken;
      // No acqd reads the folder: take the request back.  Gone meanwhile means taken after all.
      if (unlink(target.c_str()) != 0 && errno == ENOENT) return HandOver::kTaken;
      return HandOver::kWithdrawn;
    }
  }
  return HandOver::kTaken;
}

}  // namespace acqd::ctl
