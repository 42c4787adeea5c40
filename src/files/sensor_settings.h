// The request file "settings//sensorSettings.txt".  Main thread only.
#pragma once

namespace acqd {

inline constexpr const char* kSensorSettingsPath = "settings//sensorSettings.txt";

// Reads, deletes and applies the request file if there is one.  Errors propagate to the caller's
// catch-all handler ("Catch comfile").
void ApplySensorSettings();

}  // namespace acqd
