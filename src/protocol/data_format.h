// Sample layout codes of measurement packets, and the texts that name them.
//
// Contract:
// - ParseStructFormat maps a layout text ("dataFormat" of settings/Types.txt, "structFormat" of a
//   recording request) to its DataFormat code: the code of the format text that the text begins
//   with, compared byte by byte and case-sensitively; anything after the format text is ignored.
//   A text that begins with none of them gives kFormatNone.  Pure; safe from any thread.
// - ValuesPerSampleFor is the one rule both callers apply right after parsing: the number of
//   values per sample (and per record) of a code, or `current` unchanged for kFormatNone and any
//   unknown code.
// - kFormatLayouts is the one table of the layouts (text, code, values and bytes per sample) that
//   the parser, ValuesPerSampleFor and the sample decoder read.
#pragma once

#include <cstdint>
#include <string_view>

namespace acqd {

enum DataFormat : std::int32_t {
  kFormatNone = 0,
  kFormatInt16 = 1,  // "int16": one signed 16-bit integer per sample
  kFormatInt32 = 2,  // "int32": one signed 32-bit integer per sample
  kFormatStr32 = 3,  // "str32": two run-length coded series of signed bytes
  kFormat2i32 = 4,   // "2i32": two signed 32-bit integers per sample
  kFormat3i32 = 5,   // "3i32": three signed 32-bit integers per sample
};

struct FormatLayout {
  std::string_view name;
  DataFormat code;
  std::int32_t values;    // per sample, and per record
  unsigned sample_bytes;  // in a packet; 0 for str32, whose series the packet sizes itself
};

inline constexpr FormatLayout kFormatLayouts[] = {
    {"int16", kFormatInt16, 1, 2}, {"int32", kFormatInt32, 1, 4}, {"str32", kFormatStr32, 2, 0},
    {"2i32", kFormat2i32, 2, 8},   {"3i32", kFormat3i32, 3, 12},
};

// The layout of `format`; nullptr for kFormatNone and any unknown code.
constexpr const FormatLayout* LayoutOf(std::int32_t format) {
  for (const FormatLayout& layout : kFormatLayouts) {
    if (layout.code == format) return &layout;
  }
  return nullptr;
}

DataFormat ParseStructFormat(std::string_view text);

std::int32_t ValuesPerSampleFor(std::int32_t format, std::int32_t current);

// Data types (byte 4 of a start command, byte 6 of a measurement packet) that have a sample period
// in TypePeriods and so take part in the grid: 1 to 19.  The one range rule for the grid step of a
// recording request and the sample period of a measurement packet.
inline constexpr int kFirstTimedDataType = 1;
inline constexpr int kLastTimedDataType = 19;
constexpr bool IsTimedDataType(int data_type) {
  return data_type >= kFirstTimedDataType && data_type <= kLastTimedDataType;
}

}  // namespace acqd
