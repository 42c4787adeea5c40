/*
 * Builds the sensor list and current data status files from one ReadSensor snapshot per Dev, taken
 * in DevTable slot order. The list keeps identified sensors and also collects those whose identity
 * changed; current data keeps those whose layout is known.
 */
#include "daemon/status_files.h"

#include <string>

#include "base/status_file.h"
#include "daemon/context.h"
#include "files/cur_data.h"
#include "files/sensor_list.h"
#include "log/console.h"
#include "log/log.h"

namespace acqd {

std::vector<Dev*> WriteSensorList(DaemonContext& context) {
  std::vector<SensorState::Snapshot> sensors;
  std::vector<Dev*> reidentified;
  for (int slot = 0; slot < MAX_DEV; ++slot) {
    Dev* dev = context.DevTable[slot].get();
    if (dev == nullptr) continue;
    SensorState::Snapshot sensor = dev->ReadSensor();
    if (!sensor.BaudConfirmed) continue;
    ConsoleOut.Line("DevList:", slot);
    sensors.push_back(std::move(sensor));
    // Taken only for sensors that pass the BaudConfirmed check, so an unidentified Dev keeps its
    // flag for a later cycle.
    if (dev->TakeIdentityChanged()) reidentified.push_back(dev);
  }
  const std::string text = SensorListText(sensors);
  WriteStatusFile(kSensorListPath, text);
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
  WriteStatusFile(kCurDataPath, CurDataText(sensors));
}

}  // namespace acqd
