#include "daemon/status_files.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "daemon/context.h"
#include "files/cur_data.h"
#include "files/sensor_list.h"
#include "log/console.h"
#include "log/log.h"

namespace acqd {
namespace {

// Logs every UIN that more than one identified sensor reports, naming the converters; each set
// once, when it appears.
void LogDuplicateUins(const std::map<std::uint32_t, std::vector<std::string>>& converters,
                      std::map<std::uint32_t, std::string>& logged) {
  std::map<std::uint32_t, std::string> now;
  for (const auto& [uin, serials] : converters) {
    if (serials.size() < 2) continue;
    std::string names;
    for (const std::string& serial : serials) names += (names.empty() ? "" : ", ") + serial;
    now[uin] = names;
    const auto before = logged.find(uin);
    if (before != logged.end() && before->second == names) continue;
    LogF(0,
         "UIN %u is reported by the sensors on converters %s; a request for this UIN reaches all "
         "of them, and a file is recorded by one of them only",
         uin, names.c_str());
  }
  logged = std::move(now);
}

}  // namespace

std::vector<Dev*> WriteSensorList(DaemonContext& context) {
  std::vector<SensorState::Snapshot> sensors;
  std::vector<Dev*> reidentified;
  std::map<std::uint32_t, std::vector<std::string>> uins;  // converters by UIN
  for (int slot = 0; slot < MAX_DEV; ++slot) {
    Dev* dev = context.DevTable[slot].get();
    if (dev == nullptr) continue;
    SensorState::Snapshot sensor = dev->ReadSensor();
    if (!sensor.BaudConfirmed) continue;
    ConsoleOut.Line("DevList:", slot);
    uins[sensor.UIN].emplace_back(dev->SerialNumber());
    sensors.push_back(std::move(sensor));
    if (dev->TakeIdentityChanged()) reidentified.push_back(dev);
  }
  LogDuplicateUins(uins, context.status_files.logged_duplicates);
  const std::string text = SensorListText(sensors);
  context.status_files.sensor_list.Publish(text);
  WriteLog(text.data(), text.size(), 2);
  return reidentified;
}

void WriteCurData(DaemonContext& context) {
  std::vector<SensorState::Snapshot> sensors;
  for (const auto& dev : context.DevTable) {
    if (dev == nullptr) continue;
    SensorState::Snapshot sensor = dev->ReadSensor();
    if (sensor.FormatKnown) sensors.push_back(std::move(sensor));
  }
  context.status_files.cur_data.Publish(CurDataText(sensors));
}

}  // namespace acqd
