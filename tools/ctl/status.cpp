#include "ctl/status.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <charconv>

#include "base/json.h"
#include "files/status_schema.h"

namespace acqd::ctl {
namespace {

// The shortest text that reads back as `value`, with ".0" on whole numbers as the daemon's JSON
// writer spells them (-9951.0).
std::string NumberText(double value) {
  char text[64];
  const auto result = std::to_chars(text, text + sizeof text, value);
  std::string number(text, result.ptr);
  if (number.find_first_of(".eni") == std::string::npos) number += ".0";
  return number;
}

std::optional<std::uint32_t> GetUint(const rapidjson::Value& object, const char* name) {
  const rapidjson::Value* value = FindMember(object, name);
  if (value == nullptr || !value->IsUint()) return std::nullopt;
  return value->GetUint();
}

}  // namespace

std::vector<ListedSensor> ParseSensorList(std::string_view text) {
  std::vector<ListedSensor> sensors;
  if (text.empty()) return sensors;
  const rapidjson::Document document = ParseJson(text);
  if (!document.IsArray()) return sensors;
  for (const auto& entry : document.GetArray()) {
    const auto uin = GetUint(entry, schema::kUin);
    const auto id = GetInt(entry, schema::kSensorId);
    const auto type = GetInt(entry, schema::kType);
    const auto sub_type = GetInt(entry, schema::kSubType);
    if (!uin || !id || !type || !sub_type) continue;
    sensors.push_back({*uin, *id, *type, *sub_type, std::nullopt});
  }
  return sensors;
}

std::map<std::uint32_t, double> ParseCurData(std::string_view text) {
  std::map<std::uint32_t, double> values;
  if (text.empty()) return values;
  const rapidjson::Document document = ParseJson(text);
  if (!document.IsArray()) return values;
  for (const auto& entry : document.GetArray()) {
    const auto uin = GetUint(entry, schema::kUin);
    const rapidjson::Value* data = FindMember(entry, schema::kData);
    if (uin && data != nullptr && data->IsNumber()) values.emplace(*uin, data->GetDouble());
  }
  return values;
}

void AddValues(std::vector<ListedSensor>& sensors, const std::map<std::uint32_t, double>& values) {
  for (ListedSensor& sensor : sensors) {
    const auto found = values.find(sensor.uin);
    sensor.value = found == values.end() ? std::nullopt : std::optional<double>(found->second);
  }
}

std::string StatusText(const Status& status) {
  std::string text;
  if (!status.acqd) {
    text = "acqd: not running in " + status.dir + "\n";
  } else if (*status.acqd > 0) {
    text = "acqd: running in " + status.dir + " (pid " + std::to_string(*status.acqd) + ")\n";
  } else {
    text = "acqd: running in " + status.dir + "\n";
  }
  if (status.sensors.empty()) return text + "sensors: none listed\n";
  for (const ListedSensor& sensor : status.sensors) {
    text += "uin " + std::to_string(sensor.uin) + "  id " + std::to_string(sensor.sensor_id) +
            "  type " + std::to_string(sensor.type) + "/" + std::to_string(sensor.sub_type);
    if (sensor.value) text += "  value " + NumberText(*sensor.value);
    text += "\n";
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
    writer.EndObject();
  }
  writer.EndArray();
  writer.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize()) + "\n";
}

}  // namespace acqd::ctl
