/*
 * Runs the daemon's main loop. Startup reads the sample periods and trace switches from the
 * optional settings files, then writes the version status file and prints the version. RunDaemon
 * then calls MainCycle every 250 ms until StopRequested is set, and detaches every device at the
 * end. Each cycle scans the converters and asks unidentified ones to identify themselves. It
 * writes the sensor list and current data only when their change flags were set, and removes the
 * list when nothing is attached.
 */
#include "core/daemon.h"

#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include "core/globals.h"
#include "core/json.h"
#include "core/registry.h"
#include "files/cur_data.h"
#include "files/sensor_list.h"
#include "files/sensor_settings.h"
#include "files/status_file.h"
#include "log/console.h"
#include "log/log.h"

namespace acqd {
namespace {

// Microseconds: 10000 µs is 100 samples per second, kept for every type the frequency file leaves
// out.
constexpr std::int32_t kDefaultTypePeriod = 10000;
constexpr auto kCyclePause = std::chrono::milliseconds(250);

// Parses an optional settings file; nullopt when it cannot be opened.
std::optional<rapidjson::Document> ReadSettingsFile(const char* path) {
  std::string text;
  if (ReadTextFile(path, text) != ReadResult::kOk) return std::nullopt;
  try {
    return ParseJson(text);
  } catch (const JsonParseError& error) {
    // A file that opens but does not parse ends startup; a missing file only leaves the defaults.
    throw StartupError(std::string(path) + ": " + error.what());
  }
}

void LoadTypePeriods() {
  TypePeriods.fill(kDefaultTypePeriod);
  const auto settings = ReadSettingsFile(kFrequencyPath);
  if (!settings) return;
  for (int type = 1; type <= kDataTypes; ++type) {
    const auto frequency = GetInt(*settings, std::to_string(type).c_str());
    if (!frequency) continue;
    // Samples per second to period in µs: 50 gives 20000, 3000000 gives 0 by integer division, and
    // a value below 1 gives 0.
    TypePeriods[type - 1] = *frequency < 1 ? 0 : 1000000 / *frequency;
  }
}

void LoadTraceSwitches() {
  const auto settings = ReadSettingsFile(kServerSettingsPath);
  if (!settings) return;
  if (const auto packets = GetInt(*settings, "PacketsTrace")) PacketsTrace = *packets;
  if (const auto bytes = GetInt(*settings, "BytesTrace")) BytesTrace = *bytes;
}

}  // namespace

std::string VersionText() {
  rapidjson::StringBuffer buffer;
  rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
  writer.StartObject();
  writer.Key("version");
  // The version is this file's build date and time.
  writer.String(__DATE__ " " __TIME__);
  writer.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

void Startup() {
  LoadTypePeriods();
  LoadTraceSwitches();
  const std::string version = VersionText();
  WriteStatusFile(kVersionPath, version);
  ConsoleOut.Line(version);
}

int MainCycle() {
  ScanDevices();
  RequestIdentification();

  if (AttachedCount == 0) {
    std::remove(kSensorListPath);
  } else if (SensorListChanged.exchange(false)) {
    WriteSensorList();
  }

  if (CurDataChanged.exchange(false)) WriteCurData();

  try {
    ApplySensorSettings();
  } catch (...) {
    WriteLog("Catch comfile", 0);
  }
  return 0;
}

int RunDaemon() {
  StopRequested = false;
  Startup();
  while (!StopRequested) {
    MainCycle();
    std::this_thread::sleep_for(kCyclePause);
  }
  DetachAllDevices();
  return 0;
}

}  // namespace acqd
