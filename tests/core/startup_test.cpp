/*
 * Tests Startup's reading of the settings files, plus one MainCycle rule. Each test runs in its
 * own working folder with the log and console captured. The fixture resets the shared TypePeriods
 * and trace globals before each test, so a value seen afterwards can only come from Startup. The
 * cases cover turning samples per second in measuringFrequency.txt into periods, the trace
 * switches in serversettings.txt, writing and echoing Version.txt, and parse errors that stop
 * Startup before Version.txt is written.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "core/daemon.h"
#include "core/globals.h"
#include "test_support.h"

namespace acqd {
namespace {

using test::LogCapture;
using test::ScopedWorkDir;

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Zeroed, so the default of 10000 that the tests expect must be set by Startup itself.
    TypePeriods.fill(0);
    PacketsTrace = kDefaultPacketsTrace;
    BytesTrace = kDefaultBytesTrace;
  }
  ScopedWorkDir dir_;
  LogCapture capture_;
};

TEST_F(StartupTest, WithoutFrequencyFileEveryTypeHasTheDefaultPeriod) {
  Startup();
  for (int type = 1; type <= kDataTypes; ++type) EXPECT_EQ(TypePeriods[type - 1], 10000) << type;
}

TEST_F(StartupTest, FrequencyFileGivesPeriodsByIntegerDivision) {
  // A single file mixes valid rates, zero, negative, too-high, mistyped and non-type keys.
  dir_.WriteFile("settings/measuringFrequency.txt",
                 R"({"3": 400, "5": 0, "7": 3, "8": -2, "21": 50, "0": 10, "01": 10,
                     "9": 1000001, "10": 1000000, "11": "400", "12": 2.5, "13": null,
                     "14": 4294967295, "20": 1})");
  Startup();
  // 1000000 / 400 = 2500 microseconds. Likewise "20": 1 gives 1000000 and "10": 1000000 gives 1.
  EXPECT_EQ(TypePeriods[3 - 1], 2500);
  EXPECT_EQ(TypePeriods[5 - 1], 0);
  // Integer division: 1000000 / 3 truncates to 333333.
  EXPECT_EQ(TypePeriods[7 - 1], 1000000 / 3);
  // Zero and negative rates both yield a period of 0.
  EXPECT_EQ(TypePeriods[8 - 1], 0);
  EXPECT_EQ(TypePeriods[9 - 1], 0);  // above 1000000 samples per second
  EXPECT_EQ(TypePeriods[10 - 1], 1);
  EXPECT_EQ(TypePeriods[20 - 1], 1000000);
  // Members of another type than a 32-bit integer count as missing.
  for (int type : {11, 12, 13, 14}) EXPECT_EQ(TypePeriods[type - 1], 10000) << type;
  // "21", "0" and "01" name no data type.
  for (int type : {1, 2, 4, 6, 15, 16, 17, 18, 19}) EXPECT_EQ(TypePeriods[type - 1], 10000) << type;
}

TEST_F(StartupTest, FrequencyFileWhoseRootIsNotAnObjectChangesNothing) {
  dir_.WriteFile("settings/measuringFrequency.txt", "[400, 500]");
  Startup();
  for (int type = 1; type <= kDataTypes; ++type) EXPECT_EQ(TypePeriods[type - 1], 10000) << type;
}

TEST_F(StartupTest, TraceSwitchesKeepStartValuesUnlessGiven) {
  Startup();
  EXPECT_EQ(PacketsTrace, kDefaultPacketsTrace);
  EXPECT_EQ(BytesTrace, kDefaultBytesTrace);

  dir_.WriteFile("settings/serversettings.txt", R"({"PacketsTrace": 7})");
  // Startup reads the file again on each call; only the members given replace earlier values.
  Startup();
  EXPECT_EQ(PacketsTrace, 7);
  EXPECT_EQ(BytesTrace, kDefaultBytesTrace);

  dir_.WriteFile("settings/serversettings.txt", R"({"PacketsTrace": 2, "BytesTrace": 300})");
  Startup();
  EXPECT_EQ(PacketsTrace, 2);
  EXPECT_EQ(BytesTrace, 300);
}

TEST_F(StartupTest, VersionFileHasTheIndentingWritersLayoutAndIsEchoed) {
  Startup();
  const std::string version = dir_.ReadFile("settings/Version.txt");
  // Four-space indent, then a month abbreviation, a day padded with a space, a four-digit year and
  // hh:mm:ss.
  EXPECT_TRUE(std::regex_match(
      version, std::regex("\\{\n    \"version\": \"[A-Z][a-z]{2} [ 0-9]\\d \\d{4} \\d\\d:\\d\\d:\\d\\d\"\n\\}")))
      << version;
  EXPECT_EQ(version, VersionText());
  EXPECT_EQ(capture_.Console(), version + "\n");
  EXPECT_TRUE(capture_.Entries().empty());  // Startup writes nothing to the log
}

TEST_F(StartupTest, UnparsableSettingsFileStopsBeforeTheVersionFile) {
  // 100000 unclosed brackets must come back as a parse error like the other cases.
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
    // Each case gets its own folder, so a file from an earlier case cannot affect the next.
    ScopedWorkDir dir;
    dir.WriteFile(c.file, c.content);
    try {
      Startup();
      ADD_FAILURE() << c.file << " did not raise";
    } catch (const StartupError& error) {
      const std::string message = error.what();
      EXPECT_NE(message.find("json parse error"), std::string::npos) << message;
      // substr(9) strips "settings/", so only the bare file name has to appear in the message.
      EXPECT_NE(message.find(std::string(c.file).substr(9)), std::string::npos) << message;
    }
    // No Version.txt shows that Startup stopped before writing it.
    EXPECT_FALSE(dir.Exists("settings/Version.txt")) << c.file;
  }
}

TEST(MainCycleTest, SensorListIsDeletedInEveryCycleWhileNothingIsAttached) {
  ScopedWorkDir dir;
  LogCapture capture;
  // Globals shared with MainCycle, set here for nothing attached and a pending list change.
  AttachedCount = 0;
  SensorListChanged = true;
  for (int cycle = 0; cycle < 2; ++cycle) {
    // The file is written again in each cycle, so the second cycle shows the deletion repeats.
    dir.WriteFile("settings/sensorList.txt", "[]");
    MainCycle();
    EXPECT_FALSE(dir.Exists("settings/sensorList.txt")) << cycle;
    EXPECT_TRUE(SensorListChanged) << "left set while nothing is attached";
  }
  // Cleared so that later tests do not inherit a pending change.
  SensorListChanged = false;
}

}  // namespace
}  // namespace acqd
