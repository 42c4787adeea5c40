/*
 * Tests for the daemon log. WriteLog adds an entry "HH:MM:SS message" to logs/<local date>.log and
 * echoes it to the console. The console level and console style decide what reaches the console,
 * while the file keeps every entry at level four or below. LogTest swaps the log clock for now_,
 * so times and day files are fixed and tests move time by changing now_. LogCapture records
 * console text and entries, and PeopleConsoleTest switches to the people style and restores the
 * trace style after each test.
 */
#include "log/log.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "log/console.h"
#include "test_support.h"

namespace acqd {
namespace {

using test::LogCapture;
using test::ScopedWorkDir;

// Local time 2018-09-25 23:59:59 plus `seconds`.
std::time_t LocalTime(int seconds_after) {
  // tm_mon counts from 0 and tm_year from 1900, and tm_isdst of -1 lets mktime settle daylight
  // saving. The base is the day's last local second, so adding one second crosses midnight.
  std::tm local{};
  local.tm_year = 2018 - 1900;
  local.tm_mon = 8;
  local.tm_mday = 25;
  local.tm_hour = 23;
  local.tm_min = 59;
  local.tm_sec = 59;
  local.tm_isdst = -1;
  return std::mktime(&local) + seconds_after;
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock reads now_ on every call, so changing now_ inside a test moves the log's time.
    SetLogClock([this] { return now_; });
  }
  // The clock captures this, so it must be cleared before the fixture is destroyed.
  void TearDown() override { SetLogClock(nullptr); }
  std::string Day(const char* date) { return dir_.ReadFile(std::string("logs/") + date + ".log"); }

  ScopedWorkDir dir_;
  LogCapture capture_;
  std::time_t now_ = LocalTime(0);
};

TEST_F(LogTest, EntryIsTimePrefixMessageAndLineEndInTheDaysFile) {
  WriteLog("new ftdi", 8, 0);
  WriteLog("del dev3", 8, 4);
  EXPECT_EQ(Day("2018-09-25"), "23:59:59 new ftdi\n23:59:59 del dev3\n");
  // The console shows each entry followed by an empty line.
  EXPECT_EQ(capture_.Console(), "23:59:59 new ftdi\n\n23:59:59 del dev3\n\n");
}

// Entries above level four are dropped before anything happens: the day file is not even created
// and the capture records no entry.
TEST_F(LogTest, LevelsAboveFourReachNeitherFileNorConsole) {
  WriteLog("quiet", 5, 5);
  WriteLog("quiet", 5, 255);
  EXPECT_FALSE(dir_.Exists("logs/2018-09-25.log"));
  EXPECT_EQ(capture_.Console(), "");
  EXPECT_TRUE(capture_.Entries().empty());
}

// Console level 0 lets only level-0 entries and status lines reach the console, while the file
// still gets all three entries. The level is set back to 4 so later tests see the full console.
TEST_F(LogTest, ConsoleLevelKeepsTheConsoleToProblemsAndTheFileWhole) {
  SetConsoleLogLevel(0);
  WriteLog("problem", 7, 0);
  WriteLog("detail", 6, 1);
  WriteLog("trace", 5, 4);
  ConsoleOut.Line("minPeriod=", 1000);
  SetConsoleLogLevel(4);
  EXPECT_EQ(capture_.Console(), "23:59:59 problem\n\nminPeriod=1000\n");
  EXPECT_EQ(Day("2018-09-25"), "23:59:59 problem\n23:59:59 detail\n23:59:59 trace\n");
  EXPECT_EQ(capture_.Entries().size(), 3u);
}

// The people's console (acqd --quiet): problems and events, one line each; the file unchanged.
class PeopleConsoleTest : public LogTest {
 protected:
  void SetUp() override {
    LogTest::SetUp();
    ConsoleOut.SetStyle(ConsoleStyle::kPeople);
  }
  void TearDown() override {
    ConsoleOut.SetStyle(ConsoleStyle::kTrace);
    LogTest::TearDown();
  }
};

// Each case shows what the people style prints of one entry. Entries above level 0 and certain
// exact level-0 messages are hidden, yet "...gone again?" is shown, so the match is on the whole
// message. Shown entries get no empty line after them.
TEST_F(PeopleConsoleTest, ShowsProblemsAndEventsOnceWithoutTraceOrEmptyLines) {
  struct Case {
    const char* message;
    std::uint8_t level;
    const char* console;  // what the people's console shows of it
  } cases[] = {
      {"Cannot open recording file data//a.dat (Permission denied)", 0,
       "23:59:59 Cannot open recording file data//a.dat (Permission denied)\n"},
      {"new ftdi", 0, ""},
      {"Driver version = 0x6122c", 0, ""},
      {"del dev3", 0, ""},
      {"wr_thread terminated", 0, ""},
      {"Converter FT1 is gone", 0, ""},
      {"Converter FT1 is gone again?", 0, "23:59:59 Converter FT1 is gone again?\n"},
      {"Baudrate 3000000", 2, ""},
      {" Handle=0x1\n", 3, ""},
      {"To UIN 0-7 bytes: 3A 1 1 1 0 1 A ", 1, ""},
      // A line end of the message's own is not doubled, and no empty line follows.
      {"WR_BUFFERS is exceeded\n", 0, "23:59:59 WR_BUFFERS is exceeded\n"},
  };
  std::string file;
  for (const Case& c : cases) {
    const std::string before = capture_.Console();
    WriteLog(c.message, std::strlen(c.message), c.level);
    EXPECT_EQ(capture_.Console().substr(before.size()), c.console) << c.message;
    // The expected file text gets every entry, hidden or not, exactly as the trace style writes
    // it.
    file += std::string("23:59:59 ") + c.message + "\n";
  }
  // The file holds every entry exactly as in the trace style.
  EXPECT_EQ(Day("2018-09-25"), file);

  // The status lines are left out; an event is shown each time.
  const std::string before = capture_.Console();
  // Status lines are hidden in this style. Each TellPeople call prints, even a repeat, and writes
  // nothing to the file.
  ConsoleOut.Line("minPeriod=", 1000);
  TellPeople("converter S1 attached");
  TellPeople("converter S1 attached");
  EXPECT_EQ(capture_.Console().substr(before.size()),
            "23:59:59 converter S1 attached\n23:59:59 converter S1 attached\n");
  EXPECT_EQ(Day("2018-09-25"), file) << "events stay off the file";
}

// The minute is counted from the last occurrence, not the last one shown. The gaps here are 30 s,
// 59 s and then 60 s, so only the first and fourth entries appear, 149 s apart.
TEST_F(PeopleConsoleTest, ARepeatedProblemIsShownAgainOnlyAfterAMinuteWithoutIt) {
  WriteLog("DevInit()!=0", 0);
  now_ += 30;
  WriteLog("DevInit()!=0", 0);  // within the minute: not shown
  now_ += 59;
  WriteLog("DevInit()!=0", 0);  // 59 s after the last one: still a streak
  now_ += 60;
  WriteLog("DevInit()!=0", 0);  // a minute without it: shown again
  std::size_t shown = 0;
  for (std::size_t at = capture_.Console().find("DevInit"); at != std::string::npos;
       at = capture_.Console().find("DevInit", at + 1)) {
    ++shown;
  }
  EXPECT_EQ(shown, 2u) << capture_.Console();
  EXPECT_EQ(capture_.Count("DevInit()!=0", 0), 4) << "the file and the tap see every entry";
}

// The default style is trace, and it drops TellPeople events.
TEST(PeopleConsoleTrace, TraceStyleNeverShowsEvents) {
  LogCapture capture;
  TellPeople("converter S1 attached");
  EXPECT_EQ(capture.Console(), "");
}

// The length caps the message: 0 writes an empty message after the time, and a length past the NUL
// stops at the NUL.
TEST_F(LogTest, LengthBoundsTheMessage) {
  struct Case {
    const char* message;
    std::size_t length;
    const char* expected;
  } cases[] = {
      {"abc", 0, "23:59:59 \n"},
      {"abcdef", 3, "23:59:59 abc\n"},
      {"abc", 50, "23:59:59 abc\n"},  // stops at the terminator
  };
  for (const auto& c : cases) {
    // Removes the day file so each case checks only its own entry.
    std::remove("logs/2018-09-25.log");
    WriteLog(c.message, c.length, 1);
    EXPECT_EQ(Day("2018-09-25"), c.expected) << c.message << " / " << c.length;
  }
}

TEST_F(LogTest, OverlongMessageIsCutToTheLineBuffer) {
  const std::string big(5000, 'x');
  WriteLog(big.c_str(), big.size(), 0);
  EXPECT_EQ(Day("2018-09-25"), "23:59:59 " + std::string(kMaxMessage, 'x') + "\n");
}

// The message is written as given and is never used as a format string.
TEST_F(LogTest, PercentSignPassesUnchanged) {
  WriteLog("100% %s %x", 10, 0);
  EXPECT_EQ(Day("2018-09-25"), "23:59:59 100% %s %x\n");
}

TEST_F(LogTest, MultiLineMessageIsOneEntryWithOneTime) {
  WriteLog("[\n    1\n]", 9, 2);
  EXPECT_EQ(Day("2018-09-25"), "23:59:59 [\n    1\n]\n");
}

// The day file is chosen from the clock's local date for each entry, so one second moves the next
// entry into the next day's file.
TEST_F(LogTest, MidnightStartsTheNextDaysFile) {
  WriteLog("before", 6, 0);
  now_ = LocalTime(1);
  WriteLog("after", 5, 0);
  EXPECT_EQ(Day("2018-09-25"), "23:59:59 before\n");
  EXPECT_EQ(Day("2018-09-26"), "00:00:00 after\n");
}

// Without a logs folder, file output is skipped and the folder is not created, but the console
// still gets the entry.
TEST(LogFolder, MissingLogsFolderGivesConsoleOnly) {
  ScopedWorkDir dir(/*folders=*/false);
  LogCapture capture;
  WriteLog("alone", 5, 0);
  EXPECT_FALSE(dir.Exists("logs"));
  EXPECT_NE(capture.Console().find(" alone\n\n"), std::string::npos);
}

// Four threads each write 200 entries of 300 identical characters. Every file line must then be a
// 9-character "HH:MM:SS " prefix followed by 300 copies of one letter.
TEST_F(LogTest, ConcurrentWritersNeverMixInsideALine) {
  constexpr int kThreads = 4;
  constexpr int kEntries = 200;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      const std::string text(300, static_cast<char>('a' + t));
      for (int i = 0; i < kEntries; ++i) WriteLog(text.c_str(), text.size(), 1);
    });
  }
  for (auto& writer : writers) writer.join();

  const std::string file = Day("2018-09-25");
  int lines = 0;
  for (std::size_t start = 0; start < file.size();) {
    const std::size_t end = file.find('\n', start);
    const std::string line = file.substr(start, end - start);
    ASSERT_EQ(line.size(), 9u + 300u);
    EXPECT_EQ(line.find_first_not_of(line[9], 9), std::string::npos) << "mixed line";
    ++lines;
    start = end + 1;
  }
  EXPECT_EQ(lines, kThreads * kEntries);
  const std::string console = capture_.Console();
  // Each console entry carries one extra empty line, so the console is longer than the file by one
  // character per entry.
  EXPECT_EQ(console.size(), file.size() + static_cast<std::size_t>(lines));
}

// FormatText truncates to size minus 1 and terminates the text. When it truncates, it returns the
// count actually written (9), not the full length. In the last call, -128 held as int8
// sign-extends through int and prints as FFFFFF80.
TEST(FormatText, FormatsBoundedAndTerminated) {
  char buffer[10];
  EXPECT_EQ(FormatText(buffer, sizeof buffer, "0x%x", 255u), 4);
  EXPECT_STREQ(buffer, "0xff");
  EXPECT_EQ(FormatText(buffer, sizeof buffer, "%s", "0123456789abc"), 9);
  EXPECT_STREQ(buffer, "012345678");
  char trace[16];
  FormatText(trace, sizeof trace, "%X ",
             static_cast<unsigned>(static_cast<int>(std::int8_t(-128))));
  EXPECT_STREQ(trace, "FFFFFF80 ");
}

// Line joins its arguments with stream formatting and ends with a line end, without a time prefix.
TEST(ConsoleOutTest, StatusLineUsesStreamFormats) {
  LogCapture capture;
  ConsoleOut.Line("was=", 1, ", now=", 2u);
  ConsoleOut.Line("DataType=", -1);
  EXPECT_EQ(capture.Console(), "was=1, now=2\nDataType=-1\n");
}

}  // namespace
}  // namespace acqd
