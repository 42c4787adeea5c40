#include "daemon/status_report.h"

#include <cstdio>
#include <string>

#include "base/process_id.h"
#include "base/status_file.h"
#include "daemon/globals.h"
#include "device/dev.h"
#include "files/daemon_status.h"
#include "files/sensor_settings.h"

namespace acqd {
namespace {

std::string last_written;  // main thread only

SensorStatus StatusOf(Dev& dev) {
  const Dev::SensorSnapshot sensor = dev.ReadSensor();
  SensorStatus status;
  status.uin = sensor.UIN;
  status.sensor_id = sensor.SensorId;
  status.type = sensor.SensorType;
  status.sub_type = sensor.SensorSubType;
  status.converter = dev.SerialNumber();
  status.layout_known = sensor.FormatKnown;
  if (sensor.HasValue) status.value = static_cast<double>(sensor.CurValue);
  status.recording = sensor.Recording;
  if (!sensor.RecFileName.empty()) status.file = RecordingPathText(sensor.RecFileName);
  status.recording_since = sensor.RecordingSince;
  status.counters = sensor.Counters;
  const auto& outcomes = LastRequestOutcomes();
  if (const auto found = outcomes.find(sensor.UIN); found != outcomes.end()) {
    status.last_request = found->second;
  }
  return status;
}

}  // namespace

void PublishDaemonStatus(std::time_t started) {
  DaemonStatus status;
  status.pid = OwnProcessId();
  status.started = started;
  status.requests_taken = RequestsTaken();
  for (const auto& dev : DevTable) {
    // Only the sensors that the sensor list shows: identified ones.
    if (dev == nullptr || !dev->BaudConfirmed()) continue;
    status.sensors.push_back(StatusOf(*dev));
  }
  const std::string text = DaemonStatusJson(status);
  if (text == last_written) return;
  if (WriteStatusFile(kDaemonStatusPath, text)) last_written = text;
}

void ClearDaemonStatus() {
  std::remove(kDaemonStatusPath);
  last_written.clear();
}

}  // namespace acqd
