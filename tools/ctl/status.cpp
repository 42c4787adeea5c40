/*
 * Turns the texts of the sensor list and the current data file into ListedSensor records, merges
 * acqd's own status into them, and renders the result as a text table with notes or as one JSON
 * document. The order matters: ParseSensorList, then AddValues with ParseCurData's map, then
 * AddDaemonStatus. Each step overwrites a sensor's value, so a daemon entry's value replaces the
 * CurData one. OutcomeOf searches the same DaemonStatus for the result of one request id.
 */
#include "ctl/status.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <charconv>
#include <ctime>

#include "base/json.h"
#include "files/status_schema.h"

namespace acqd::ctl {
namespace {

// The shortest text that reads back as `value`, with ".0" on whole numbers as the daemon's JSON
// writer spells them (-9951.0).
std::string NumberText(double value) {
  // Sixty-four characters hold any shortest double form. to_chars without a format gives the
  // shortest text that reads back: 0.1 gives "0.1" and -9951 gives "-9951".
  char text[64];
  const auto result = std::to_chars(text, text + sizeof text, value);
  std::string number(text, result.ptr);
  // A '.', an exponent 'e', or the 'n' or 'i' of nan and inf mean the text already reads as a
  // non-integer: "-9951" becomes "-9951.0", while "1e+20" stays.
  if (number.find_first_of(".eni") == std::string::npos) number += ".0";
  return number;
}

std::optional<std::uint32_t> GetUint(const rapidjson::Value& object, const char* name) {
  const rapidjson::Value* value = FindMember(object, name);
  // A missing member, or a value that is not an unsigned 32-bit integer (negative, fractional, a
  // string, too large), gives nothing, and the caller then skips the entry.
  if (value == nullptr || !value->IsUint()) return std::nullopt;
  return value->GetUint();
}

}  // namespace

std::vector<ListedSensor> ParseSensorList(std::string_view text) {
  std::vector<ListedSensor> sensors;
  // Empty text stands for a missing file and gives no sensors without parsing; a document that is
  // not an array also gives none.
  if (text.empty()) return sensors;
  const rapidjson::Document document = ParseJsonExact(text);
  if (!document.IsArray()) return sensors;
  for (const auto& entry : document.GetArray()) {
    const auto uin = GetUint(entry, schema::kUin);
    const auto id = GetInt(entry, schema::kSensorId);
    const auto type = GetInt(entry, schema::kType);
    const auto sub_type = GetInt(entry, schema::kSubType);
    // An entry that lacks any of the four members, or has a wrong type in one, is skipped whole.
    // value and daemon are filled in later.
    if (!uin || !id || !type || !sub_type) continue;
    sensors.push_back({*uin, *id, *type, *sub_type, std::nullopt, std::nullopt});
  }
  return sensors;
}

std::map<std::uint32_t, double> ParseCurData(std::string_view text) {
  std::map<std::uint32_t, double> values;
  if (text.empty()) return values;
  const rapidjson::Document document = ParseJsonExact(text);
  if (!document.IsArray()) return values;
  for (const auto& entry : document.GetArray()) {
    const auto uin = GetUint(entry, schema::kUin);
    const rapidjson::Value* data = FindMember(entry, schema::kData);
    // emplace keeps the first entry for a UIN and ignores later duplicates. Integer data is
    // accepted too and read as a double.
    if (uin && data != nullptr && data->IsNumber()) values.emplace(*uin, data->GetDouble());
  }
  return values;
}

void AddValues(std::vector<ListedSensor>& sensors, const std::map<std::uint32_t, double>& values) {
  for (ListedSensor& sensor : sensors) {
    const auto found = values.find(sensor.uin);
    // Every sensor's value is replaced, and becomes empty when CurData has no entry for its UIN.
    sensor.value = found == values.end() ? std::nullopt : std::optional<double>(found->second);
  }
}

void AddDaemonStatus(Status& status, const DaemonStatus& daemon) {
  for (ListedSensor& sensor : status.sensors) {
    // Each daemon entry with this UIN is applied in turn, so with duplicates the last one wins. A
    // sensor with an entry takes the entry's value even when it is empty; one without keeps its
    // CurData value.
    for (const SensorStatus& entry : daemon.sensors) {
      if (entry.uin != sensor.uin) continue;
      sensor.daemon = entry;
      sensor.value = entry.value;
    }
  }
  // Stored whole, so StatusText knows a status file was read even when no listed sensor matched
  // it.
  status.daemon = daemon;
}

std::optional<RequestOutcome> OutcomeOf(const DaemonStatus& daemon, std::uint32_t uin,
                                        const std::string& request_id) {
  for (const SensorStatus& sensor : daemon.sensors) {
    // A match needs both the UIN and the id of that sensor's last request. Any other request on
    // the sensor gives nothing, and the first matching sensor wins.
    if (sensor.uin == uin && sensor.last_request && sensor.last_request->request_id == request_id) {
      return sensor.last_request;
    }
  }
  return std::nullopt;
}

namespace {

std::string LocalClock(std::time_t when) {
  // Zero means unset and shows as "-". Other times show as local hours, minutes and seconds, such
  // as "14:03:07".
  if (when == 0) return "-";
  std::tm local{};
  localtime_r(&when, &local);
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &local);
  return text;
}

using Row = std::vector<std::string>;

Row RowOf(const ListedSensor& sensor) {
  Row row{std::to_string(sensor.uin), std::to_string(sensor.sensor_id),
          std::to_string(sensor.type) + "/" + std::to_string(sensor.sub_type),
          sensor.value ? NumberText(*sensor.value) : "-"};
  // Without a daemon entry the recording cells are "?" and three empty ones, so every row still
  // has eight cells like the header.
  if (!sensor.daemon) {
    row.insert(row.end(), {"?", "", "", ""});
    return row;
  }
  const SensorStatus& daemon = *sensor.daemon;
  row.push_back(daemon.recording ? daemon.file : "no");
  row.push_back(daemon.recording ? LocalClock(daemon.recording_since) : "");
  // A count shows while recording or once anything was written; a sensor that never recorded
  // leaves the cell empty rather than showing "0".
  row.push_back(daemon.recording || daemon.counters.records_written > 0
                    ? std::to_string(daemon.counters.records_written)
                    : "");
  if (daemon.last_request) {
    row.push_back(daemon.last_request->action + ": " + daemon.last_request->outcome);
  } else {
    row.push_back("-");
  }
  return row;
}

// The rows as columns, two blanks apart, the last column unpadded.
std::string Columns(const std::vector<Row>& rows) {
  std::vector<std::size_t> widths;
  for (const Row& row : rows) {
    widths.resize(std::max(widths.size(), row.size()));
    // Each column's width is its widest cell over all rows, the header included.
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  std::string text;
  for (const Row& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      // Every cell but the last is padded to its column width plus two blanks. In a width-3
      // column, "UIN" becomes "UIN  " and "12" becomes "12   ".
      if (i + 1 < row.size()) line += std::string(widths[i] - row[i].size() + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    // Empty trailing cells, as in a "?" row, still leave padding behind them; it was stripped just
    // above, so no line ends in blanks.
    text += line + "\n";
  }
  return text;
}

// The lines below the table: what a person must know about a sensor.
std::string Notes(const ListedSensor& sensor) {
  // Only sensors with a daemon entry get notes. Each condition that holds adds its own line,
  // starting with "uin N: ".
  if (!sensor.daemon) return "";
  const SensorStatus& daemon = *sensor.daemon;
  const std::string uin = "uin " + std::to_string(sensor.uin) + ": ";
  std::string text;
  if (!daemon.layout_known) {
    text += uin + "not in CurData.txt: settings/Types.txt had no layout for type " +
            std::to_string(sensor.type) + "/" + std::to_string(sensor.sub_type) +
            " when the sensor identified itself (looked up again at its next identification)\n";
  }
  if (!daemon.counters.last_write_error.empty()) {
    // write_failing selects the wording: an ongoing failure ("since"), or one past error that is
    // still recorded ("at").
    text += uin + (daemon.counters.write_failing ? "writes fail since " : "a write failed at ") +
            LocalClock(daemon.counters.last_write_error_since) + ": " +
            daemon.counters.last_write_error + "\n";
  }
  if (daemon.counters.records_dropped > 0) {
    text += uin + std::to_string(daemon.counters.records_dropped) + " records dropped\n";
  }
  // A last request without a reason gets no note, since its action and outcome already show in the
  // REQUEST column.
  if (daemon.last_request && !daemon.last_request->reason.empty()) {
    text += uin + "last request (" + daemon.last_request->action + ", " +
            LocalClock(daemon.last_request->at) + ") " + daemon.last_request->outcome + ": " +
            daemon.last_request->reason + "\n";
  }
  return text;
}

void PutSensorStatus(rapidjson::Writer<rapidjson::StringBuffer>& writer,
                     const SensorStatus& daemon) {
  namespace key = status_key;
  // Members use the status_key names. The booleans and both counters are always written; the text
  // lambda writes a string member only when it is non-empty.
  writer.Key(key::kLayoutKnown);
  writer.Bool(daemon.layout_known);
  writer.Key(key::kRecording);
  writer.Bool(daemon.recording);
  const auto text = [&](const char* name, const std::string& value) {
    if (value.empty()) return;
    writer.Key(name);
    writer.String(value);
  };
  text(key::kFile, daemon.file);
  text(key::kRecordingSince, UtcText(daemon.recording_since));
  writer.Key(key::kRecordsWritten);
  writer.Uint64(daemon.counters.records_written);
  writer.Key(key::kRecordsDropped);
  writer.Uint64(daemon.counters.records_dropped);
  writer.Key(key::kWriteFailing);
  writer.Bool(daemon.counters.write_failing);
  text(key::kLastWriteError, daemon.counters.last_write_error);
  text(key::kLastWriteErrorSince, UtcText(daemon.counters.last_write_error_since));
  if (daemon.last_request) {
    writer.Key(key::kLastRequest);
    writer.StartObject();
    text(key::kRequestId, daemon.last_request->request_id);
    text(key::kAction, daemon.last_request->action);
    text(key::kOutcome, daemon.last_request->outcome);
    text(key::kReason, daemon.last_request->reason);
    text(key::kAt, UtcText(daemon.last_request->at));
    writer.EndObject();
  }
}

}  // namespace

std::string StatusText(const Status& status) {
  std::string text;
  // No lock holder means not running. A positive pid is shown; a holder whose id is unreadable is
  // reported without one.
  if (!status.acqd) {
    text = "acqd: not running in " + status.dir + "\n";
  } else if (*status.acqd > 0) {
    text = "acqd: running in " + status.dir + " (pid " + std::to_string(*status.acqd) + ")\n";
  } else {
    text = "acqd: running in " + status.dir + "\n";
  }
  // With no sensors, neither the table nor the acqdStatus.json note is printed.
  if (status.sensors.empty()) return text + "sensors: none listed\n";
  std::vector<Row> rows{{"UIN", "ID", "TYPE", "VALUE", "RECORDING", "SINCE", "RECORDS", "REQUEST"}};
  std::string notes;
  for (const ListedSensor& sensor : status.sensors) {
    rows.push_back(RowOf(sensor));
    notes += Notes(sensor);
  }
  text += Columns(rows) + notes;
  // Only for a running acqd: ReadStatus reads acqdStatus.json only while the lock is held, so for
  // a stopped acqd its absence says nothing.
  if (status.acqd && !status.daemon) {
    text += "(no settings/acqdStatus.json: recording state unknown, '?')\n";
  }
  return text;
}

std::string StatusJson(const Status& status) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.StartObject();
  writer.Key("dir");
  writer.String(status.dir);
  writer.Key("running");
  // "running" is true for any lock holder, and "pid" is then written even when it is -1 for an
  // unreadable id.
  writer.Bool(status.acqd.has_value());
  if (status.acqd) {
    writer.Key("pid");
    writer.Int(*status.acqd);
  }
  writer.Key("sensors");
  writer.StartArray();
  for (const ListedSensor& sensor : status.sensors) {
    writer.StartObject();
    writer.Key("uin");
    writer.Uint(sensor.uin);
    writer.Key("sensorId");
    writer.Int(sensor.sensor_id);
    writer.Key("type");
    writer.Int(sensor.type);
    writer.Key("subType");
    writer.Int(sensor.sub_type);
    if (sensor.value) {
      writer.Key("data");
      writer.Double(*sensor.value);
    }
    if (sensor.daemon) PutSensorStatus(writer, *sensor.daemon);
    writer.EndObject();
  }
  writer.EndArray();
  writer.EndObject();
  // The final line end makes the document a complete line on a terminal or in a file.
  return std::string(buffer.GetString(), buffer.GetSize()) + "\n";
}

}  // namespace acqd::ctl
