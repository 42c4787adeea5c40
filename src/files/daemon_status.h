// settings/acqdStatus.json: what the daemon is doing, for people and controlling programs, beside
// the fixed-format status files (which stay as they are).
//
// One JSON object, rewritten whole (WriteStatusFile) at most once per cycle and only when its text
// changed:
//   {"pid", "started", "requestsTaken", "sensors": [{
//      "uin", "sensorId", "type", "subType", "converter",
//      "layoutKnown"                 false while Types.txt had no layout for the sensor's type when
//                                    it identified itself (then it reports no values),
//      "value"                       only once the sensor sent a sample since it identified itself,
//      "recording", "file", "recordingSince", "recordsWritten", "recordsDropped",
//      "writeFailing", "lastWriteError", "lastWriteErrorSince",
//      "lastRequest": {"requestId", "action" ("start"|"stop"|"send"),
//                      "outcome" ("started"|"stopped"|"sent"|"refused"), "reason", "at"}}]}
// Times are UTC, "YYYY-MM-DDTHH:MM:SSZ".  A member without a value is left out (no file while
// none was recorded, no error while none happened, no lastRequest before the first one).
//
// The key names live in files/status_schema.h: the daemon writes with them and acqd-ctl reads
// with them.
//
// Contract: pure functions and plain structs, any thread; ParseDaemonStatus throws JsonParseError
// for a text that is not one JSON value, and leaves out sensors that lack uin.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/status_schema.h"
#include "protocol/recording_counters.h"

namespace acqd {

inline constexpr const char* kDaemonStatusPath = schema::kDaemonStatusPath;
namespace status_key = schema;

// The request entry member a controlling program may add so that it finds the outcome of its own
// request in "lastRequest"; the daemon echoes it and otherwise ignores it.
inline constexpr const char* kRequestIdMember = schema::kRequestId;

// What became of the latest request entry for one sensor.
struct RequestOutcome {
  std::string request_id;  // as the request gave it; may be empty
  std::string action;      // "start", "stop", "send"
  std::string outcome;     // "started", "stopped", "sent", "refused"
  std::string reason;      // for "refused"
  std::time_t at = 0;
};

struct SensorStatus {
  std::uint32_t uin = 0;
  std::int32_t sensor_id = 0;
  std::int32_t type = 0;
  std::int32_t sub_type = 0;
  std::string converter;
  bool layout_known = false;
  std::optional<double> value;
  bool recording = false;
  std::string file;  // "data/<fileName>.dat"; empty while none was started
  std::time_t recording_since = 0;
  RecordingCounters counters;
  std::optional<RequestOutcome> last_request;
};

struct DaemonStatus {
  std::int64_t pid = 0;
  std::time_t started = 0;
  std::uint64_t requests_taken = 0;
  std::vector<SensorStatus> sensors;
};

// "YYYY-MM-DDTHH:MM:SSZ" (UTC); empty for 0.
std::string UtcText(std::time_t when);
// The reverse; 0 for a text of another form.
std::time_t ParseUtcText(std::string_view text);

// A recording path as people write it: "data//run1/a.dat" as "data/run1/a.dat".
std::string RecordingPathText(std::string_view path);

// The file's text (indented JSON, no final line end, like the other status files).
std::string DaemonStatusJson(const DaemonStatus& status);
DaemonStatus ParseDaemonStatus(std::string_view text);

}  // namespace acqd
