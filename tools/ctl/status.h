// What acqd-ctl status shows: whether an acqd runs in the working folder, and the listed sensors
// with their current values, assembled from the texts of settings/sensorList.txt and
// settings/CurData.txt and rendered as lines or as one JSON document.
//
// Contract: pure functions, any thread.  The daemon writes both files in place, so a reader may
// see one half-written: ParseSensorList and ParseCurData throw JsonParseError for a text that is
// not one JSON value (the caller reads again).  Entries that lack a member or have another JSON
// type than the daemon writes are left out.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/daemon_status.h"

namespace acqd::ctl {

struct ListedSensor {
  std::uint32_t uin = 0;
  std::int32_t sensor_id = 0;
  std::int32_t type = 0;
  std::int32_t sub_type = 0;
  std::optional<double> value;         // measured: from acqdStatus.json, else "data" of CurData.txt
  std::optional<SensorStatus> daemon;  // its entry in settings/acqdStatus.json
};

struct Status {
  std::string dir;                     // the working folder, as given
  std::optional<pid_t> acqd;           // the lock's holder: an acqd runs (-1: its id is unreadable)
  std::vector<ListedSensor> sensors;   // in the list's (slot) order
  std::optional<DaemonStatus> daemon;  // settings/acqdStatus.json, when acqd publishes one
};

// The sensors of a sensor list text, in order.  An empty text (no file) gives none.
std::vector<ListedSensor> ParseSensorList(std::string_view text);

// "data" of every entry of a current data text, by UIN.  An empty text gives none.
std::map<std::uint32_t, double> ParseCurData(std::string_view text);

// Sets each sensor's value from `values`.
void AddValues(std::vector<ListedSensor>& sensors, const std::map<std::uint32_t, double>& values);

// Adds each sensor's entry of acqd's own status; where there is one, its value is the measured
// one (none before the sensor sent a sample), not the CurData.txt value.
void AddDaemonStatus(Status& status, const DaemonStatus& daemon);

// Lines: the daemon's state, then a table with one row per sensor (UIN, ID, TYPE, VALUE,
// RECORDING, SINCE, RECORDS, REQUEST; "-" where nothing is known), then a line for each sensor
// whose writes fail or that gets no values for want of a layout.
std::string StatusText(const Status& status);

// {"dir", "running", "pid" (when running), "sensors": [{"uin", "sensorId", "type", "subType",
// "data" (when measured), and from acqdStatus.json "layoutKnown", "recording", "file",
// "recordingSince", "recordsWritten", "recordsDropped", "writeFailing", "lastWriteError",
// "lastWriteErrorSince", "lastRequest"}]} and a line end.
std::string StatusJson(const Status& status);

// The outcome of request `request_id` for `uin`, when acqd reports it.
std::optional<RequestOutcome> OutcomeOf(const DaemonStatus& daemon, std::uint32_t uin,
                                        const std::string& request_id);

}  // namespace acqd::ctl
