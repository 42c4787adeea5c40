#include "protocol/data_format.h"

namespace acqd {
DataFormat ParseStructFormat(std::string_view text) {
  // No text can begin with two different format texts, so the first hit is the only one.
  for (const FormatLayout& layout : kFormatLayouts) {
    if (text.starts_with(layout.name)) return layout.code;
  }
  return kFormatNone;
}

std::int32_t ValuesPerSampleFor(std::int32_t format, std::int32_t current) {
  const FormatLayout* layout = LayoutOf(format);
  return layout != nullptr ? layout->values : current;  // an unknown layout keeps the record size
}

}  // namespace acqd
