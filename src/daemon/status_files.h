// The sensor list and current data sections of the main cycle: which sensors the status files
// show, and their replacement.
//
// Contract (main thread only):
// - WriteSensorList() lists every Dev in DevTable slot order whose sensor has identified itself
//   (BaudConfirmed), prints "DevList:" and the slot on the console for each, replaces
//   "settings//sensorList.txt" (files/sensor_list.h) and logs the whole text as one entry at
//   level 2.  It returns the Devs whose IdentityChanged was set (taken and cleared in one step,
//   so an identification that arrives meanwhile is not lost): the cycle takes them out of
//   recording, so every sensor starts out not recording.
// - WriteCurData() lists every Dev in DevTable slot order whose sample layout is known
//   (FormatKnown) and replaces "settings//CurData.txt" (files/cur_data.h); nothing is logged or
//   printed.
// - Each Dev is read through Dev::ReadSensor(), one consistent reading per sensor.  A file that
//   cannot be written is not reported.
#pragma once

#include <vector>

namespace acqd {

class DaemonContext;
class Dev;

std::vector<Dev*> WriteSensorList(DaemonContext& context);
void WriteCurData(DaemonContext& context);

}  // namespace acqd
