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
// - Each Dev is read through Dev::ReadSensor(), one consistent reading per sensor.
// - Both files go through StatusFileMemory's StatusFile (files/published_file.h): one that cannot
//   be written is logged once per streak of failures and written again by the cycle's Retry.
// - A UIN that more than one identified sensor reports is logged once, naming the converters,
//   while that set of converters stays the same.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "files/cur_data.h"
#include "files/published_file.h"
#include "files/sensor_list.h"

namespace acqd {

// What the status file sections remember from one cycle to the next.  Main thread only.
struct StatusFileMemory {
  StatusFile sensor_list{kSensorListPath};
  StatusFile cur_data{kCurDataPath};
  // UINs reported by more than one sensor, with the converters' serial numbers, as last logged.
  std::map<std::uint32_t, std::string> logged_duplicates;
};

class DaemonContext;
class Dev;

std::vector<Dev*> WriteSensorList(DaemonContext& context);
void WriteCurData(DaemonContext& context);

}  // namespace acqd
