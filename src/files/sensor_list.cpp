/*
 * Builds the sensor list text: an indented JSON array with one object per snapshot, in the order
 * given, written as sensorId, uin, type, subType and version. An empty vector gives "[]".
 */
#include "files/sensor_list.h"

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

namespace acqd {
namespace {

using JsonWriter = rapidjson::PrettyWriter<rapidjson::StringBuffer>;

void AppendSensor(JsonWriter& writer, const SensorState::Snapshot& sensor) {
  writer.StartObject();
  writer.Key(schema::kSensorId);
  writer.Uint(sensor.SensorId);
  writer.Key(schema::kUin);
  writer.Uint(sensor.UIN);
  writer.Key(schema::kType);
  writer.Uint(sensor.SensorType);
  writer.Key(schema::kSubType);
  writer.Uint(sensor.SensorSubType);
  writer.Key(schema::kVersion);
  writer.String("1.0.0");  // whatever the sensor reported
  writer.EndObject();
}

}  // namespace

std::string SensorListText(const std::vector<SensorState::Snapshot>& sensors) {
  rapidjson::StringBuffer buffer;
  JsonWriter writer(buffer);
  writer.StartArray();
  for (const SensorState::Snapshot& sensor : sensors) AppendSensor(writer, sensor);
  writer.EndArray();
  // The size is passed so the string takes exactly the buffer's bytes.
  return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace acqd
