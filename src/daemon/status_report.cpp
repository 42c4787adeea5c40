/*
 * Assembles the daemon status from each identified sensor's snapshot, adding the latest request
 * outcome stored by UIN. It serializes the status to JSON and writes the file only when the text
 * has changed. The last written text is kept in the context and is forgotten when the file is
 * removed.
 */
#include "daemon/status_report.h"

#include <cstdio>
#include <string>

#include "base/process_id.h"
#include "base/status_file.h"
#include "daemon/context.h"
#include "device/dev.h"
#include "files/daemon_status.h"
#include "daemon/sensor_settings.h"

namespace acqd {
namespace {

SensorStatus StatusOf(const DaemonContext& context, Dev& dev) {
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
  const auto& outcomes = context.requests.last_outcomes;
  // A sensor with no request outcome recorded yet leaves last_request unset.
  if (const auto found = outcomes.find(sensor.UIN); found != outcomes.end()) {
    status.last_request = found->second;
  }
  return status;
}

}  // namespace

void PublishDaemonStatus(DaemonContext& context) {
  DaemonStatus status;
  status.pid = OwnProcessId();
  status.started = context.status.started;
  status.requests_taken = context.requests.requests_taken;
  for (const auto& dev : context.DevTable) {
    // Only the sensors that the sensor list shows: identified ones.
    if (dev == nullptr || !dev->BaudConfirmed()) continue;
    status.sensors.push_back(StatusOf(context, *dev));
  }
  std::string text = DaemonStatusJson(status);
  // Unchanged text skips the write. last_written is updated only after a successful write, so a
  // failed write is tried again on the next call.
  if (text == context.status.last_written) return;
  if (WriteStatusFile(kDaemonStatusPath, text).ok()) context.status.last_written = std::move(text);
}

void ClearDaemonStatus(DaemonContext& context) {
  // Clearing last_written makes the next publish write the file even if its text equals the one
  // just removed.
  std::remove(kDaemonStatusPath);
  context.status.last_written.clear();
}

}  // namespace acqd
