/*
 * Tests for turning command text into a byte block and recording names into paths.
 * DecodeCommandText skips the first eight characters and reads the rest two characters at a time
 * into bytes. IsCompleteCommand decides whether a block holds a code, a length and the whole
 * payload. RecordingPath maps a name to a path under the data folder or refuses it, and
 * VisibleText escapes text so it stays on one log line. Every table case runs under SCOPED_TRACE,
 * so a failure names its input.
 */
#include "files/command_text.h"

#include <gtest/gtest.h>

#include <string>

#include "files/recording_name.h"
#include "test_support.h"

namespace acqd {
namespace {

using test::Hex;

// The cases show how each pair is read: a leading blank or sign is accepted, reading stops at the
// first character that is not a hex digit, and only the low 8 bits are kept. So "-1" gives 0xFF,
// "1g" gives 01, and "zz" gives 00. A single leftover character is dropped, which is why
// "12345678F" gives an empty block.
TEST(CommandTextTest, DecodesPairsAfterEightIgnoredCharacters) {
  struct Case {
    // Built with an explicit length where needed, so an embedded NUL stays in the text and is read
    // as a non-digit.
    std::string text;
    const char* block;
  };
  const Case cases[] = {
      {"anything4303010103", "43 03 01 01 03"},
      {"anything430301010377", "43 03 01 01 03 77"},  // extra pair: in the block, not sent
      {"anything43030101037", "43 03 01 01 03"},      // odd last character ignored
      {"12345678", ""},
      {"12345678F", ""},
      {"~!@#$%^&ff", "FF"},
      {"anything1g", "01"},  // the hex digits it starts with
      {"anything f", "0F"},  // leading blank
      {"anything\tf", "0F"},
      {"anything-1", "FF"},  // sign: -1, low 8 bits
      {"anything+a", "0A"},
      {"anythingzz", "00"},  // no hex digit
      {"anything- ", "00"},
      {"anything0x", "00"},
      {std::string("anything\0"
                   "5",
                   10),
       "00"},
      {std::string("anything5\0", 10), "05"},
      {"anythingAbcD", "AB CD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Hex prints the block as uppercase pairs separated by spaces, and prints nothing for an empty
    // block.
    EXPECT_EQ(Hex(DecodeCommandText(c.text)), c.block);
  }
}

// Exactly eight characters gives an empty block (see the test above); anything shorter throws.
TEST(CommandTextTest, FewerThanEightCharactersIsAnError) {
  EXPECT_THROW(DecodeCommandText("1234567"), CommandTextError);
  EXPECT_THROW(DecodeCommandText(""), CommandTextError);
}

// The second byte is the payload length, and a block is complete when its size is at least 2 plus
// that length. {0x43, 0x03, 1, 1, 3} has 5 bytes and needs 5; {0x43, 0xFF} would need 257; extra
// trailing bytes are allowed.
TEST(CommandTextTest, CompleteMeansCodeLengthAndWholePayload) {
  EXPECT_TRUE(IsCompleteCommand({0x43, 0x03, 1, 1, 3}));
  EXPECT_TRUE(IsCompleteCommand({0x43, 0x03, 1, 1, 3, 0x77}));
  EXPECT_TRUE(IsCompleteCommand({0x43, 0x00}));
  EXPECT_FALSE(IsCompleteCommand({0x43, 0x03, 1, 1}));
  EXPECT_FALSE(IsCompleteCommand({0x43}));
  EXPECT_FALSE(IsCompleteCommand({}));
  EXPECT_FALSE(IsCompleteCommand({0x43, 0xFF}));
}

// Accepted names get a "data//" prefix and a ".dat" suffix. Refused names are the empty name,
// absolute names, names with a ".." component and names with a NUL. "a..b" and "..." pass because
// no component is exactly "..".
TEST(RecordingNameTest, NamesInsideTheDataFolderBecomePaths) {
  struct Case {
    std::string name;
    const char* path;  // nullptr: refused
  };
  const Case cases[] = {
      {"rec", "data//rec.dat"},
      {"run1/a", "data//run1/a.dat"},
      {"a..b", "data//a..b.dat"},
      {"...", "data//....dat"},
      {".hidden", "data//.hidden.dat"},
      {"", nullptr},
      {"/etc/passwd", nullptr},
      {"..", nullptr},
      {"../rec", nullptr},
      {"run1/../../rec", nullptr},
      {"run1/..", nullptr},
      {std::string("rec\0.txt", 8), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = RecordingPath(c.name);
    if (c.path == nullptr) {
      EXPECT_FALSE(path.has_value());
    } else {
      // ASSERT stops the case here, so an empty optional is never dereferenced on the next line.
      ASSERT_TRUE(path.has_value());
      EXPECT_EQ(*path, c.path);
    }
  }
}

// Control characters, backslash and quote are escaped, other bytes become uppercase \xHH, and text
// longer than 200 characters is cut to 200 followed by "...".
TEST(RecordingNameTest, VisibleTextKeepsALogLineOnOneLine) {
  EXPECT_EQ(VisibleText("../x"), "../x");
  EXPECT_EQ(VisibleText(std::string("a\nb\r\tc\0d\x7f\x1b\\\"", 12)),
            "a\\nb\\r\\tc\\x00d\\x7F\\x1B\\\\\\\"");
  EXPECT_EQ(VisibleText(std::string(300, 'x')), std::string(200, 'x') + "...");
}

}  // namespace
}  // namespace acqd
