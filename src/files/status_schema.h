// The schema of the files in settings/ that the daemon and a controlling program share: their
// names and the JSON keys of the status files.  The daemon's writers and readers and acqd-ctl's
// readers take them from here, so that a name is spelled once.
//
// The daemon names a file "settings//<name>" (its own spelling of the path, which the link-refusing
// open reads as the folder "settings" and the rest); a program that works on another working
// folder joins kSettingsFolder, the folder and the name itself.
#pragma once

namespace acqd::schema {

inline constexpr const char* kSettingsFolder = "settings";

// File names, and the daemon's paths of them.
inline constexpr const char* kSensorListName = "sensorList.txt";
inline constexpr const char* kCurDataName = "CurData.txt";
inline constexpr const char* kSensorSettingsName = "sensorSettings.txt";
inline constexpr const char* kVersionName = "Version.txt";
inline constexpr const char* kSensorListPath = "settings//sensorList.txt";
inline constexpr const char* kCurDataPath = "settings//CurData.txt";
inline constexpr const char* kSensorSettingsPath = "settings//sensorSettings.txt";
inline constexpr const char* kVersionPath = "settings//Version.txt";

// Keys of a sensorList.txt entry.
inline constexpr const char* kSensorId = "sensorId";
inline constexpr const char* kUin = "uin";
inline constexpr const char* kType = "type";
inline constexpr const char* kSubType = "subType";
inline constexpr const char* kVersion = "version";
// Keys of a CurData.txt entry: kSensorId, kUin and
inline constexpr const char* kData = "data";

}  // namespace acqd::schema
