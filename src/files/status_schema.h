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

// acqdStatus.json (files/daemon_status.h): the daemon's own status.
inline constexpr const char* kDaemonStatusName = "acqdStatus.json";
inline constexpr const char* kDaemonStatusPath = "settings//acqdStatus.json";
// Its keys: the object's
inline constexpr const char* kPid = "pid";
inline constexpr const char* kStarted = "started";
inline constexpr const char* kRequestsTaken = "requestsTaken";
inline constexpr const char* kSensors = "sensors";
// a sensor's: kUin, kSensorId, kType, kSubType and
inline constexpr const char* kConverter = "converter";
inline constexpr const char* kLayoutKnown = "layoutKnown";
inline constexpr const char* kValue = "value";
inline constexpr const char* kRecording = "recording";
inline constexpr const char* kFile = "file";
inline constexpr const char* kRecordingSince = "recordingSince";
inline constexpr const char* kRecordsWritten = "recordsWritten";
inline constexpr const char* kRecordsDropped = "recordsDropped";
inline constexpr const char* kWriteFailing = "writeFailing";
inline constexpr const char* kLastWriteError = "lastWriteError";
inline constexpr const char* kLastWriteErrorSince = "lastWriteErrorSince";
inline constexpr const char* kLastRequest = "lastRequest";
// a lastRequest's:
inline constexpr const char* kRequestId = "requestId";  // also the member a request entry may carry
inline constexpr const char* kAction = "action";
inline constexpr const char* kOutcome = "outcome";
inline constexpr const char* kReason = "reason";
inline constexpr const char* kAt = "at";

}  // namespace acqd::schema
