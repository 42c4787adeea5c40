/*
 * Parses the sensor type table's JSON text into a list of entries and answers layout queries by
 * type and sub-type. Parse walks the array and turns each object's "type" and "subType" into
 * 64-bit field values through FieldValue, and its "dataFormat" into a format code through
 * ParseStructFormat. Along the way it collects notes on fractional numbers, repeated member names
 * and repeated type pairs. Lookup applies every matching entry in array order. LoadTypeTable reads
 * the file and hands its text to Parse.
 */
#include "protocol/type_table.h"

#include "base/json.h"
#include "protocol/data_format.h"

namespace acqd {
namespace {

// Member `name` of `entry` as a field value to compare: absent or mistyped reads as 0, an integer
// beyond any 16-bit value as -1 (matches nothing).  A number with a fraction is noted.
std::int64_t FieldValue(const rapidjson::Value& entry, const char* name, std::size_t index,
                        std::vector<std::string>& notes) {
  const rapidjson::Value* value = FindMember(entry, name);
  if (value == nullptr) return 0;
  // Any int64 is kept as it is: -5 or 70000 can never equal a widened uint16, so such an entry
  // matches nothing.
  if (value->IsInt64()) return value->GetInt64();
  // Only integers above the int64 range get here.
  if (value->IsUint64()) return -1;
  if (value->IsNumber()) {
    notes.push_back("entry " + std::to_string(index) + ": " +
                    DescribeNotInt(name, ReadInt(entry, name)) + "; it counts as absent (0)");
  }
  return 0;
}

}  // namespace

TypeTable TypeTable::Parse(std::string_view text) {
  const rapidjson::Document document = ParseJson(text);
  TypeTable table;
  if (!document.IsArray()) return table;
  for (const std::string& duplicate : DuplicateMembers(document)) {
    table.notes_.push_back("member \"" + duplicate +
                           "\" is given more than once; the first one counts");
  }
  std::size_t index = 0;
  for (const rapidjson::Value& entry : document.GetArray()) {
    // The index counts every array element, skipped non-objects included, so a note's "entry N" is
    // the element's position in the file.
    const std::size_t at = index++;
    if (!entry.IsObject()) continue;
    const Entry parsed{FieldValue(entry, "type", at, table.notes_),
                       FieldValue(entry, "subType", at, table.notes_),
                       ParseStructFormat(GetString(entry, "dataFormat").value_or(""))};
    // Linear scan over the earlier entries; break stops at the first match, so a repeated pair
    // gets one note however many times it appeared before.
    for (std::size_t earlier = 0; earlier < table.entries_.size(); ++earlier) {
      const Entry& other = table.entries_[earlier];
      if (other.type == parsed.type && other.sub_type == parsed.sub_type && parsed.type >= 0 &&
          parsed.sub_type >= 0) {
        table.notes_.push_back("entry " + std::to_string(at) + " is for type " +
                               std::to_string(parsed.type) + "/" + std::to_string(parsed.sub_type) +
                               " again; the last such entry counts");
        break;
      }
    }
    // Repeats are still stored, because Lookup applies every match and the last one wins.
    table.entries_.push_back(parsed);
  }
  return table;
}

std::optional<SampleLayout> TypeTable::Lookup(std::uint16_t type, std::uint16_t sub_type,
                                              std::int32_t current) const {
  std::optional<SampleLayout> layout;
  for (const Entry& entry : entries_) {
    if (entry.type != type || entry.sub_type != sub_type) continue;
    // The values per sample are chained: each matching entry takes the previous match's result as
    // its `current`.
    current = ValuesPerSampleFor(entry.format, current);
    layout = SampleLayout{entry.format, current};
  }
  return layout;
}

std::optional<TypeTable> LoadTypeTable(const char* path, ReadResult* result) {
  std::string text;
  const ReadResult read = ReadTextFile(path, text);
  // `result` is written on success too, so a caller can always read what happened.
  if (result != nullptr) *result = read;
  if (read != ReadResult::kOk) return std::nullopt;
  return TypeTable::Parse(text);
}

}  // namespace acqd
