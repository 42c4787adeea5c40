// The sensor list file "settings//sensorList.txt": which sensors are attached and identified.
//
// Contract: pure, any thread.  SensorListText lists the given sensors, in the order given, as
// {"sensorId", "uin", "type", "subType", "version": "1.0.0"} in the indenting writer's layout
// ("[]" when none).  Which sensors go in (those that identified themselves, in slot order), the
// console lines, the log entry and the file's replacement are the daemon's (daemon/status_files.h).
#pragma once

#include <string>
#include <vector>

#include "files/status_schema.h"
#include "protocol/sensor_state.h"

namespace acqd {

inline constexpr const char* kSensorListPath = schema::kSensorListPath;

std::string SensorListText(const std::vector<SensorState::Snapshot>& sensors);

}  // namespace acqd
