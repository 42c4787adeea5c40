// The JSON helper that every reader of the daemon's files goes through: duplicate member names,
// numbers where a whole number is meant, exact numbers, and reading files that are not what they
// seem.
#include "base/json.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "test_support.h"

namespace acqd {
namespace {

namespace fs = std::filesystem;

TEST(JsonTest, DuplicateMembersAreNamedWithTheirPathAndTheFirstOneCounts) {
  struct Case {
    const char* text;
    std::vector<std::string> duplicates;
  };
  const Case cases[] = {
      {R"({"a": 1, "b": 2})", {}},
      {R"({"a": 1, "a": 2})", {"a"}},
      {R"({"a": 1, "a": 2, "a": 3, "b": 0, "b": 1})", {"a", "b"}},
      {R"({"1001": {"start": 1, "start": 0}})", {"1001.start"}},
      {R"([{"type": 1, "type": 2}, {"type": 3}, {"x": {"y": 1, "y": 1}}])",
       {"[0].type", "[2].x.y"}},
      {R"({"a": {"b": 1}, "a": {"b": 2, "b": 3}})", {"a", "a.b"}},
      {R"([1, "a", null])", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const rapidjson::Document document = ParseJson(c.text);
    EXPECT_EQ(DuplicateMembers(document), c.duplicates);
  }
  // FindMember, which every reader uses, takes the first one.
  EXPECT_EQ(GetInt(ParseJson(R"({"a": 1, "a": 2})"), "a"), 1);
}

TEST(JsonTest, ReadIntTellsWhyANumberIsNotTaken) {
  struct Case {
    const char* text;
    IntMember::Kind kind;
    std::int32_t value;
    const char* described;  // DescribeNotInt("n", ...)
  };
  const Case cases[] = {
      {R"({})", IntMember::kAbsent, 0, ""},
      {R"({"n": 7})", IntMember::kInt, 7, ""},
      {R"({"n": -2147483648})", IntMember::kInt, -2147483648, ""},
      {R"({"n": 1.0})", IntMember::kFraction, 0,
       "\"n\" is 1.0, a number with a fraction where a whole number is meant"},
      {R"({"n": 2.5})", IntMember::kFraction, 0,
       "\"n\" is 2.5, a number with a fraction where a whole number is meant"},
      {R"({"n": 1e3})", IntMember::kFraction, 0,
       "\"n\" is 1000.0, a number with a fraction where a whole number is meant"},
      {R"({"n": 2147483648})", IntMember::kOutOfRange, 0,
       "\"n\" is 2147483648, beyond the 32-bit range"},
      {R"({"n": -9223372036854775808})", IntMember::kOutOfRange, 0,
       "\"n\" is -9223372036854775808, beyond the 32-bit range"},
      {R"({"n": "1"})", IntMember::kNotNumber, 0, "\"n\" is \"1\", not a number"},
      {R"({"n": null})", IntMember::kNotNumber, 0, "\"n\" is null, not a number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const rapidjson::Document document = ParseJson(c.text);
    const IntMember member = ReadInt(document, "n");
    EXPECT_EQ(member.kind, c.kind);
    EXPECT_EQ(member.value, c.value);
    EXPECT_EQ(DescribeNotInt("n", member), c.described);
  }
}

// A number reads as the double nearest to its text: neighbours one ulp apart stay apart.
TEST(JsonTest, NumbersAreReadExactly) {
  const double values[] = {25.000000000000004, 0.1,    1.0 / 3.0, 123456.78901234567,
                           -7.000000000000001, 1e-300, 5e-324,    1.7976931348623157e308};
  for (const double value : values) {
    for (const double near :
         {std::nextafter(value, -INFINITY), value, std::nextafter(value, INFINITY)}) {
      if (!std::isfinite(near)) continue;  // JSON has no infinity
      char text[64];
      std::snprintf(text, sizeof text, "[%.17g]", near);
      SCOPED_TRACE(text);
      const rapidjson::Document document = ParseJsonExact(text);
      ASSERT_TRUE(document.IsArray());
      ASSERT_TRUE(document[0].IsNumber());
      EXPECT_EQ(std::bit_cast<std::uint64_t>(document[0].GetDouble()),
                std::bit_cast<std::uint64_t>(near));
    }
  }
}

// A number whose digits are all zero is zero, whatever its exponent (the full-precision
// conversion alone read "0e77" as about 1.3e263).
TEST(JsonTest, ZeroWithAnExponentIsZero) {
  const rapidjson::Document document =
      ParseJsonExact("[0e77, 0e-77, 0.0e300, -0.000E+5, 0.5e1, 1e-300, 5e-324, 0]");
  const double expected[] = {0.0, 0.0, 0.0, -0.0, 5.0, 1e-300, 5e-324, 0.0};
  for (rapidjson::SizeType i = 0; i < document.Size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(document[i].GetDouble()),
              std::bit_cast<std::uint64_t>(expected[i]));
  }
}

// Files in the place of a JSON file that are not regular files are refused without reading, and
// without blocking the caller (a FIFO that no one writes, a device that never ends).
TEST(JsonTest, ReadTextFileTakesOnlyRegularFilesUpToTheLimit) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::size_t limit;
    ReadResult result;
    const char* text;  // for kOk
  };
  const auto regular = [](const char* content) {
    return [content](const fs::path& at) {
      std::FILE* f = std::fopen(at.c_str(), "w");
      std::fputs(content, f);
      std::fclose(f);
    };
  };
  const Case cases[] = {
      {"a regular file", regular("{\"a\": 1}"), kMaxJsonBytes, ReadResult::kOk, "{\"a\": 1}"},
      {"an empty file", regular(""), kMaxJsonBytes, ReadResult::kOk, ""},
      {"a file at the limit", regular("12345"), 5, ReadResult::kOk, "12345"},
      {"a file beyond the limit", regular("123456"), 5, ReadResult::kTooLarge, ""},
      {"missing", [](const fs::path&) {}, kMaxJsonBytes, ReadResult::kCannotOpen, ""},
      {"a FIFO", [](const fs::path& at) { ASSERT_EQ(mkfifo(at.c_str(), 0666), 0); }, kMaxJsonBytes,
       ReadResult::kNotRegular, ""},
      {"a link to /dev/zero", [](const fs::path& at) { fs::create_symlink("/dev/zero", at); },
       kMaxJsonBytes, ReadResult::kNotRegular, ""},
      {"a folder", [](const fs::path& at) { fs::create_directory(at); }, kMaxJsonBytes,
       ReadResult::kNotRegular, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedWorkDir dir;
    const fs::path at = dir.path() / "settings" / "x.txt";
    c.make(at);
    std::string text = "before";
    EXPECT_EQ(ReadTextFile(at.c_str(), text, c.limit), c.result);
    if (c.result == ReadResult::kOk) {
      EXPECT_EQ(text, c.text);
    }
  }
  EXPECT_EQ(kMaxJsonBytes, 16u * 1024 * 1024);
}

TEST(JsonTest, NotRegularTextNamesTheFileAndWhatItIs) {
  test::ScopedWorkDir dir;
  ASSERT_EQ(mkfifo("settings/f", 0666), 0);
  fs::create_symlink("/dev/zero", "settings/z");
  EXPECT_EQ(NotRegularText("settings/f"), "settings/f is not a regular file but a FIFO");
  EXPECT_EQ(NotRegularText("settings/z"),
            "settings/z is not a regular file but a character device");
  EXPECT_EQ(NotRegularText("settings"), "settings is not a regular file but a folder");
}

}  // namespace
}  // namespace acqd
