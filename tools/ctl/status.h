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

namespace acqd::ctl {

struct ListedSensor {
  std::uint32_t uin = 0;
  std::int32_t sensor_id = 0;
  std::int32_t type = 0;
  std::int32_t sub_type = 0;
  std::optional<double> value;  // "data" of its CurData.txt entry
};

struct Status {
  std::string dir;                    // the working folder, as given
  std::optional<pid_t> acqd;          // the lock's holder: an acqd runs (-1: its id is unreadable)
  std::vector<ListedSensor> sensors;  // in the list's (slot) order
};

// The sensors of a sensor list text, in order.  An empty text (no file) gives none.
std::vector<ListedSensor> ParseSensorList(std::string_view text);

// "data" of every entry of a current data text, by UIN.  An empty text gives none.
std::map<std::uint32_t, double> ParseCurData(std::string_view text);

// Sets each sensor's value from `values`.
void AddValues(std::vector<ListedSensor>& sensors, const std::map<std::uint32_t, double>& values);

// Lines: the daemon's state, then one line per sensor ("uin 1001  id 1  type 1/1  value -9951").
std::string StatusText(const Status& status);

// {"dir", "running", "pid" (when running), "sensors": [{"uin", "sensorId", "type", "subType",
// "data" (when known)}]} and a line end.
std::string StatusJson(const Status& status);

}  // namespace acqd::ctl
