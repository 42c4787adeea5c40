/*
 * Tests SensorListSection. It writes settings/sensorList.txt from the identified sensors in
 * DevTable slot order, logs the same text as one level-2 entry and prints a "DevList:<slot>"
 * console line for each listed sensor. Sensors flagged with a changed identity get a StopCommand
 * queued, and their recording ends. The FilesTest fixture provides the slots (Attach, Identified),
 * the queue readers (Queued, FillQueue), the work folder and the log capture. A status file that
 * fails to write is kept and written later by Retry.
 */
#include "files/sensor_list.h"

#include "daemon/daemon.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "base/status_file.h"
#include "daemon/context.h"
#include "files/published_file.h"
#include "files/stop_command.h"
#include "files_fixture.h"
#include "log/console.h"
#include "sensor_state_access.h"
#include "dev_access.h"

namespace acqd {
namespace {

using test::FilesTest;

// Adds readers for the list file and for the level-2 log entries, which are where the list text
// appears.
class SensorListTest : public FilesTest {
 protected:
  std::string ListFile() const { return dir_.ReadFile("settings/sensorList.txt"); }
  // The log entries of level 2 (the list text).
  std::vector<std::string> ListEntries() const {
    std::vector<std::string> texts;
    for (const auto& entry : capture_.Entries()) {
      if (entry.level == 2) texts.push_back(entry.text);
    }
    return texts;
  }
};

// This is the exact layout: four-space indents, version "1.0.0" and no trailing newline.
const char* const kOneSensor =
    "[\n"
    "    {\n"
    "        \"sensorId\": 2,\n"
    "        \"uin\": 1001,\n"
    "        \"type\": 3,\n"
    "        \"subType\": 1,\n"
    "        \"version\": \"1.0.0\"\n"
    "    }\n"
    "]";

// The second object holds the largest values its fields take in these tests, so the uin must print
// as 4294967295 rather than as a signed number.
const char* const kTwoSensors =
    "[\n"
    "    {\n"
    "        \"sensorId\": 2,\n"
    "        \"uin\": 1001,\n"
    "        \"type\": 3,\n"
    "        \"subType\": 1,\n"
    "        \"version\": \"1.0.0\"\n"
    "    },\n"
    "    {\n"
    "        \"sensorId\": 255,\n"
    "        \"uin\": 4294967295,\n"
    "        \"type\": 65535,\n"
    "        \"subType\": 0,\n"
    "        \"version\": \"1.0.0\"\n"
    "    }\n"
    "]";

// Slots 0 and 5 are attached but not identified. They give "[]" both in the file and in the log,
// and no DevList line.
TEST_F(SensorListTest, UnidentifiedConvertersGiveAnEmptyList) {
  Attach(0);
  Attach(5);
  SensorListSection(context);
  EXPECT_EQ(ListFile(), "[]");
  EXPECT_EQ(ListEntries(), std::vector<std::string>{"[]"});
  EXPECT_EQ(capture_.Console().find("DevList:"), std::string::npos);
}

TEST_F(SensorListTest, OneSensorMatchesTheGoldenLayoutInFileAndLog) {
  Identified(3, {});
  SensorListSection(context);
  EXPECT_EQ(ListFile(), kOneSensor);
  EXPECT_EQ(ListEntries(), std::vector<std::string>{kOneSensor});
  // The console number is the slot (3), not the sensorId, which is 2.
  EXPECT_NE(capture_.Console().find("DevList:3\n"), std::string::npos);
}

TEST_F(SensorListTest, TwoSensorsMatchTheGoldenLayoutAndTopBitUinIsUnsigned) {
  Identified(0, {});
  Identified(7, {.uin = 4294967295u, .sensor_id = 255, .type = 65535, .sub_type = 0});
  SensorListSection(context);
  EXPECT_EQ(ListFile(), kTwoSensors);
}

// Objects follow slot order, so slot 1 comes before slot 4 even though it was identified later.
TEST_F(SensorListTest, SlotOrderDecidesObjectsAndConsoleLines) {
  Identified(4, {.uin = 4});
  Attach(2);  // not identified: neither listed nor printed
  Identified(1, {.uin = 1});
  SensorListSection(context);
  const std::string file = ListFile();
  ASSERT_NE(file.find("\"uin\": 1,"), std::string::npos);
  EXPECT_LT(file.find("\"uin\": 1,"), file.find("\"uin\": 4,"));
  // No "uin": 0 appears, which shows that the attached-only slot 2 is left out rather than listed
  // with zeros.
  EXPECT_EQ(file.find("\"uin\": 0,"), std::string::npos);
  const std::string console = capture_.Console();
  ASSERT_NE(console.find("DevList:4\n"), std::string::npos);
  EXPECT_LT(console.find("DevList:1\n"), console.find("DevList:4\n"));
  EXPECT_EQ(console.find("DevList:2\n"), std::string::npos);
  // Every console line of the rewrite comes before its log entry.
  EXPECT_LT(console.find("DevList:4\n"), console.find("[\n"));
}

// A full table of MAX_DEV sensors still produces one single log entry, identical to the file.
TEST_F(SensorListTest, TenSensorsAreOneLogEntry) {
  for (int slot = 0; slot < MAX_DEV; ++slot) {
    Identified(slot,
               {.uin = 4000000000u + slot, .sensor_id = 255, .type = 65535, .sub_type = 65535});
  }
  SensorListSection(context);
  const auto entries = ListEntries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0], ListFile());
  for (int slot = 0; slot < MAX_DEV; ++slot) {
    EXPECT_NE(entries[0].find("\"uin\": " + std::to_string(4000000000u + slot)), std::string::npos);
  }
  // A closing ']' at the end shows the entry is complete and has no trailing newline.
  EXPECT_EQ(entries[0].back(), ']');
}

// Only sensors with a changed identity get a StopCommand. An unknown data format gets the short
// form and a known one the long form. The flag is then cleared and recording ends, while the
// settled sensor keeps recording.
TEST_F(SensorListTest, NewlyIdentifiedSensorsGetTheStopCommandOfTheirForm) {
  Dev& unknown = Identified(0, {.identity_changed = true});
  Dev& known = Identified(1, {.format_known = true, .identity_changed = true});
  Dev& settled = Identified(2, {.format_known = true});
  SensorStateTestAccess::SetRecording(DevTestAccess::Sensor(unknown), true);
  SensorStateTestAccess::SetRecording(DevTestAccess::Sensor(known), true);
  SensorStateTestAccess::SetRecording(DevTestAccess::Sensor(settled), true);
  SensorListSection(context);
  EXPECT_EQ(Queued(unknown), std::vector<std::string>{"43 01 00"});
  EXPECT_EQ(Queued(known), std::vector<std::string>{"43 03 01 01 03"});
  EXPECT_TRUE(Queued(settled).empty());
  EXPECT_FALSE(SensorStateTestAccess::IdentityChanged(DevTestAccess::Sensor(unknown)));
  EXPECT_FALSE(SensorStateTestAccess::IdentityChanged(DevTestAccess::Sensor(known)));
  EXPECT_FALSE(unknown.ReadSensor().Recording);
  EXPECT_FALSE(known.ReadSensor().Recording);
  EXPECT_TRUE(settled.ReadSensor().Recording);  // no new identification: its recording goes on

  // The next rewrite sends nothing more.
  SensorListSection(context);
  // The flag was cleared, so a second rewrite queues nothing more.
  EXPECT_EQ(Queued(unknown).size(), 1u);
}

// Byte 1 is the payload length (3 or 1), and the rest of the six-byte block is zero.
TEST_F(SensorListTest, StopCommandIsASixByteBlockWithZeroTail) {
  EXPECT_EQ(test::Hex(*MakeStopCommand(true)), "43 03 01 01 03 00");
  EXPECT_EQ(test::Hex(*MakeStopCommand(false)), "43 01 00 00 00 00");
}

// With all WR_BUFFERS slots taken, the StopCommand is dropped with one log line, but the identity
// flag, the recording and the file are still handled.
TEST_F(SensorListTest, FullQueueDropsTheStopCommandButStillEndsTheRecording) {
  Dev& dev = Identified(0, {.identity_changed = true});
  SensorStateTestAccess::SetRecording(DevTestAccess::Sensor(dev), true);
  FillQueue(dev);
  SensorListSection(context);
  EXPECT_EQ(capture_.Count("WR_BUFFERS is exceeded", 0), 1);
  EXPECT_EQ(Queued(dev), std::vector<std::string>(WR_BUFFERS, "09 00"));
  EXPECT_FALSE(SensorStateTestAccess::IdentityChanged(DevTestAccess::Sensor(dev)));
  EXPECT_FALSE(dev.ReadSensor().Recording);
  EXPECT_EQ(ListFile(), kOneSensor);
}

// Without settings/, no file is written, yet the log entry and the StopCommand still happen.
TEST_F(SensorListTest, MissingSettingsFolderStillPrintsLogsAndStops) {
  Dev& dev = Identified(0, {.identity_changed = true});
  std::filesystem::remove_all(dir_.path() / "settings");
  SensorListSection(context);
  EXPECT_FALSE(dir_.Exists("settings/sensorList.txt"));
  EXPECT_EQ(ListEntries(), std::vector<std::string>{kOneSensor});
  EXPECT_EQ(Queued(dev).size(), 1u);
}

// A list that cannot be written is not lost with the change flag: the main cycle's Retry writes it
// once the folder takes it again.  Console lines, the log entry and stop commands happen once.
TEST_F(SensorListTest, AListThatCannotBeWrittenIsWrittenByTheNextRetry) {
  Dev& dev = Identified(0, {.identity_changed = true});
  int failures = 3;
  // The hook fails three times: the call from the section and the first two Retry calls each
  // return ENOSPC, and the third Retry writes the real file.
  context.status_files.sensor_list.SetWriter([&](const char* path, std::string_view text) {
    return failures-- > 0 ? ENOSPC : WriteStatusFile(path, text);
  });
  SensorListSection(context);
  EXPECT_FALSE(dir_.Exists("settings/sensorList.txt"));
  for (int cycle = 0; cycle < 3; ++cycle) context.status_files.sensor_list.Retry();
  EXPECT_EQ(ListFile(), kOneSensor);
  // Drops the hook, which refers to the local failures counter.
  context.status_files.sensor_list.SetWriter(nullptr);
  EXPECT_EQ(ListEntries(), std::vector<std::string>{kOneSensor});
  EXPECT_EQ(Queued(dev).size(), 1u);
  // Three failures produce a single error line. The path appears with "//" just as it is logged.
  EXPECT_EQ(capture_.Count("Cannot write status file settings//sensorList.txt (No space left on "
                           "device); it is tried again every cycle",
                           0),
            1);
  EXPECT_EQ(capture_.Count("Status file settings//sensorList.txt is written again", 0), 1);
}

}  // namespace
}  // namespace acqd
