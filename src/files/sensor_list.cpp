#include "files/sensor_list.h"

#include <string>

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include "daemon/globals.h"
#include "device/dev.h"
#include "base/status_file.h"
#include "files/stop_command.h"
#include "log/console.h"
#include "log/log.h"

namespace acqd {
namespace {

using JsonWriter = rapidjson::PrettyWriter<rapidjson::StringBuffer>;

void AppendSensor(JsonWriter& writer, const Dev::SensorSnapshot& sensor) {
  writer.StartObject();
  writer.Key("sensorId");
  writer.Uint(sensor.SensorId);
  writer.Key("uin");
  writer.Uint(sensor.UIN);
  writer.Key("type");
  writer.Uint(sensor.SensorType);
  writer.Key("subType");
  writer.Uint(sensor.SensorSubType);
  writer.Key("version");
  writer.String("1.0.0");  // whatever the sensor reported
  writer.EndObject();
}

}  // namespace

void WriteSensorList() {
  rapidjson::StringBuffer buffer;
  JsonWriter writer(buffer);
  writer.StartArray();
  for (int slot = 0; slot < MAX_DEV; ++slot) {
    Dev* dev = DevTable[slot].get();
    if (dev == nullptr) continue;
    const Dev::SensorSnapshot sensor = dev->ReadSensor();
    if (!sensor.BaudConfirmed) continue;
    ConsoleOut.Line("DevList:", slot);
    AppendSensor(writer, sensor);
    // Taken and cleared in one step, so an identification that arrives meanwhile is not lost:
    // it sets the flag again and is acted on by the next rewrite.
    if (dev->TakeIdentityChanged()) SendStopCommand(*dev);
  }
  writer.EndArray();

  const std::string_view text(buffer.GetString(), buffer.GetSize());
  WriteStatusFile(kSensorListPath, text);
  WriteLog(text.data(), text.size(), 2);
}

}  // namespace acqd
