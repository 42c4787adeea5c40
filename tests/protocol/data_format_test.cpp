// Layout texts to DataFormat codes, and the values-per-sample rule.
#include <gtest/gtest.h>

#include <string>

#include "protocol/data_format.h"

namespace acqd {
namespace {

// Each row checks that only the start of the text is matched, case-sensitively and with no leading
// blank skipped. The text is taken as a full std::string, embedded NULs included. "3i3\0" then "2"
// is written as two literals because "\02" would be read as a single octal escape. That row is the
// five bytes 3, i, 3, NUL, 2, and it is refused because its fourth byte is NUL, not '2'.
// "int16\0z" still gives kFormatInt16 because its first five bytes match.
TEST(ParseStructFormat, TakesTheFormatTextTheTextBeginsWith) {
  const struct {
    std::string text;
    DataFormat code;
  } cases[] = {
      {"int16", kFormatInt16},
      {"int32", kFormatInt32},
      {"str32", kFormatStr32},
      {"2i32", kFormat2i32},
      {"3i32", kFormat3i32},
      {"int32 and more", kFormatInt32},
      {"2i32xyz", kFormat2i32},
      {"Int16", kFormatNone},
      {" int16", kFormatNone},
      {"", kFormatNone},
      {"x3i32", kFormatNone},
      {"int1", kFormatNone},
      {"INT32", kFormatNone},
      {"float", kFormatNone},
      {std::string("3i3\0"
                   "2",
                   5),
       kFormatNone},
      {std::string("int16\0z", 7), kFormatInt16},
  };
  for (const auto& c : cases) {
    // The text is streamed in quotes so a failing row shows exactly which input, blanks included,
    // was parsed.
    EXPECT_EQ(ParseStructFormat(c.text), c.code) << '"' << c.text << '"';
  }
}

// Codes 1 and 2 give 1 value, 3 and 4 give 2, and 5 gives 3, whatever the current count. Codes 0,
// 6 and -1 return the current count unchanged.
TEST(ValuesPerSampleFor, FollowsTheCodeAndKeepsTheCurrentCountForUnknownCodes) {
  const struct {
    std::int32_t format;
    std::int32_t current;
    std::int32_t values;
  } cases[] = {
      {0, 3, 3}, {0, 1, 1}, {1, 3, 1}, {2, 2, 1},  {3, 1, 2},
      {4, 3, 2}, {5, 1, 3}, {6, 2, 2}, {-1, 3, 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValuesPerSampleFor(c.format, c.current), c.values)
        << "format " << c.format << " from " << c.current;
  }
}

}  // namespace
}  // namespace acqd
