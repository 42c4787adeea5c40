// The sensor list file "settings//sensorList.txt".  Main thread only.
#pragma once

namespace acqd {

inline constexpr const char* kSensorListPath = "settings//sensorList.txt";

// Rewrites the sensor list and sends the StopCommand to every newly identified sensor.
void WriteSensorList();

}  // namespace acqd
