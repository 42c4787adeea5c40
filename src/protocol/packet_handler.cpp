// HandlePacket's dispatch, the identification packets and the type table lookup.
//
// Identification packet (types 1 and 2 alike), offsets from the ':': UIN u32 at 4, sensor type u16
// at 8, sub-type u16 at 10, two bytes not interpreted, sensor id u8 at 14; so at least 11 payload
// bytes.  A shorter one is dropped before anything changes.
//
// settings/Types.txt is an array of objects {"type", "subType", "dataFormat"}.  It is read afresh
// on every identification and every matching entry is applied in turn, so the last match wins.
// Other shapes never crash: a root that is not an array has no entries, entries that are not
// objects are skipped, and a member that is missing or of another JSON type counts as absent (an
// absent "type" or "subType" reads as 0, an absent "dataFormat" as the empty text).  An integer
// outside 0..65535 never matches, since the sensor's fields are unsigned 16-bit numbers.
#include <cstdint>
#include <string>

#include "core/globals.h"
#include "core/json.h"
#include "device/dev.h"
#include "log/console.h"
#include "log/log.h"
#include "protocol/data_format.h"
#include "protocol/wire_format.h"

namespace acqd {
namespace {

constexpr std::int8_t kIdentification1 = 1;
constexpr std::int8_t kIdentification2 = 2;
constexpr std::int8_t kMeasurement = 65;  // 'A'

constexpr unsigned kUinAt = 4;
constexpr unsigned kTypeAt = 8;
constexpr unsigned kSubTypeAt = 10;
constexpr unsigned kSensorIdAt = 14;
constexpr unsigned kIdentificationPayload = wire::PayloadFor(kSensorIdAt + 1);  // 11

constexpr const char* kTypesFile = "settings//Types.txt";

// Whether member `name` of `entry` equals `field`; an absent or mistyped member reads as 0.
bool Matches(const rapidjson::Value& entry, const char* name, std::uint16_t field) {
  const rapidjson::Value* value = FindMember(entry, name);
  std::int64_t number = 0;
  if (value != nullptr && value->IsInt64()) {
    number = value->GetInt64();
  } else if (value != nullptr && value->IsUint64()) {
    return false;  // an integer beyond any 16-bit value
  }
  return number == field;
}

}  // namespace

void Dev::HandlePacket(const std::uint8_t* frame) {
  std::lock_guard<std::mutex> hold(StateLock);
  switch (wire::S8(frame + wire::kType)) {
    case kIdentification1:
    case kIdentification2:
      HandleIdentification(frame);
      break;
    case kMeasurement:
      HandleMeasurement(frame);
      break;
    default:
      break;  // other packet types are ignored silently
  }
}

void Dev::HandleIdentification(const std::uint8_t* frame) {
  if (wire::Length(frame) < kIdentificationPayload) {
    char why[100];
    FormatText(why, sizeof why, "L=%u is too short for its fields",
                static_cast<unsigned>(wire::Length(frame)));
    LogDroppedPacket(MalformedPackets, why, frame);
    return;
  }
  MalformedPackets = false;
  UIN = wire::U32(frame + kUinAt);
  SensorType = wire::U16(frame + kTypeAt);
  SensorSubType = wire::U16(frame + kSubTypeAt);
  SensorId = frame[kSensorIdAt];
  SensorListChanged = true;
  if (!BaudConfirmed.exchange(true)) {
    char text[1000];
    const int length = FormatText(text, sizeof text, "Baudrate %i", BaudRate.load());
    WriteLog(text, length < 0 ? 0 : static_cast<std::size_t>(length), 2);
  }
  // A new identification ends the recording (the sensor list section takes the sensor out of
  // it); what is buffered goes to its file now, before the type table can change the layout.
  if (RecFill > 0) WriteBufferedRecords();
  LoadDataType();  // may throw JsonParseError; IdentityChanged then stays as it was
  IdentityChanged = true;
}

void Dev::LoadDataType() {
  std::string text;
  if (ReadTextFile(kTypesFile, text) != ReadResult::kOk) return;
  const rapidjson::Document table = ParseJson(text);
  if (table.IsArray()) {
    for (const rapidjson::Value& entry : table.GetArray()) {
      if (!entry.IsObject()) continue;
      if (!Matches(entry, "type", SensorType)) continue;
      if (!Matches(entry, "subType", SensorSubType)) continue;
      Format = ParseStructFormat(GetString(entry, "dataFormat").value_or(""));
      FormatKnown = true;
      ValuesPerSample = ValuesPerSampleFor(Format, ValuesPerSample);
    }
  }
  ConsoleOut.Line("DataType=", Format);
}

void Dev::LogDroppedPacket(bool& streak, const char* why, const std::uint8_t* frame) {
  if (streak) return;
  streak = true;
  char text[1000];
  const int length = FormatText(text, sizeof text, "Packet of type %i from UIN %u dropped: %s",
                                wire::S8(frame + wire::kType), UIN.load(), why);
  WriteLog(text, length < 0 ? 0 : static_cast<std::size_t>(length), 0);
}

}  // namespace acqd
