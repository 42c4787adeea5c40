// The sensor list file "settings//sensorList.txt": which sensors are attached and identified.
//
// Contract (main thread only):
// - WriteSensorList() is the body of the sensor list section; MainCycle calls it while something
//   is attached, after clearing SensorListChanged.  It lists every Dev in DevTable slot order
//   whose sensor has identified itself (BaudConfirmed) as {"sensorId", "uin", "type", "subType",
//   "version": "1.0.0"} in the indenting writer's layout ("[]" when none), prints "DevList:" and
//   the slot on the console for each, writes the file in place and logs the whole text as one
//   entry at level 2.
// - A sensor whose IdentityChanged is set (taken and cleared in one step) receives the
//   StopCommand and its recording ends, so every sensor starts out not recording.
// - A UIN reported by more than one identified sensor is logged once (naming the converters)
//   while that set of converters stays the same.
// - Identity fields are read through Dev::ReadSensor(), so each object is one consistent reading.
// - The file goes through SensorListFile(): one that cannot be written is logged once per streak
//   of failures and written again by SensorListFile().Retry(), which MainCycle calls in every
//   cycle; console lines, log entry and stop commands happen once, at the change.
#pragma once

namespace acqd {

inline constexpr const char* kSensorListPath = "settings//sensorList.txt";

class StatusFile;
StatusFile& SensorListFile();
void WriteSensorList();

}  // namespace acqd
