#include "protocol/type_table.h"


#include "base/json.h"
#include "protocol/data_format.h"

namespace acqd {
namespace {

// Member `name` of `entry` as a field value to compare: absent or mistyped reads as 0, an integer
// beyond any 16-bit value as -1 (matches nothing).
std::int64_t FieldValue(const rapidjson::Value& entry, const char* name) {
  const rapidjson::Value* value = FindMember(entry, name);
  if (value == nullptr) return 0;
  if (value->IsInt64()) return value->GetInt64();
  if (value->IsUint64()) return -1;
  return 0;
}

}  // namespace

TypeTable TypeTable::Parse(std::string_view text) {
  const rapidjson::Document document = ParseJson(text);
  TypeTable table;
  if (!document.IsArray()) return table;
  for (const rapidjson::Value& entry : document.GetArray()) {
    if (!entry.IsObject()) continue;
    table.entries_.push_back({FieldValue(entry, "type"), FieldValue(entry, "subType"),
                              ParseStructFormat(GetString(entry, "dataFormat").value_or(""))});
  }
  return table;
}

std::optional<SampleLayout> TypeTable::Lookup(std::uint16_t type, std::uint16_t sub_type,
                                              std::int32_t current) const {
  std::optional<SampleLayout> layout;
  for (const Entry& entry : entries_) {
    if (entry.type != type || entry.sub_type != sub_type) continue;
    current = ValuesPerSampleFor(entry.format, current);
    layout = SampleLayout{entry.format, current};
  }
  return layout;
}

std::optional<TypeTable> LoadTypeTable(const char* path) {
  std::string text;
  if (ReadTextFile(path, text) != ReadResult::kOk) return std::nullopt;
  return TypeTable::Parse(text);
}

}  // namespace acqd
