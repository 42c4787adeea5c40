// The JSON helper: any text either parses or throws JsonParseError, and every lookup on what
// parsed reads a member or absent, never more.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"

namespace {

void Visit(const rapidjson::Value& value, int depth) {
  if (depth > 64) return;
  for (const char* name : {"start", "fileName", "command", "structFormat", "type", "subType",
                           "dataFormat", "PacketsTrace", "1"}) {
    acqd::FindMember(value, name);
    acqd::GetInt(value, name);
    acqd::GetString(value, name);
  }
  if (value.IsObject()) {
    for (const auto& member : value.GetObject()) Visit(member.value, depth + 1);
  } else if (value.IsArray()) {
    for (const auto& element : value.GetArray()) Visit(element, depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const rapidjson::Document document =
        acqd::ParseJson(std::string_view(reinterpret_cast<const char*>(data), size));
    Visit(document, 0);
  } catch (const acqd::JsonParseError&) {
  }
  return 0;
}
