#include "ctl/work_dir.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>

#include "base/change_watch.h"
#include "base/file_placement.h"
#include "base/instance_lock.h"
#include "base/json.h"
#include "base/process_id.h"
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
    case ReadResult::kNotRegular:
      throw CtlError(path + " is not a regular file");
    case ReadResult::kTooLarge:
      break;
  }
  throw CtlError(path + " is larger than 1 MiB");
}

// Writes `request` to a fresh file beside the request file; its path.
std::string WriteBeside(const std::string& dir, const std::string& request) {
  static std::atomic<unsigned> counter{0};
  const std::string path = SettingsDir(dir) + "/.sensorSettings.txt." +
                           std::to_string(OwnProcessId()) + "." + std::to_string(counter++);
  const acqd::Status written = WriteNewFile(path, request);
  if (!written) throw CtlError("cannot write " + path + ": " + written.text());
  return path;
}

}  // namespace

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
      // Only a running acqd's own status counts: one left by an acqd that was killed is stale.
      if (status.acqd) {
        if (auto daemon = ReadDaemonStatus(dir)) AddDaemonStatus(status, *daemon);
      }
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

std::optional<DaemonStatus> ReadDaemonStatus(const std::string& dir) {
  try {
    const std::string text = ReadStatusFile(SettingsDir(dir) + "/" + schema::kDaemonStatusName);
    if (text.empty()) return std::nullopt;
    return ParseDaemonStatus(text);
  } catch (const JsonParseError&) {
  } catch (const HalfWritten&) {
  }
  return std::nullopt;  // acqd replaces the file whole, so this is not acqd's file
}

std::map<std::uint32_t, RequestOutcome> WaitForOutcomes(const std::string& dir,
                                                        const std::vector<std::uint32_t>& uins,
                                                        const std::string& request_id,
                                                        Clock::time_point deadline) {
  ChangeWatch watch({SettingsDir(dir)});
  std::map<std::uint32_t, RequestOutcome> outcomes;
  for (;;) {
    if (const auto daemon = ReadDaemonStatus(dir)) {
      for (const std::uint32_t uin : uins) {
        if (auto outcome = OutcomeOf(*daemon, uin, request_id)) outcomes[uin] = *outcome;
      }
    }
    if (outcomes.size() == uins.size()) return outcomes;
    if (watch.Wait(deadline, kPoll) == ChangeWatch::Woken::kTimeout && Clock::now() >= deadline) {
      return outcomes;
    }
  }
}

HandOver HandOverRequest(const std::string& dir, const std::string& request,
                         Clock::time_point deadline) {
  const std::string target = RequestPath(dir);
  ChangeWatch watch({SettingsDir(dir)});
  const std::string beside = WriteBeside(dir, request);
  // Taken before the file is placed: a link or a move keeps it.
  const auto ours = IdentityOf(beside);
  if (!ours) {
    RemoveFile(beside);
    throw CtlError("cannot read back " + beside);
  }
  // The request goes into place only where no file is: a waiting request stays untouched.
  for (;;) {
    const acqd::Status placed = PlaceIfAbsent(beside, target);
    if (placed) break;
    if (placed.code() != acqd::Status::Code::kExists) {
      RemoveFile(beside);
      throw CtlError("cannot place " + target + ": " + placed.text());
    }
    if (watch.Wait(deadline, kPoll) == ChangeWatch::Woken::kTimeout && Clock::now() >= deadline) {
      RemoveFile(beside);
      return HandOver::kPreviousWaits;
    }
  }
  RemoveFile(beside);  // a link's other name (Linux); already gone after a move (Windows)

  while (IdentityOf(target) == ours) {
    if (watch.Wait(deadline, kPoll) == ChangeWatch::Woken::kTimeout && Clock::now() >= deadline &&
        IdentityOf(target) == ours) {
      if (InstanceLockHolder(dir)) return HandOver::kNotTaken;
      // No acqd reads the folder: take the request back.  Gone meanwhile means taken after all.
      if (RemoveFile(target).code() == acqd::Status::Code::kMissing) return HandOver::kTaken;
      return HandOver::kWithdrawn;
    }
  }
  return HandOver::kTaken;
}

}  // namespace acqd::ctl
