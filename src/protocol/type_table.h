// The type table, settings/Types.txt: the sample layout of each sensor type and sub-type.
//
// The file is an array of objects {"type", "subType", "dataFormat"}.  Other shapes never crash: a
// root that is not an array has no entries, entries that are not objects are skipped, and a member
// that is missing or of another JSON type counts as absent (an absent "type" or "subType" reads as
// 0, an absent "dataFormat" as the empty text).  An integer outside 0..65535 never matches, since
// the sensor's fields are unsigned 16-bit numbers.
//
// What is odd but still used is kept as notes for the log: a "type" or "subType" that is a number
// with a fraction (1.0; it counts as absent, like any other mistyped member), a member name given
// twice in an entry (the first counts), and a later entry for the same type and sub-type as an
// earlier one (the last match counts, see Lookup).
//
// Contract: Parse and Lookup are pure (any thread).  Parse throws JsonParseError for text that is
// not JSON.  LoadTypeTable reads the file afresh on every call (the controlling program may change
// it at any time): no table when the file cannot be read, is not a regular file or is larger than
// kMaxJsonBytes (`result`, when given, tells which).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace acqd {

inline constexpr const char* kTypesFile = "settings//Types.txt";

struct SampleLayout {
  std::int32_t format;             // DataFormat code
  std::int32_t values_per_sample;  // values per sample and per record
};

class TypeTable {
 public:
  static TypeTable Parse(std::string_view text);

  // The layout of sensor `type`/`sub_type`: every matching entry is applied in turn, so the last
  // match gives the format, and values per sample follow ValuesPerSampleFor from `current` on.
  // No layout when no entry matches.
  std::optional<SampleLayout> Lookup(std::uint16_t type, std::uint16_t sub_type,
                                     std::int32_t current) const;

  // What Parse noticed, one log line's text each ("entry 2: ...").
  const std::vector<std::string>& Notes() const { return notes_; }

 private:
  struct Entry {
    std::int64_t type;      // -1: matches no sensor
    std::int64_t sub_type;  // -1: matches no sensor
    std::int32_t format;
  };
  std::vector<Entry> entries_;
  std::vector<std::string> notes_;
};

std::optional<TypeTable> LoadTypeTable(const char* path = kTypesFile, ReadResult* result = nullptr);

}  // namespace acqd
