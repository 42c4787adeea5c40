#include "daemon/daemon.h"

#include <chrono>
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
#include "files/sensor_list.h"
#include "base/status_file.h"
#include "log/console.h"
#include "log/log.h"

namespace acqd {
namespace {

constexpr auto kCyclePause = std::chrono::milliseconds(250);
// One second without any converter: then the daemon says once where it looks for them.
constexpr int kQuietCyclesBeforeHint = 4;

// Parses an optional settings file; nullopt when it cannot be opened.
std::optional<rapidjson::Document> ReadSettingsFile(const char* path) {
  std::string text;
  if (ReadTextFile(path, text) != ReadResult::kOk) return std::nullopt;
  try {
    return ParseJson(text);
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
    const auto frequency = GetInt(*settings, key.c_str());
    if (!frequency) {
      if (FindMember(*settings, key.c_str()) != nullptr) {
        LogUnusableFrequency(type, "the frequency is not a whole number; " +
                                       std::to_string(TimingPolicy::kMicrosPerSecond /
                                                      TimingPolicy::kDefaultTypePeriod) +
                                       " samples per second are taken");
      }
      continue;
    }
    TypePeriods[type - 1] = TimingPolicy::PeriodOf(*frequency);
    if (TypePeriods[type - 1] == 0) {
      // The period rounds to nothing; a recording start then falls back to its fixed step.
      LogUnusableFrequency(type, "frequency " + std::to_string(*frequency) +
                                     " is outside 1 to 1000000 samples per second; recordings "
                                     "of this type use the fallback grid step");
    }
  }
}

void LoadTraceSwitches(TraceSwitches& trace) {
  const auto settings = ReadSettingsFile(kServerSettingsPath);
  if (!settings) return;
  if (const auto packets = GetInt(*settings, "PacketsTrace")) trace.PacketsTrace = *packets;
  if (const auto bytes = GetInt(*settings, "BytesTrace")) trace.BytesTrace = *bytes;
}

}  // namespace

std::string VersionText() {
  rapidjson::StringBuffer buffer;
  rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
  writer.StartObject();
  writer.Key("version");
  writer.String(__DATE__ " " __TIME__);
  writer.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

void Startup(DaemonContext& context) {
  LoadTypePeriods(context.timing);
  LoadTraceSwitches(context.trace);
  const std::string version = VersionText();
  WriteStatusFile(kVersionPath, version);
  ConsoleOut.Line(version);
}

void SensorListSection(DaemonContext& context) {
  // A sensor that identified itself (again) starts out not recording.
  for (Dev* dev : WriteSensorList(context)) SendStopCommand(*dev);
}

void MainCycle(DaemonContext& context) {
  ScanDevices(context);
  RequestIdentification(context);

  if (context.AttachedCount == 0) {
    std::remove(kSensorListPath);
  } else if (context.changes.SensorListChanged.exchange(false)) {
    SensorListSection(context);
  }

  if (context.changes.CurDataChanged.exchange(false)) WriteCurData(context);

  try {
    ApplySensorSettings(context);
  } catch (...) {
    WriteLog("Catch comfile", 0);
  }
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
  Startup(context);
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
}

}  // namespace acqd
