/*
 * Converts the daemon status between plain structs and the indented JSON of the status file.
 * Writing runs DaemonStatusJson, then PutSensor for each sensor, then PutRequest; PutText and
 * PutTime leave out empty texts and zero times. Reading runs ParseDaemonStatus, then ReadSensor
 * for each entry; the ...Of helpers turn a missing or mistyped member into its empty default, so a
 * left-out member reads back as the default it stood for. Both directions share UtcText and
 * ParseUtcText, where 0 means "no time".
 */
#include "files/daemon_status.h"

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include <cstdio>

#include "base/json.h"
#include "base/utc_time.h"

namespace acqd {
namespace {

namespace key = status_key;
using JsonWriter = rapidjson::PrettyWriter<rapidjson::StringBuffer>;

// Zero stands for "no time", so the key is left out instead of being written as an empty text;
// reading turns the missing member back into 0.
void PutTime(JsonWriter& writer, const char* name, std::time_t when) {
  if (when == 0) return;
  writer.Key(name);
  writer.String(UtcText(when));
}

// An empty text leaves the key out; TextOf reads a missing member back as an empty string.
void PutText(JsonWriter& writer, const char* name, const std::string& text) {
  if (text.empty()) return;
  writer.Key(name);
  writer.String(text);
}

void PutRequest(JsonWriter& writer, const RequestOutcome& request) {
  writer.Key(key::kLastRequest);
  writer.StartObject();
  PutText(writer, key::kRequestId, request.request_id);
  PutText(writer, key::kAction, request.action);
  PutText(writer, key::kOutcome, request.outcome);
  PutText(writer, key::kReason, request.reason);
  PutTime(writer, key::kAt, request.at);
  writer.EndObject();
}

void PutSensor(JsonWriter& writer, const SensorStatus& sensor) {
  writer.StartObject();
  writer.Key(key::kUin);
  writer.Uint(sensor.uin);
  writer.Key(key::kSensorId);
  writer.Int(sensor.sensor_id);
  writer.Key(key::kType);
  writer.Int(sensor.type);
  writer.Key(key::kSubType);
  writer.Int(sensor.sub_type);
  PutText(writer, key::kConverter, sensor.converter);
  writer.Key(key::kLayoutKnown);
  writer.Bool(sensor.layout_known);
  // "value" appears only while the optional holds a number.
  if (sensor.value) {
    writer.Key(key::kValue);
    writer.Double(*sensor.value);
  }
  writer.Key(key::kRecording);
  writer.Bool(sensor.recording);
  PutText(writer, key::kFile, sensor.file);
  PutTime(writer, key::kRecordingSince, sensor.recording_since);
  writer.Key(key::kRecordsWritten);
  writer.Uint64(sensor.counters.records_written);
  writer.Key(key::kRecordsDropped);
  writer.Uint64(sensor.counters.records_dropped);
  writer.Key(key::kWriteFailing);
  writer.Bool(sensor.counters.write_failing);
  PutText(writer, key::kLastWriteError, sensor.counters.last_write_error);
  PutTime(writer, key::kLastWriteErrorSince, sensor.counters.last_write_error_since);
  if (sensor.last_request) PutRequest(writer, *sensor.last_request);
  writer.EndObject();
}

// A missing member or one that is not a string gives an empty string.
std::string TextOf(const rapidjson::Value& object, const char* name) {
  const auto text = GetString(object, name);
  return text ? std::string(*text) : std::string();
}

// A missing, negative or non-integer member gives 0.
std::uint64_t Uint64Of(const rapidjson::Value& object, const char* name) {
  const rapidjson::Value* value = FindMember(object, name);
  return value != nullptr && value->IsUint64() ? value->GetUint64() : 0;
}

// Only a real JSON true counts; a missing member or the string "true" reads as false.
bool BoolOf(const rapidjson::Value& object, const char* name) {
  const rapidjson::Value* value = FindMember(object, name);
  return value != nullptr && value->IsBool() && value->GetBool();
}

std::optional<SensorStatus> ReadSensor(const rapidjson::Value& entry) {
  const rapidjson::Value* uin = FindMember(entry, key::kUin);
  // uin is the one required member: without an unsigned 32-bit uin the entry is dropped, while
  // every other member falls back to its default.
  if (uin == nullptr || !uin->IsUint()) return std::nullopt;
  SensorStatus sensor;
  sensor.uin = uin->GetUint();
  sensor.sensor_id = GetInt(entry, key::kSensorId).value_or(0);
  sensor.type = GetInt(entry, key::kType).value_or(0);
  sensor.sub_type = GetInt(entry, key::kSubType).value_or(0);
  sensor.converter = TextOf(entry, key::kConverter);
  sensor.layout_known = BoolOf(entry, key::kLayoutKnown);
  // Any JSON number is taken, so an integer form such as 25 reads as 25.0.
  if (const rapidjson::Value* value = FindMember(entry, key::kValue);
      value != nullptr && value->IsNumber()) {
    sensor.value = value->GetDouble();
  }
  sensor.recording = BoolOf(entry, key::kRecording);
  sensor.file = TextOf(entry, key::kFile);
  // A time text of another form reads as 0, the same as a missing time.
  sensor.recording_since = ParseUtcText(TextOf(entry, key::kRecordingSince));
  sensor.counters.records_written = Uint64Of(entry, key::kRecordsWritten);
  sensor.counters.records_dropped = Uint64Of(entry, key::kRecordsDropped);
  sensor.counters.write_failing = BoolOf(entry, key::kWriteFailing);
  sensor.counters.last_write_error = TextOf(entry, key::kLastWriteError);
  sensor.counters.last_write_error_since = ParseUtcText(TextOf(entry, key::kLastWriteErrorSince));
  // A "lastRequest" that is not an object leaves last_request empty.
  if (const rapidjson::Value* request = FindMember(entry, key::kLastRequest);
      request != nullptr && request->IsObject()) {
    RequestOutcome outcome;
    outcome.request_id = TextOf(*request, key::kRequestId);
    outcome.action = TextOf(*request, key::kAction);
    outcome.outcome = TextOf(*request, key::kOutcome);
    outcome.reason = TextOf(*request, key::kReason);
    outcome.at = ParseUtcText(TextOf(*request, key::kAt));
    sensor.last_request = std::move(outcome);
  }
  return sensor;
}

}  // namespace

// Collapses each run of slashes to one: in "data//run1" the second '/' is skipped because the text
// already ends in '/'. The first character is always kept, so "//x" becomes "/x".
std::string RecordingPathText(std::string_view path) {
  std::string text;
  for (const char c : path) {
    if (c == '/' && !text.empty() && text.back() == '/') continue;
    text += c;
  }
  return text;
}

// gmtime_r fills the broken-down UTC time; the 32-byte buffer holds the 20-character form with a
// four-digit year and its terminating NUL.
std::string UtcText(std::time_t when) {
  if (when == 0) return {};
  std::tm utc{};
  gmtime_r(&when, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// sscanf returns 7 only when all six numbers and one more character were read, and that character
// must be 'Z'. Any other form gives 0.
std::time_t ParseUtcText(std::string_view text) {
  std::tm utc{};
  char end = '\0';
  const std::string copy(text);
  if (std::sscanf(copy.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &utc.tm_year, &utc.tm_mon,
                  &utc.tm_mday, &utc.tm_hour, &utc.tm_min, &utc.tm_sec, &end) != 7 ||
      end != 'Z') {
    return 0;
  }
  // struct tm counts years from 1900 and months from 0, so month 1 in the text becomes 0.
  utc.tm_year -= 1900;
  utc.tm_mon -= 1;
  return TimeFromUtc(utc);
}

// The "sensors" array is always written, even when empty; "started" is left out while it is 0.
std::string DaemonStatusJson(const DaemonStatus& status) {
  rapidjson::StringBuffer buffer;
  JsonWriter writer(buffer);
  writer.StartObject();
  writer.Key(key::kPid);
  writer.Int64(status.pid);
  PutTime(writer, key::kStarted, status.started);
  writer.Key(key::kRequestsTaken);
  writer.Uint64(status.requests_taken);
  writer.Key(key::kSensors);
  writer.StartArray();
  for (const SensorStatus& sensor : status.sensors) PutSensor(writer, sensor);
  writer.EndArray();
  writer.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

DaemonStatus ParseDaemonStatus(std::string_view text) {
  DaemonStatus status;
  // A text that is not one JSON value throws from here; a value that is not an object gives the
  // default status.
  const rapidjson::Document document = ParseJsonExact(text);
  if (!document.IsObject()) return status;
  // The pid is kept only when it fits a signed 64-bit integer; otherwise it stays 0.
  if (const rapidjson::Value* pid = FindMember(document, key::kPid);
      pid != nullptr && pid->IsInt64()) {
    status.pid = pid->GetInt64();
  }
  status.started = ParseUtcText(TextOf(document, key::kStarted));
  status.requests_taken = Uint64Of(document, key::kRequestsTaken);
  if (const rapidjson::Value* sensors = FindMember(document, key::kSensors);
      sensors != nullptr && sensors->IsArray()) {
    for (const auto& entry : sensors->GetArray()) {
      // ReadSensor's empty result drops the entry, so the remaining sensors keep their file order.
      if (auto sensor = ReadSensor(entry)) status.sensors.push_back(std::move(*sensor));
    }
  }
  return status;
}

}  // namespace acqd
