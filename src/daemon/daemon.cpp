#include "daemon/daemon.h"

#include <chrono>
#include <cstring>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <ostream>
#include <system_error>
#include <thread>
#include <vector>

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include "daemon/context.h"
#include "base/json.h"
#include "base/process_wide.h"
#include "daemon/registry.h"
#include "daemon/sensor_settings.h"
#include "daemon/status_files.h"
#include "daemon/status_report.h"
#include "files/sensor_list.h"
#include "base/status_file.h"
#include "log/console.h"
#include "log/log.h"

namespace acqd {
namespace {

constexpr auto kCyclePause = std::chrono::milliseconds(250);
// One second without any converter: then the daemon says once where it looks for them.
constexpr int kQuietCyclesBeforeHint = 4;

// The name of a settings file in the log: the part after the folder.
const char* ShortName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash == nullptr ? path : slash + 1;
}

// Names in the log what is odd in a settings file that is used all the same: member names given
// twice (the first counts).
void LogDuplicates(const char* path, const rapidjson::Value& root) {
  for (const std::string& name : DuplicateMembers(root)) {
    WriteLog(std::string(ShortName(path)) + ": member \"" + name +
                 "\" is given more than once; the first one counts",
             0);
  }
}

// Parses an optional settings file; nullopt when it cannot be opened, or is not a regular file or
// too large (both logged: the defaults apply then).
std::optional<rapidjson::Document> ReadSettingsFile(const char* path) {
  std::string text;
  switch (ReadTextFile(path, text)) {
    case ReadResult::kOk:
      break;
    case ReadResult::kCannotOpen:
      return std::nullopt;
    case ReadResult::kNotRegular:
      WriteLog(NotRegularText(path) + "; not read, the defaults apply", 0);
      return std::nullopt;
    case ReadResult::kTooLarge:
      WriteLog(std::string(path) + " is larger than " + std::to_string(kMaxJsonBytes) +
                   " bytes; not read, the defaults apply",
               0);
      return std::nullopt;
  }
  try {
    rapidjson::Document document = ParseJson(text);
    LogDuplicates(path, document);
    return document;
  } catch (const JsonParseError& error) {
    throw StartupError(error.Describe(path));
  }
}

void LogUnusableFrequency(int type, const std::string& why) {
  WriteLog("measuringFrequency.txt: data type " + std::to_string(type) + ": " + why, 0);
}

void LoadTypePeriods(TimingPolicy& timing) {
  auto& TypePeriods = timing.TypePeriods;
  TypePeriods.fill(TimingPolicy::kDefaultTypePeriod);
  const auto settings = ReadSettingsFile(kFrequencyPath);
  if (!settings) return;
  for (int type = 1; type <= kDataTypes; ++type) {
    const std::string key = std::to_string(type);
    const IntMember frequency = ReadInt(*settings, key.c_str());
    if (frequency.kind == IntMember::kAbsent) continue;
    if (frequency.kind != IntMember::kInt) {
      LogUnusableFrequency(type, "the frequency is not a whole number; " +
                                     std::to_string(TimingPolicy::kMicrosPerSecond /
                                                    TimingPolicy::kDefaultTypePeriod) +
                                     " samples per second are taken");
      continue;
    }
    TypePeriods[type - 1] = TimingPolicy::PeriodOf(frequency.value);
    if (TypePeriods[type - 1] == 0) {
      // The period rounds to nothing; a recording start then falls back to its fixed step.
      LogUnusableFrequency(type, "frequency " + std::to_string(frequency.value) +
                                     " is outside 1 to 1000000 samples per second; recordings "
                                     "of this type use the fallback grid step");
    }
  }
}

// A trace switch from serversettings.txt; one that is given but not a whole number is named.
void LoadTraceSwitch(const rapidjson::Value& settings, const char* name, std::int32_t& target) {
  const IntMember value = ReadInt(settings, name);
  if (value.kind == IntMember::kInt) {
    target = value.value;
  } else if (value.kind != IntMember::kAbsent) {
    WriteLog("serversettings.txt: " + DescribeNotInt(name, value) + "; the switch stays " +
                 std::to_string(target),
             0);
  }
}

void LoadTraceSwitches(TraceSwitches& trace) {
  const auto settings = ReadSettingsFile(kServerSettingsPath);
  if (!settings) return;
  LoadTraceSwitch(*settings, "PacketsTrace", trace.PacketsTrace);
  LoadTraceSwitch(*settings, "BytesTrace", trace.BytesTrace);
}

}  // namespace

const char* BuildStamp() { return __DATE__ " " __TIME__; }

std::string VersionText() {
  rapidjson::StringBuffer buffer;
  rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
  writer.StartObject();
  writer.Key("version");
  writer.String(BuildStamp());
  writer.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

void Startup(DaemonContext& context) {
  LoadTypePeriods(context.timing);
  LoadTraceSwitches(context.trace);
  const std::string version = VersionText();
  if (const int error = WriteStatusFile(kVersionPath, version); error != 0) {
    WriteLog(std::string("Cannot write status file ") + kVersionPath + " (" +
                 std::generic_category().message(error) + ")",
             0);
  }
  ConsoleOut.Line(version);
}

namespace {

// On the people's console: a sensor identified itself, and whether it reports values.
void TellIdentified(Dev& dev) {
  const SensorState::Snapshot sensor = dev.ReadSensor();
  std::string text =
      "sensor uin " + std::to_string(sensor.UIN) + " (id " + std::to_string(sensor.SensorId) +
      ", type " + std::to_string(sensor.SensorType) + "/" + std::to_string(sensor.SensorSubType) +
      ") identified on converter " + dev.SerialNumber();
  if (!sensor.FormatKnown) {
    text +=
        "; settings/Types.txt has no layout for its type: CurData.txt leaves it out until it "
        "identifies itself again";
  }
  TellPeople(text);
}

}  // namespace

void SensorListSection(DaemonContext& context) {
  // A sensor that identified itself (again) starts out not recording.
  for (Dev* dev : WriteSensorList(context)) {
    SendStopCommand(*dev);
    TellIdentified(*dev);
  }
}

void MainCycle(DaemonContext& context) {
  ScanDevices(context);
  RequestIdentification(context);

  if (context.AttachedCount == 0) {
    std::remove(kSensorListPath);
    context.status_files.sensor_list.Forget();
  } else if (context.changes.SensorListChanged.exchange(false)) {
    SensorListSection(context);
  } else {
    context.status_files.sensor_list.Retry();  // a write that failed is not lost with the flag
  }

  if (context.changes.CurDataChanged.exchange(false)) {
    WriteCurData(context);
  } else {
    context.status_files.cur_data.Retry();
  }

  try {
    ApplySensorSettings(context);
  } catch (...) {
    WriteLog("Catch comfile", 0);
  }
  PublishDaemonStatus(context);
}

namespace {

std::vector<std::string> MissingFolders() {
  std::vector<std::string> missing;
  for (const char* folder : {"settings", "logs", "data"}) {
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) missing.emplace_back(folder);
  }
  return missing;
}

}  // namespace

void ReportMissingFolders(std::ostream& out) {
  const std::vector<std::string> missing = MissingFolders();
  if (missing.empty()) return;
  std::error_code error;
  const std::string here = std::filesystem::current_path(error).string();
  for (const std::string& folder : missing) {
    out << "acqd: no folder " << folder << "/ in the working folder " << here << "\n";
  }
  out << "acqd: runs on; it works in the current folder, which should hold settings/, logs/ and "
         "data/ (without logs/ it logs to the console only)"
      << std::endl;
}

void RunDaemon(DaemonContext& context, const RunOptions& options) {
  ClearStopRequest();
  context.writer.SetFileOpener(options.record_files);
  context.writer.Start();
  context.status.started = std::time(nullptr);
  ClearDaemonStatus(context);
  Startup(context);
  {
    std::error_code error;
    TellPeople("acqd runs in " + std::filesystem::current_path(error).string());
  }
  bool converter_seen = false;
  for (int cycle = 1; !StopRequested(); ++cycle) {
    MainCycle(context);
    if (context.AttachedCount > 0) converter_seen = true;
    if (!converter_seen && cycle == kQuietCyclesBeforeHint && !options.no_converter_hint.empty()) {
      WriteLog(options.no_converter_hint, 0);
    }
    std::this_thread::sleep_for(kCyclePause);
  }
  DetachAllDevices(context);
  // Every record handed over reaches its file and stable storage before the daemon exits.
  context.writer.Stop();
  // The sensors are gone with the daemon; a list left behind would still show them.
  std::remove(kSensorListPath);
  ClearDaemonStatus(context);
  TellPeople("acqd stopped");
}

}  // namespace acqd
