#include "files/cur_data.h"

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include "daemon/globals.h"
#include "device/dev.h"
#include "base/status_file.h"

namespace acqd {

void WriteCurData() {
  rapidjson::StringBuffer buffer;
  rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
  writer.StartArray();
  for (const auto& dev : DevTable) {
    if (dev == nullptr) continue;
    const Dev::SensorSnapshot sensor = dev->ReadSensor();
    if (!sensor.FormatKnown) continue;
    writer.StartObject();
    writer.Key("sensorId");
    writer.Uint(sensor.SensorId);
    writer.Key("uin");
    writer.Uint(sensor.UIN);
    writer.Key("data");
    // The values are whole numbers converted from integer samples, so always finite.
    writer.Double(static_cast<double>(sensor.CurValue));
    writer.EndObject();
  }
  writer.EndArray();
  WriteStatusFile(kCurDataPath, std::string_view(buffer.GetString(), buffer.GetSize()));
}

}  // namespace acqd
