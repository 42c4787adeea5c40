// The current data file "settings//CurData.txt": the latest value of every known sensor.
//
// Contract (main thread only):
// - WriteCurData() is the body of the current data section; MainCycle calls it after clearing
//   CurDataChanged.  It lists every Dev in DevTable slot order whose sample layout is known
//   (FormatKnown) as {"sensorId", "uin", "data"} in the indenting writer's layout ("[]" when
//   none) and writes the file in place.  "data" is the first value of the latest sample, the
//   32-bit float widened exactly to a double and written in the JSON library's default double
//   format (25.0, 0.0, -7.0).
// - Each Dev is read through Dev::ReadSensor(), one consistent reading per sensor.
// - Nothing is printed.  The file goes through CurDataFile(): one that cannot be written is
//   logged once per streak of failures and written again by CurDataFile().Retry(), which
//   MainCycle calls in every cycle (a newer text replaces the kept one).
#pragma once

namespace acqd {

inline constexpr const char* kCurDataPath = "settings//CurData.txt";

class StatusFile;
StatusFile& CurDataFile();
void WriteCurData();

}  // namespace acqd
