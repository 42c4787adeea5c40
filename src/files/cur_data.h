// The current data file "settings//CurData.txt": the latest value of every known sensor.
//
// Contract: pure, any thread.  CurDataText lists the given sensors, in the order given, as
// {"sensorId", "uin", "data"} in the indenting writer's layout ("[]" when none).  "data" is the
// first value of the latest sample, the 32-bit float widened exactly to a double and written in
// the JSON library's default double format (25.0, 0.0, -7.0).  Which sensors go in (those whose
// sample layout is known, in slot order) and the file's replacement are the daemon's
// (daemon/status_files.h).
#pragma once

#include <string>
#include <vector>

#include "files/status_schema.h"
#include "protocol/sensor_state.h"

namespace acqd {

inline constexpr const char* kCurDataPath = schema::kCurDataPath;

std::string CurDataText(const std::vector<SensorState::Snapshot>& sensors);

}  // namespace acqd
