#include "protocol/data_format.h"

namespace acqd {
namespace {

struct FormatName {
  std::string_view text;
  DataFormat code;
};

constexpr FormatName kFormatNames[] = {
    {"int16", kFormatInt16}, {"int32", kFormatInt32}, {"str32", kFormatStr32},
    {"2i32", kFormat2i32},   {"3i32", kFormat3i32},
};

}  // namespace

DataFormat ParseStructFormat(std::string_view text) {
  // No text can begin with two different format texts, so the first hit is the only one.
  for (const FormatName& name : kFormatNames) {
    if (text.starts_with(name.text)) return name.code;
  }
  return kFormatNone;
}

std::int32_t ValuesPerSampleFor(std::int32_t format, std::int32_t current) {
  switch (format) {
    case kFormatInt16:
    case kFormatInt32:
      return 1;
    case kFormatStr32:
    case kFormat2i32:
      return 2;
    case kFormat3i32:
      return 3;
    default:
      return current;  // an unknown layout keeps the record size in force
  }
}

}  // namespace acqd
