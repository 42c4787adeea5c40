#include "daemon/sensor_settings.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "daemon/context.h"
#include "base/file_io.h"
#include "base/json.h"
#include "device/dev.h"
#include "files/daemon_status.h"
#include "files/recording_name.h"
#include "files/sensor_request.h"
#include "base/safe_open.h"
#include "files/stop_command.h"
#include "log/console.h"
#include "log/log.h"

namespace acqd {
namespace {

// A finer grid is allowed but worth a line: it makes 100,000 records a second and more.
constexpr std::uint32_t kFinestUsualStep = 10;

void LogRequest(const std::string& text) { WriteLog("sensorSettings.txt: " + text, 0); }

// Deletes the request file right after reading, before anything of it is applied.
void ConsumeRequestFile(RequestMemory& memory, const std::optional<RequestFileStamp>& stamp) {
  if (std::remove(kSensorSettingsPath) == 0 || errno == ENOENT) {
    memory.undeletable_request.reset();
    return;
  }
  const int error = errno;
  memory.undeletable_request = stamp;
  LogRequest("cannot be deleted (" + std::generic_category().message(error) +
             "); it is applied once and then ignored until it changes");
}

// Applies the entries of one request file; the highest data type lives as long as it does.
class RequestApplier {
 public:
  explicit RequestApplier(DaemonContext& context) : context_(context) {}

  void Apply(const rapidjson::Value& root) {
    if (!root.IsObject()) {
      LogRequest("the request is not a JSON object; nothing applied");
      return;
    }
    std::set<std::string> attached;
    for (const auto& dev : context_.DevTable) {
      if (dev == nullptr) continue;
      const std::string name = std::to_string(static_cast<std::int32_t>(dev->Uin()));
      attached.insert(name);
      const rapidjson::Value* entry = FindMember(root, name.c_str());
      if (entry == nullptr) continue;
      if (!entry->IsObject()) {
        LogEntry(name, "is not a JSON object; skipped");
        continue;
      }
      // Each sensor's entry stands on its own: one that fails is reported with its sensor, and
      // the others are still applied.
      SensorEntryRequest request = ReadSensorEntry(*entry);
      outcome_ = RequestOutcome{};
      outcome_.request_id = request.request_id;
      outcome_.at = std::time(nullptr);
      try {
        ApplyEntry(*dev, name, request);
      } catch (const std::exception& error) {
        Fail(name, error.what());
      }
      context_.requests.last_outcomes[dev->Uin()] = outcome_;
    }
    LogUnknownUins(root, attached);
  }

 private:
  // `name` is the entry's member name, the UIN as a signed number; the line names the UIN as the
  // sensor list does too, so a reader finds the sensor either way.
  static void LogEntry(const std::string& name, const std::string& text) {
    LogRequest("entry \"" + name + "\" (uin " + UinText(name) + ") " + text);
  }

  // The entry at hand is refused for `reason`.
  void Refuse(const std::string& reason) {
    outcome_.outcome = "refused";
    outcome_.reason = reason;
  }

  // A recording start is refused: logged (which the people's console shows as a problem) and
  // noted for the status file.
  void RefuseStart(const std::string& name, const std::string& reason) {
    LogEntry(name, reason);
    Refuse(reason);
  }

  // The entry fails on its own; the others are still applied.
  void Fail(const std::string& name, const std::string& what) {
    LogEntry(name, "failed: " + what + "; the other entries are applied");
    Refuse("failed: " + what);
  }

  // A start or a send that the reading of the entry refused or failed: false after logging it.
  bool Readable(const std::string& name, const SensorEntryRequest& request) {
    if (!request.refusal.empty()) {
      LogEntry(name, request.refusal_log);
      Refuse(request.refusal);
      return false;
    }
    if (!request.failure.empty()) {
      Fail(name, request.failure);
      return false;
    }
    return true;
  }

  static std::string UinText(const std::string& name) {
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(name.c_str(), &end, 10);
    if (errno != 0 || end == name.c_str() || *end != '\0') return "?";
    return std::to_string(static_cast<std::uint32_t>(value));
  }

  // One line per request for all its entries that no attached sensor takes.
  static void LogUnknownUins(const rapidjson::Value& root, const std::set<std::string>& attached) {
    std::string unknown;
    std::set<std::string> seen;
    for (const auto& member : root.GetObject()) {
      const std::string name(member.name.GetString(), member.name.GetStringLength());
      if (attached.count(name) != 0 || !seen.insert(name).second) continue;
      unknown += (unknown.empty() ? "\"" : ", \"") + VisibleText(name, 40) + "\"";
    }
    if (unknown.empty()) return;
    LogRequest("no attached sensor has the uin of entries " + unknown + "; they are ignored");
  }

  void ApplyEntry(Dev& dev, const std::string& name, SensorEntryRequest& request) {
    for (const std::string& note : request.notes) LogEntry(name, note);
    switch (request.action) {
      case SensorEntryRequest::Action::kSkip:
        break;
      case SensorEntryRequest::Action::kStop:
        Stop(dev, name);
        break;
      case SensorEntryRequest::Action::kStart:
        outcome_.action = "start";
        if (Readable(name, request)) StartRecording(dev, name, request);
        break;
      case SensorEntryRequest::Action::kSend:
        outcome_.action = "send";
        outcome_.outcome = "sent";
        if (Readable(name, request) && !Queue(dev, name, std::move(request.block))) {
          Refuse("the command was not sent");
        }
        break;
      case SensorEntryRequest::Action::kStopAndRepublish:
        Stop(dev, name);
        PublishMinPeriod(context_.timing.GridStepFor(highest_type_),
                         context_.timing.minPeriod.load(), nullptr);
        break;
    }
  }

  void Stop(Dev& dev, const std::string& name) {
    outcome_.action = "stop";
    outcome_.outcome = "stopped";
    const Dev::SensorSnapshot before = dev.ReadSensor();
    SendStopCommand(dev);
    if (before.Recording) {
      TellPeople("recording uin " + UinText(name) + " into " +
                 RecordingPathText(before.RecFileName) + " stopped");
    }
  }

  void StartRecording(Dev& dev, const std::string& name, SensorEntryRequest& request) {
    const std::string& path = request.path;
    if (CheckBeneath(path) != 0) {
      RefuseStart(name, "refused \"fileName\" \"" + VisibleText(request.file_name) +
                            "\": a part of its path is a symbolic link; skipped");
      return;
    }
    if (const Dev* other = RecorderOf(path, dev)) {
      RefuseStart(name, "refused \"fileName\" \"" + VisibleText(request.file_name) + "\": " + path +
                            " is being recorded by the sensor on converter " +
                            other->SerialNumber() +
                            "; a file is written by one sensor at a time; skipped");
      return;
    }
    constexpr std::size_t kDataTypeByte = 4;
    if (request.block.size() > kDataTypeByte) {
      const auto data_type = static_cast<std::int8_t>(request.block[kDataTypeByte]);
      if (data_type > highest_type_) highest_type_ = data_type;
    }
    // The grid step is known before the recording starts: the reader thread never sees
    // Recording set with a stale or zero minPeriod.
    const std::uint32_t period = context_.timing.GridStepFor(highest_type_);
    if (period < kFinestUsualStep) {
      LogEntry(name, "starts a recording on a grid step of " + std::to_string(period) +
                         " us, finer than " + std::to_string(kFinestUsualStep) +
                         " us: " + std::to_string(1000000 / period) +
                         " records per second (see measuringFrequency.txt)");
    }
    const std::uint32_t grid_before = context_.timing.minPeriod.load();
    const auto format = static_cast<std::int32_t>(request.format);
    // The recording is ready before its start command is queued: a sensor may answer at once,
    // and a packet that found Recording still clear would be dropped.
    dev.StartRecording(path, format, period);
    const std::string file = RecordingPathText(path);
    if (Queue(dev, name, std::move(request.block))) {
      outcome_.outcome = "started";
      TellPeople("recording uin " + UinText(name) + " into " + file + " started (grid step " +
                 std::to_string(period) + " us)");
    } else {
      // The recording waits for a stream that the sensor was never asked for (logged above).
      Refuse("the start command was not sent to the sensor");
    }
    ConsoleOut.Line(request.command_text);
    ConsoleOut.Line(format);
    PublishMinPeriod(period, grid_before, &dev);
  }

  // The attached Dev other than `self` that records into the file `path` names, if any.  Paths
  // are compared with empty and "." components left out, so "run1//a" is "run1/a".
  Dev* RecorderOf(const std::string& path, const Dev& self) const {
    const std::string wanted = PathKey(path);
    for (const auto& other : context_.DevTable) {
      if (other == nullptr || other.get() == &self) continue;
      const Dev::SensorSnapshot sensor = other->ReadSensor();
      if (sensor.Recording && PathKey(sensor.RecFileName) == wanted) return other.get();
    }
    return nullptr;
  }

  static std::string PathKey(std::string_view path) {
    std::string key;
    while (!path.empty()) {
      const std::size_t slash = path.find('/');
      const std::string_view part = path.substr(0, slash);
      if (!part.empty() && part != ".") key.append(part).push_back('/');
      if (slash == std::string_view::npos) break;
      path.remove_prefix(slash + 1);
    }
    return key;
  }

  // Queues a command block that holds all its payload; DevSend logs a full queue, and a refused
  // block is released here.  True when the block was queued.
  static bool Queue(Dev& dev, const std::string& name, CommandBlock block) {
    if (!IsCompleteCommand(block)) {
      LogEntry(name, "command of " + std::to_string(block.size()) +
                         " bytes is shorter than its length byte asks; not sent");
      return false;
    }
    auto owned = std::make_unique<CommandBlock>(std::move(block));
    dev.DevSend(owned);
    return owned == nullptr;
  }

  // The grid is shared: a new step reaches every recording in progress, whose file goes on at
  // it (the readers follow a grid that changes); each such recording but `started`'s, which
  // begins on it, is named in the log.
  void PublishMinPeriod(std::uint32_t period, std::uint32_t before, const Dev* started) {
    context_.timing.minPeriod.store(period);
    ConsoleOut.Line("minPeriod=", period);
    if (before == 0 || before == period) return;
    for (const auto& dev : context_.DevTable) {
      if (dev == nullptr || dev.get() == started) continue;
      const auto sensor = dev->ReadSensor();
      if (!sensor.Recording) continue;
      WriteLog("Recording file " + sensor.RecFileName + ": the grid step changes from " +
                   std::to_string(before) + " us to " + std::to_string(period) +
                   " us at its time " + std::to_string(sensor.RecClock) +
                   " us (a start on another data type); the file goes on at the new step",
               0);
    }
  }

  DaemonContext& context_;
  std::int8_t highest_type_ = 1;
  RequestOutcome outcome_;  // of the entry being applied
};

}  // namespace

void SendStopCommand(Dev& dev) {
  auto block = MakeStopCommand(dev.FormatKnown());
  dev.DevSend(block);  // a refused block stays in `block` and is released with it
  dev.StopRecording();
}

void ApplySensorSettings(DaemonContext& context) {
  RequestMemory& memory = context.requests;
  const std::optional<RequestFileStamp> stamp = VersionOf(kSensorSettingsPath);
  if (memory.undeletable_request && stamp == memory.undeletable_request) {
    // Acted on already; it goes as soon as it can be deleted.
    if (std::remove(kSensorSettingsPath) == 0) memory.undeletable_request.reset();
    return;
  }

  std::string text;
  switch (ReadTextFile(kSensorSettingsPath, text, kMaxRequestBytes)) {
    case ReadResult::kCannotOpen:
      return;  // absent; tried again next cycle
    case ReadResult::kNotRegular: {
      // A FIFO or a device is never read: it could hold the main cycle, or never end.  Its entry
      // goes like any request's, so that the next request can take its place.
      const std::string what = FileKindText(kSensorSettingsPath);
      ConsumeRequestFile(memory, stamp);
      LogRequest(what + "; deleted unread");
      return;
    }
    case ReadResult::kTooLarge:
      ConsumeRequestFile(memory, stamp);
      LogRequest("request larger than " + std::to_string(kMaxRequestBytes) +
                 " bytes; deleted unread");
      return;
    case ReadResult::kOk:
      break;
  }
  ConsumeRequestFile(memory, stamp);
  ++memory.requests_taken;
  rapidjson::Document request;
  try {
    request = ParseJson(text);
  } catch (const JsonParseError& error) {
    WriteLog(error.Describe(kSensorSettingsPath), 0);
    throw;  // the request fails as a whole: "Catch comfile"
  }
  for (const std::string& duplicate : DuplicateMembers(request)) {
    LogRequest("member \"" + duplicate + "\" is given more than once; the first one counts");
  }
  RequestApplier(context).Apply(request);
}

}  // namespace acqd
