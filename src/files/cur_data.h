// The current data file "settings//CurData.txt".  Main thread only.
#pragma once

namespace acqd {

inline constexpr const char* kCurDataPath = "settings//CurData.txt";

void WriteCurData();

}  // namespace acqd
