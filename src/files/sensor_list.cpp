#include "files/sensor_list.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include "daemon/globals.h"
#include "device/dev.h"
#include "files/published_file.h"
#include "files/stop_command.h"
#include "log/console.h"
#include "log/log.h"

namespace acqd {
namespace {

using JsonWriter = rapidjson::PrettyWriter<rapidjson::StringBuffer>;

void AppendSensor(JsonWriter& writer, const Dev::SensorSnapshot& sensor) {
  writer.StartObject();
  writer.Key("sensorId");
  writer.Uint(sensor.SensorId);
  writer.Key("uin");
  writer.Uint(sensor.UIN);
  writer.Key("type");
  writer.Uint(sensor.SensorType);
  writer.Key("subType");
  writer.Uint(sensor.SensorSubType);
  writer.Key("version");
  writer.String("1.0.0");  // whatever the sensor reported
  writer.EndObject();
}

// The UINs reported by more than one sensor, with the converters' serial numbers, as last logged:
// each such set is logged once, when it appears.  Main thread only.
std::map<std::uint32_t, std::string> logged_duplicates;

// Logs every UIN that more than one identified sensor reports, naming the converters.
void LogDuplicateUins(const std::map<std::uint32_t, std::vector<std::string>>& converters) {
  std::map<std::uint32_t, std::string> now;
  for (const auto& [uin, serials] : converters) {
    if (serials.size() < 2) continue;
    std::string names;
    for (const std::string& serial : serials) names += (names.empty() ? "" : ", ") + serial;
    now[uin] = names;
    const auto logged = logged_duplicates.find(uin);
    if (logged != logged_duplicates.end() && logged->second == names) continue;
    LogF(0,
         "UIN %u is reported by the sensors on converters %s; a request for this UIN reaches all "
         "of them, and a file is recorded by one of them only",
         uin, names.c_str());
  }
  logged_duplicates = std::move(now);
}

}  // namespace

StatusFile& SensorListFile() {
  static StatusFile file(kSensorListPath);
  return file;
}

void WriteSensorList() {
  rapidjson::StringBuffer buffer;
  JsonWriter writer(buffer);
  std::map<std::uint32_t, std::vector<std::string>> uins;  // converters by UIN
  writer.StartArray();
  for (int slot = 0; slot < MAX_DEV; ++slot) {
    Dev* dev = DevTable[slot].get();
    if (dev == nullptr) continue;
    const Dev::SensorSnapshot sensor = dev->ReadSensor();
    if (!sensor.BaudConfirmed) continue;
    ConsoleOut.Line("DevList:", slot);
    AppendSensor(writer, sensor);
    uins[sensor.UIN].emplace_back(dev->SerialNumber());
    // Taken and cleared in one step, so an identification that arrives meanwhile is not lost:
    // it sets the flag again and is acted on by the next rewrite.
    if (dev->TakeIdentityChanged()) SendStopCommand(*dev);
  }
  writer.EndArray();
  LogDuplicateUins(uins);

  const std::string_view text(buffer.GetString(), buffer.GetSize());
  SensorListFile().Publish(text);
  WriteLog(text.data(), text.size(), 2);
}

}  // namespace acqd
