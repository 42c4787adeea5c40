/*
 * Builds the text of the current data file as an indented JSON array holding one {"sensorId",
 * "uin", "data"} object per snapshot, in the order the vector gives them.
 */
#include "files/cur_data.h"

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

namespace acqd {

std::string CurDataText(const std::vector<SensorState::Snapshot>& sensors) {
  rapidjson::StringBuffer buffer;
  rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
  // An empty vector leaves only the opening and closing brackets, so the text is "[]".
  writer.StartArray();
  for (const SensorState::Snapshot& sensor : sensors) {
    writer.StartObject();
    writer.Key(schema::kSensorId);
    writer.Uint(sensor.SensorId);
    writer.Key(schema::kUin);
    writer.Uint(sensor.UIN);
    writer.Key(schema::kData);
    // The values are whole numbers converted from integer samples, so always finite.
    writer.Double(static_cast<double>(sensor.CurValue));
    writer.EndObject();
  }
  writer.EndArray();
  return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace acqd
