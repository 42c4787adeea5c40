/*
 * Checks Startup, which reads settings/measuringFrequency.txt into context.timing.TypePeriods and
 * settings/serversettings.txt into context.trace, logs unusable members, and writes and echoes
 * settings/Version.txt. A frequency f becomes the period 1000000 / f us by integer division.
 * Missing or mistyped members keep 10000 us, which is 100 samples per second. Out-of-range
 * frequencies are logged while their computed value is still stored. A settings file that does not
 * parse raises StartupError before Version.txt is written. The last test checks MainCycle's
 * handling of sensorList.txt while no sensor is attached.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "daemon/daemon.h"
#include "daemon/context.h"
#include "test_support.h"

namespace acqd {
namespace {

using test::LogCapture;
using test::ScopedWorkDir;

class StartupTest : public ::testing::Test {
 protected:
  // Startup fills every entry, also where the context would start with the default.
  void SetUp() override { context.timing.TypePeriods.fill(0); }
  ScopedWorkDir dir_;
  LogCapture capture_;
  DaemonContext context;
};

TEST_F(StartupTest, WithoutFrequencyFileEveryTypeHasTheDefaultPeriod) {
  // With no file, each type gets 10000 = 1000000 / 100, which the zeroed fixture shows Startup
  // writes itself.
  Startup(context);
  for (int type = 1; type <= kDataTypes; ++type)
    EXPECT_EQ(context.timing.TypePeriods[type - 1], 10000) << type;
}

TEST_F(StartupTest, FrequencyFileGivesPeriodsByIntegerDivision) {
  dir_.WriteFile("settings/measuringFrequency.txt",
                 R"({"3": 400, "5": 0, "7": 3, "8": -2, "21": 50, "0": 10, "01": 10,
                     "9": 1000001, "10": 1000000, "11": "400", "12": 2.5, "13": null,
                     "14": 4294967295, "20": 1})");
  Startup(context);
  // 1000000 / 400 = 2500. For 3, 1000000 / 3 truncates to 333333. 1000000 gives 1 and 1 gives
  // 1000000.
  EXPECT_EQ(context.timing.TypePeriods[3 - 1], 2500);
  EXPECT_EQ(context.timing.TypePeriods[5 - 1], 0);
  EXPECT_EQ(context.timing.TypePeriods[7 - 1], 1000000 / 3);
  // Negative, zero and above-1000000 frequencies all end up as a period of 0.
  EXPECT_EQ(context.timing.TypePeriods[8 - 1], 0);
  EXPECT_EQ(context.timing.TypePeriods[9 - 1], 0);  // above 1000000 samples per second
  EXPECT_EQ(context.timing.TypePeriods[10 - 1], 1);
  EXPECT_EQ(context.timing.TypePeriods[20 - 1], 1000000);
  // Members of another type than a 32-bit integer count as missing.
  for (int type : {11, 12, 13, 14}) EXPECT_EQ(context.timing.TypePeriods[type - 1], 10000) << type;
  // "21", "0" and "01" name no data type.
  for (int type : {1, 2, 4, 6, 15, 16, 17, 18, 19})
    EXPECT_EQ(context.timing.TypePeriods[type - 1], 10000) << type;
}

TEST_F(StartupTest, UnusableFrequenciesAreLoggedOnePerDataType) {
  dir_.WriteFile("settings/measuringFrequency.txt",
                 R"({"1": 100, "2": 0, "3": -5, "4": 2000000, "5": 1000000, "6": "400", "7": 2.5,
                     "21": 0})");
  Startup(context);
  std::vector<std::string> problems;
  for (const auto& entry : capture_.Entries()) {
    if (entry.level == 0) problems.push_back(entry.text);
  }
  const std::string range =
      " is outside 1 to 1000000 samples per second; recordings of this type use the fallback "
      "grid step";
  const std::string mistyped =
      ": the frequency is not a whole number; 100 samples per second "
      "are taken";
  EXPECT_EQ(problems, (std::vector<std::string>{
                          "measuringFrequency.txt: data type 2: frequency 0" + range,
                          "measuringFrequency.txt: data type 3: frequency -5" + range,
                          "measuringFrequency.txt: data type 4: frequency 2000000" + range,
                          "measuringFrequency.txt: data type 6" + mistyped,
                          "measuringFrequency.txt: data type 7" + mistyped,
                      }));
  // The arithmetic stays as it was.
  EXPECT_EQ(context.timing.TypePeriods[4 - 1], 0);
  EXPECT_EQ(context.timing.TypePeriods[5 - 1], 1);
  EXPECT_EQ(context.timing.TypePeriods[6 - 1], 10000);
}

TEST_F(StartupTest, FrequencyFileWhoseRootIsNotAnObjectChangesNothing) {
  dir_.WriteFile("settings/measuringFrequency.txt", "[400, 500]");
  Startup(context);
  for (int type = 1; type <= kDataTypes; ++type)
    EXPECT_EQ(context.timing.TypePeriods[type - 1], 10000) << type;
}

TEST_F(StartupTest, TraceSwitchesKeepStartValuesUnlessGiven) {
  // Startup is called three times on one context. Any switch not named in the file keeps its start
  // value.
  Startup(context);
  EXPECT_EQ(context.trace.PacketsTrace, TraceSwitches::kDefaultPacketsTrace);
  EXPECT_EQ(context.trace.BytesTrace, TraceSwitches::kDefaultBytesTrace);

  dir_.WriteFile("settings/serversettings.txt", R"({"PacketsTrace": 7})");
  Startup(context);
  EXPECT_EQ(context.trace.PacketsTrace, 7);
  EXPECT_EQ(context.trace.BytesTrace, TraceSwitches::kDefaultBytesTrace);

  dir_.WriteFile("settings/serversettings.txt", R"({"PacketsTrace": 2, "BytesTrace": 300})");
  Startup(context);
  EXPECT_EQ(context.trace.PacketsTrace, 2);
  EXPECT_EQ(context.trace.BytesTrace, 300);
}

// A settings file that is not a regular file is not read (a FIFO would hold the start for good,
// /dev/zero never ends): it is named in the log and the defaults apply.
TEST_F(StartupTest, SettingsFilesThatAreNotRegularFilesAreRefusedAndTheDefaultsApply) {
  struct Case {
    const char* file;
    bool fifo;  // else a link to /dev/zero
    const char* kind;
  };
  const Case cases[] = {
      {"measuringFrequency.txt", true, "a FIFO"},
      {"measuringFrequency.txt", false, "a character device"},
      {"serversettings.txt", true, "a FIFO"},
      {"serversettings.txt", false, "a character device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " as " + c.kind);
    // A new work folder, capture and context for each case, so that one broken file cannot affect
    // the next.
    ScopedWorkDir dir;
    LogCapture capture;
    DaemonContext fresh;
    const std::string at = std::string("settings/") + c.file;
    if (c.fifo) {
      ASSERT_EQ(mkfifo(at.c_str(), 0666), 0);
    } else {
      // The symbolic link is followed, so the file is seen as the character device /dev/zero.
      std::filesystem::create_symlink("/dev/zero", at);
    }
    Startup(fresh);
    EXPECT_EQ(capture.Count("settings//" + std::string(c.file) + " is not a regular file but " +
                                c.kind + "; not read, the defaults apply",
                            0),
              1)
        << testing::PrintToString(capture.Messages());
    for (int type = 1; type <= kDataTypes; ++type) {
      EXPECT_EQ(fresh.timing.TypePeriods[type - 1], 10000);
    }
    EXPECT_EQ(fresh.trace.PacketsTrace, TraceSwitches::kDefaultPacketsTrace);
    // Version.txt is still written after a refused settings file.
    EXPECT_EQ(dir.ReadFile("settings/Version.txt"), VersionText());
  }
}

TEST_F(StartupTest, DuplicateMembersAndFractionsInSettingsAreNamed) {
  dir_.WriteFile("settings/measuringFrequency.txt", R"({"1": 400, "1": 200, "2": 50})");
  dir_.WriteFile("settings/serversettings.txt",
                 R"({"PacketsTrace": 1.0, "BytesTrace": 8, "BytesTrace": 9})");
  Startup(context);
  // The first "1" is used: 1000000 / 400 = 2500. Type 2's 50 gives 20000.
  EXPECT_EQ(context.timing.TypePeriods[0], 2500) << "the first of the duplicates counts";
  EXPECT_EQ(context.timing.TypePeriods[1], 20000);
  // 1.0 is named and refused, so PacketsTrace keeps its start value.
  EXPECT_EQ(context.trace.PacketsTrace, TraceSwitches::kDefaultPacketsTrace);
  EXPECT_EQ(context.trace.BytesTrace, 8);
  EXPECT_EQ(
      capture_.Messages(),
      (std::vector<std::string>{
          "measuringFrequency.txt: member \"1\" is given more than once; the first one counts",
          "serversettings.txt: member \"BytesTrace\" is given more than once; the first one "
          "counts",
          "serversettings.txt: \"PacketsTrace\" is 1.0, a number with a fraction where a "
          "whole number is meant; the switch stays 1",
      }));
}

TEST_F(StartupTest, VersionFileHasTheIndentingWritersLayoutAndIsEchoed) {
  Startup(context);
  const std::string version = dir_.ReadFile("settings/Version.txt");
  EXPECT_TRUE(std::regex_match(
      version,
      std::regex(
          "\\{\n    \"version\": \"[A-Z][a-z]{2} [ 0-9]\\d \\d{4} \\d\\d:\\d\\d:\\d\\d\"\n\\}")))
      << version;
  EXPECT_EQ(version, VersionText());
  EXPECT_EQ(capture_.Console(), version + "\n");
  EXPECT_TRUE(capture_.Entries().empty());  // Startup writes nothing to the log
}

TEST_F(StartupTest, UnparsableSettingsFileStopsBeforeTheVersionFile) {
  // 100000 unclosed '[' fail to parse, the same as an empty text, a trailing comma or a second
  // root value.
  const std::string deeply_nested(100000, '[');
  struct Case {
    const char* file;
    std::string content;
  } cases[] = {
      {"settings/measuringFrequency.txt", ""},
      {"settings/measuringFrequency.txt", "{\"1\": 5,}"},
      {"settings/serversettings.txt", "{\"PacketsTrace\": 1} {}"},
      {"settings/serversettings.txt", deeply_nested},
  };
  for (const auto& c : cases) {
    ScopedWorkDir dir;
    dir.WriteFile(c.file, c.content);
    try {
      Startup(context);
      ADD_FAILURE() << c.file << " did not raise";
    } catch (const StartupError& error) {
      const std::string message = error.what();
      EXPECT_NE(message.find("json parse error"), std::string::npos) << message;
      // substr(9) drops "settings/", so the error only has to name the bare file name.
      EXPECT_NE(message.find(std::string(c.file).substr(9)), std::string::npos) << message;
    }
    EXPECT_FALSE(dir.Exists("settings/Version.txt")) << c.file;
  }
}

TEST(MainCycleTest, SensorListIsDeletedInEveryCycleWhileNothingIsAttached) {
  ScopedWorkDir dir;
  LogCapture capture;
  DaemonContext context;
  // The flag is set and nothing is attached. Each cycle must delete the file and leave the flag
  // set.
  context.changes.SensorListChanged = true;
  for (int cycle = 0; cycle < 2; ++cycle) {
    dir.WriteFile("settings/sensorList.txt", "[]");
    MainCycle(context);
    EXPECT_FALSE(dir.Exists("settings/sensorList.txt")) << cycle;
    EXPECT_TRUE(context.changes.SensorListChanged) << "left set while nothing is attached";
  }
}

}  // namespace
}  // namespace acqd
