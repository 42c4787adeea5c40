/*
 * Checks how ApplySensorSettings, and MainCycle around it, act on a JSON request in
 * settings/sensorSettings.txt whose member names are sensor UINs. Each test attaches sensors
 * through the FilesTest helpers, writes a request with Request, applies it, and then inspects four
 * things: the queued command blocks, the sensor's recording state, context.timing.minPeriod, and
 * what was printed or logged. The console lines for a start are the command text, the format
 * number and a "minPeriod=" line. Problems are the level-0 log entries. Looping tests reset the
 * DevTable slots they used, so every case begins with a freshly attached sensor.
 */
#include "daemon/sensor_settings.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "daemon/daemon.h"
#include "files/command_text.h"
#include "files_fixture.h"
#include "sensor_state_access.h"
#include "dev_access.h"

namespace acqd {
namespace {

using test::FilesTest;

// A start command block, 43 03 01 01 03: byte 4 (the data type) is 3.
constexpr const char* kCommand =
    "cmd00000"
    "4303010103";

// A command text whose block carries `data_type` in byte 4.
std::string CommandWithType(int data_type) {
  // 32 bytes is enough for the 16 fixed characters, two hex digits and the terminator. Masking
  // with 0xFF keeps the type to two digits: 5 gives "...05", 20 gives "...14" and 0x80 gives
  // "...80".
  char text[32];
  std::snprintf(text, sizeof text, "cmd0000043030101%02X", data_type & 0xFF);
  return text;
}

// Adds request-file access and output filters on top of FilesTest, which supplies dir_, capture_,
// context and the sensor helpers.
class SensorSettingsTest : public FilesTest {
 protected:
  // Tests that apply a request also check that the file is gone, which shows the request was
  // consumed.
  void Request(const std::string& json) { dir_.WriteFile("settings/sensorSettings.txt", json); }
  bool RequestExists() const { return dir_.Exists("settings/sensorSettings.txt"); }

  // Builds a "start": 1 entry. The default "int32" format is printed as format 2 in the console
  // checks below.
  static std::string StartEntry(const std::string& command, const std::string& file = "rec",
                                const std::string& format = "int32") {
    return "{\"start\": 1, \"fileName\": \"" + file + "\", \"command\": \"" + command +
           "\", \"structFormat\": \"" + format + "\"}";
  }

  // The console lines, without the echo of log entries.
  std::vector<std::string> ConsoleLines() const {
    // Splits on '\n' by hand so that a final line without a newline is still kept.
    std::vector<std::string> lines;
    const std::string console = capture_.Console();
    std::size_t start = 0;
    while (start < console.size()) {
      std::size_t end = console.find('\n', start);
      if (end == std::string::npos) end = console.size();
      lines.push_back(console.substr(start, end - start));
      start = end + 1;
    }
    std::vector<std::string> status;
    for (const auto& line : lines) {
      // Drops lines shaped like "12:00:00 text", with colons at 2 and 5 and a space at 8, which is
      // how log entries echo to the console. Empty lines are dropped as well.
      const bool log_echo = line.size() > 9 && line[2] == ':' && line[5] == ':' && line[8] == ' ';
      if (!line.empty() && !log_echo) status.push_back(line);
    }
    return status;
  }

  // Log entries of level 0, with one line each.
  std::vector<std::string> Problems() const {
    std::vector<std::string> texts;
    for (const auto& entry : capture_.Entries()) {
      if (entry.level == 0) texts.push_back(entry.text);
    }
    return texts;
  }

  // A sensor recording into data//old.dat with layout 3i32.
  Dev& Recording(int slot, std::uint32_t uin) {
    // Marks the format known, so a stop queues the same block that the stop tests expect for a
    // known format.
    Dev& dev = Identified(slot, {.uin = uin, .format_known = true});
    // The 5 and 10000 come back in later tests as the unchanged Format 5 and the old grid step of
    // 10000 us.
    dev.StartRecording("data//old.dat", 5, 10000);
    return dev;
  }
};

using Lines = std::vector<std::string>;

TEST_F(SensorSettingsTest, NoFileDoesNothing) {
  // An attached sensor with no request file must produce neither log entries nor console output.
  Identified(0, {});
  ApplySensorSettings(context);
  EXPECT_TRUE(capture_.Entries().empty());
  EXPECT_EQ(capture_.Console(), "");
}

TEST_F(SensorSettingsTest, StartOneStartsTheRecordingAndPrintsItsLines) {
  context.timing.TypePeriods[2] = 2500;  // data type 3
  Dev& dev = Identified(0, {.uin = 1001});
  // Seeds leftover values that a new start must clear: a current value, a previous file name, a
  // fill and a clock.
  SensorStateTestAccess::SetCurValues(DevTestAccess::Sensor(dev), 0, 42.0f);
  SensorStateTestAccess::SetRecFileName(DevTestAccess::Sensor(dev), "data//previous.dat");
  SensorStateTestAccess::SetRecFill(DevTestAccess::Sensor(dev), 24);
  SensorStateTestAccess::SetRecClock(DevTestAccess::Sensor(dev), 5000);
  Request("{\"1001\": " + StartEntry(kCommand, "run1/a", "2i32") + "}");
  ApplySensorSettings(context);

  EXPECT_FALSE(RequestExists());
  // kCommand's prefix "cmd00000" is not sent. Only the block 43 03 01 01 03 is queued: two header
  // bytes and the three payload bytes that byte 1 announces.
  EXPECT_EQ(Queued(dev), Lines{"43 03 01 01 03"});
  EXPECT_TRUE(dev.ReadSensor().Recording);
  // The file name becomes "data//" + "run1/a" + ".dat". "2i32" maps to Format 4 with two values
  // per sample.
  EXPECT_EQ(dev.ReadSensor().RecFileName, "data//run1/a.dat");
  EXPECT_EQ(dev.ReadSensor().Format, 4);
  EXPECT_EQ(dev.ReadSensor().ValuesPerSample, 2);
  EXPECT_EQ(dev.ReadSensor().RecFill, 0u);
  EXPECT_EQ(dev.ReadSensor().RecClock, 0u);
  EXPECT_EQ(dev.ReadSensor().CurValues[0], 0.0f);
  // The highest data type in this request is 3, so minPeriod is TypePeriods[2], which is 2500.
  EXPECT_EQ(context.timing.minPeriod, 2500u);
  EXPECT_EQ(ConsoleLines(), (Lines{kCommand, "4", "minPeriod=2500"}));
  EXPECT_TRUE(Problems().empty());
}

// A sensor may answer its start command at once, so the recording is set up before the command
// is queued: here the queue is held busy, and the recording must be ready while the start
// command still waits for it (it would wait for ever if the command were queued first).
TEST_F(SensorSettingsTest, RecordingIsReadyBeforeItsStartCommandIsQueued) {
  Dev& dev = Identified(0, {.uin = 1001});
  Request("{\"1001\": " + StartEntry("000000005303010101") + "}");
  // Holding the buffer lock stalls the queueing inside the worker thread. Any state that WaitUntil
  // sees must therefore have been set before the command was queued.
  std::unique_lock<Mutex> queue_busy(dev.BufferLock());
  std::thread apply([this] { ApplySensorSettings(context); });
  const bool ready = test::WaitUntil(
      [&] { return dev.ReadSensor().Recording && context.timing.minPeriod.load() == 10000; });
  // Releasing the lock lets the stalled queueing finish, so join returns and the block can be
  // checked.
  queue_busy.unlock();
  apply.join();
  EXPECT_TRUE(ready);
  EXPECT_EQ(Queued(dev), Lines{"53 03 01 01 01"});
}

TEST_F(SensorSettingsTest, UnknownOrMissingStructFormatGivesFormatZero) {
  Dev& unknown = Identified(0, {.uin = 1});
  Dev& missing = Identified(1, {.uin = 2});
  SensorStateTestAccess::SetValuesPerSample(DevTestAccess::Sensor(unknown), 3);
  SensorStateTestAccess::SetValuesPerSample(DevTestAccess::Sensor(missing), 2);
  // " int16" with its leading space does not match any format name. Both sensors still start, at
  // Format 0, and keep their earlier ValuesPerSample.
  Request("{\"1\": " + StartEntry(kCommand, "a", " int16") +
          ", \"2\": {\"start\": 1, \"fileName\": \"b\", \"command\": \"" + kCommand + "\"}}");
  ApplySensorSettings(context);
  EXPECT_EQ(unknown.ReadSensor().Format, 0);
  EXPECT_EQ(unknown.ReadSensor().ValuesPerSample, 3);
  EXPECT_EQ(missing.ReadSensor().Format, 0);
  EXPECT_EQ(missing.ReadSensor().ValuesPerSample, 2);
  EXPECT_TRUE(missing.ReadSensor().Recording);
  EXPECT_EQ(ConsoleLines(),
            (Lines{kCommand, "0", "minPeriod=10000", kCommand, "0", "minPeriod=10000"}));
}

TEST_F(SensorSettingsTest, EntriesApplyInSlotOrderAndFollowTheHighestDataType) {
  context.timing.TypePeriods[2] = 2500;  // data type 3
  context.timing.TypePeriods[4] = 7000;  // data type 5
  Dev& first = Identified(1, {.uin = 20});
  // Slot 1 holds UIN 20 (type 5) and slot 4 holds UIN 10 (type 3), while the JSON lists "10"
  // first.
  Dev& second = Identified(4, {.uin = 10});
  // The file names slot 4's sensor first; slot order decides.
  Request("{\"10\": " + StartEntry(CommandWithType(3), "b") +
          ", \"20\": " + StartEntry(CommandWithType(5), "a") + "}");
  ApplySensorSettings(context);
  // Entry 20 is applied first and raises the highest type to 5 (7000 us). Entry 10's type 3 does
  // not lower it, so both print 7000.
  EXPECT_EQ(ConsoleLines(), (Lines{CommandWithType(5), "2", "minPeriod=7000", CommandWithType(3),
                                   "2", "minPeriod=7000"}));
  EXPECT_EQ(first.ReadSensor().RecFileName, "data//a.dat");
  EXPECT_EQ(second.ReadSensor().RecFileName, "data//b.dat");
  EXPECT_EQ(context.timing.minPeriod, 7000u);

  // The highest data type starts at 1 again with every file.
  capture_.Clear();
  // A new request starts again from type 1, so type 3 alone gives 2500.
  Request("{\"10\": " + StartEntry(CommandWithType(3), "c") + "}");
  ApplySensorSettings(context);
  EXPECT_EQ(ConsoleLines(), (Lines{CommandWithType(3), "2", "minPeriod=2500"}));
}

TEST_F(SensorSettingsTest, AGridChangeIsLoggedForEachRecordingItReaches) {
  context.timing.TypePeriods[4] = 3333;  // data type 5
  // The sensor's clock is set to 50000 us, which is the "time" quoted in the log line.
  Dev& recording = Recording(0, 1001);   // data//old.dat on 10000 us
  SensorStateTestAccess::SetRecClock(DevTestAccess::Sensor(recording), 50000);
  Dev& idle = Identified(1, {.uin = 1002});
  // UIN 1003 is attached but not recording, so the step change does not log anything for it.
  Identified(2, {.uin = 1003});
  Request("{\"1002\": " + StartEntry(CommandWithType(5), "new") + "}");
  // Starting type 5 moves minPeriod from 10000 to 3333. That change reaches the one file being
  // recorded, data//old.dat, and is logged once.
  ApplySensorSettings(context);
  EXPECT_TRUE(idle.ReadSensor().Recording);
  EXPECT_EQ(Problems(), Lines{"Recording file data//old.dat: the grid step changes from 10000 us "
                              "to 3333 us at its time 50000 us (a start on another data type); "
                              "the file goes on at the new step"});

  // The same step again changes nothing.
  capture_.Clear();
  // minPeriod is already 3333, so no recording sees a step change.
  Request("{\"1002\": " + StartEntry(CommandWithType(5), "again") + "}");
  ApplySensorSettings(context);
  EXPECT_TRUE(Problems().empty());
}

TEST_F(SensorSettingsTest, MinPeriodFallsBackTo1000) {
  struct Case {
    int data_type;
    std::int32_t period_of_type_1;
    const char* line;
  };
  const Case cases[] = {
      {20, 10000, "minPeriod=1000"},  // outside 1 to 19
      {19, 10000, "minPeriod=10000"},
      {0x80, 4000, "minPeriod=4000"},  // -128 does not raise the highest type (1)
      {0, 0, "minPeriod=1000"},        // type 1 without a period
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data_type);
    // Filling every type with 10000 makes type 1's own period the only thing that decides the
    // fallback cases.
    context.timing.TypePeriods.fill(10000);
    context.timing.TypePeriods[0] = c.period_of_type_1;
    // A newly identified sensor each round; DevTable[0] is reset at the end of the round.
    Identified(0, {.uin = 1});
    capture_.Clear();
    Request("{\"1\": " + StartEntry(CommandWithType(c.data_type)) + "}");
    ApplySensorSettings(context);
    EXPECT_EQ(ConsoleLines().back(), c.line);
    context.DevTable[0].reset();
  }
}

TEST_F(SensorSettingsTest, StopEntriesSendTheStopCommandAndEndTheRecording) {
  struct Case {
    const char* entry;
    std::int32_t period_of_type_1;
    Lines console;
  };
  // Every value other than 1 or 2, including a missing "start", stops the recording. Only values
  // other than 0 and missing print a minPeriod line.
  const Case cases[] = {
      {"{\"start\": 0}", 4000, {}},
      {"{}", 4000, {}},  // no "start": counts as 0, prints nothing
      {"{\"start\": 3}", 4000, {"minPeriod=4000"}},
      {"{\"start\": -1}", 0, {"minPeriod=1000"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    context.timing.TypePeriods[0] = c.period_of_type_1;
    context.timing.minPeriod = 10000;
    Dev& dev = Recording(0, 7);
    Dev& known = Recording(1, 8);
    // One sensor with a known format and one without, to show that the queued stop block depends
    // on that flag.
    SensorStateTestAccess::SetFormatKnown(DevTestAccess::Sensor(known), true);
    SensorStateTestAccess::SetFormatKnown(DevTestAccess::Sensor(dev), false);
    capture_.Clear();
    Request(std::string("{\"7\": ") + c.entry + ", \"8\": " + c.entry + "}");
    ApplySensorSettings(context);
    // Without a known format the stop block is 43 01 00. The known-format sensor below receives 43
    // 03 01 01 03.
    EXPECT_EQ(Queued(dev), Lines{"43 01 00"});
    EXPECT_EQ(Queued(known), Lines{"43 03 01 01 03"});
    EXPECT_FALSE(dev.ReadSensor().Recording);
    EXPECT_FALSE(known.ReadSensor().Recording);
    Lines expected = c.console;
    // Both entries print the same lines, so the expected list is doubled.
    expected.insert(expected.end(), c.console.begin(), c.console.end());
    EXPECT_EQ(ConsoleLines(), expected);
    // "start" 3 with type 1 at 4000 gives 4000. "start" -1 with type 1 at 0 falls back to 1000. 0
    // and a missing "start" leave the preset 10000 alone.
    EXPECT_EQ(context.timing.minPeriod,
              c.console.empty() ? 10000u : (c.period_of_type_1 ? 4000u : 1000u));
    // Tears the fixture down in the middle of the loop, so that the next round's Recording calls
    // start from empty slots.
    TearDown();
  }
}

TEST_F(SensorSettingsTest, StartTwoPassesTheCommandAndLeavesTheRecordingAlone) {
  context.timing.minPeriod = 10000;
  Dev& dev = Recording(0, 1001);
  Request(
      "{\"1001\": {\"start\": 2, \"command\": \"cmd00000"
      "4201AA"
      "\", \"fileName\": \"x\","
      " \"structFormat\": \"int16\"}}");
  ApplySensorSettings(context);
  EXPECT_EQ(Queued(dev), Lines{"42 01 AA"});
  EXPECT_TRUE(dev.ReadSensor().Recording);
  EXPECT_EQ(dev.ReadSensor().RecFileName, "data//old.dat");
  // Format 5 still comes from the Recording helper, which shows that "int16" was not applied.
  EXPECT_EQ(dev.ReadSensor().Format, 5);
  EXPECT_EQ(context.timing.minPeriod, 10000u);
  EXPECT_EQ(ConsoleLines(), Lines{});
}

TEST_F(SensorSettingsTest, DecodedCommandIsSentUpToItsLength) {
  const std::string texts[] = {
      kCommand,
      std::string(kCommand) + "77",  // one more pair: not sent
      std::string(kCommand) + "7",   // one more character: ignored
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    Dev& dev = Identified(0, {.uin = 1});
    Request("{\"1\": {\"start\": 2, \"command\": \"" + text + "\"}}");
    ApplySensorSettings(context);
    EXPECT_EQ(Queued(dev), Lines{"43 03 01 01 03"});
    // Frees slot 0 so the next text is checked on a new sensor.
    context.DevTable[0].reset();
  }
}

TEST_F(SensorSettingsTest, MemberNamesAreTheUinAsSigned32BitDecimal) {
  Dev& top = Identified(0, {.uin = 4294967295u});
  // Attach leaves the sensor unidentified, with UIN 0, so member "0" reaches it.
  Dev& unidentified = Attach(1);  // UIN 0 until it answers
  Dev& other = Identified(2, {.uin = 2147483648u});
  // The byte after each block tells which entry queued it.
  Request(
      "{\"4294967295\": {\"start\": 2, \"command\": \"cmd00000010000\"},"
      " \"-1\": {\"start\": 2, \"command\": \"cmd00000010001\"},"
      " \"-1\": {\"start\": 2, \"command\": \"cmd00000010002\"},"  // repeated: the first counts
      " \"0\": {\"start\": 2, \"command\": \"cmd00000010003\"},"
      " \"-2147483648\": {\"start\": 2, \"command\": \"cmd00000010004\"}}");
  ApplySensorSettings(context);
  // UIN 4294967295 is matched by "-1", tag 01. The member "4294967295" (tag 00) and the repeated
  // "-1" (tag 02) reach no sensor.
  EXPECT_EQ(Queued(top), Lines{"01 00"});
  EXPECT_EQ(Queued(unidentified), Lines{"01 00"});
  EXPECT_EQ(Queued(other), Lines{"01 00"});
  EXPECT_EQ(test::Hex(*DevTestAccess::WriteBuffers(top)[0]), "01 00 01");
  EXPECT_EQ(test::Hex(*DevTestAccess::WriteBuffers(unidentified)[0]), "01 00 03");
  // UIN 2147483648 read as signed 32-bit is -2147483648, tag 04.
  EXPECT_EQ(test::Hex(*DevTestAccess::WriteBuffers(other)[0]), "01 00 04");
}

TEST_F(SensorSettingsTest, MalformedFileIsDeletedAndLoggedThroughMainCycle) {
  Dev& dev = Identified(0, {.uin = 1});
  // The JSON is missing its closing brace. The parse error reaches MainCycle, which logs "Catch
  // comfile" and still deletes the request.
  Request("{\"1\": {\"start\": 2, \"command\": \"cmd0000004201AA\"}");  // cut short
  MainCycle(context);
  EXPECT_FALSE(RequestExists());
  EXPECT_EQ(capture_.Count("Catch comfile", 0), 1);
  EXPECT_TRUE(Queued(dev).empty());

  capture_.Clear();
  // An empty request counts as malformed too, and is handled the same way.
  Request("");
  MainCycle(context);
  EXPECT_FALSE(RequestExists());
  EXPECT_EQ(capture_.Count("Catch comfile", 0), 1);
}

TEST_F(SensorSettingsTest, FailingEntryIsLoggedWithItsUinAndTheOthersApply) {
  Dev& earlier = Identified(0, {.uin = 1});
  Dev& faulty = Recording(1, 4294967295u);
  Dev& later = Identified(2, {.uin = 3});
  context.timing.minPeriod = 10000;
  Request(
      "{\"1\": {\"start\": 2, \"command\": \"cmd0000001000\"},"
      " \"-1\": " +
      StartEntry("4303010", "new") +
      ","
      " \"3\": " +
      StartEntry(CommandWithType(2), "later") + "}");
  MainCycle(context);
  EXPECT_FALSE(RequestExists());
  // The entry's failure is caught per entry and never reaches MainCycle's catch.
  EXPECT_EQ(capture_.Count("Catch comfile"), 0);
  // "cmd0000001000" decodes to the block 01 00. Its odd trailing digit is not a byte.
  EXPECT_EQ(Queued(earlier).size(), 1u);
  // The faulty entry left nothing behind: same file, same recording, nothing queued.
  EXPECT_EQ(faulty.ReadSensor().RecFileName, "data//old.dat");
  EXPECT_TRUE(faulty.ReadSensor().Recording);
  EXPECT_TRUE(Queued(faulty).empty());
  // The entry after it is applied all the same.
  EXPECT_TRUE(later.ReadSensor().Recording);
  EXPECT_EQ(later.ReadSensor().RecFileName, "data//later.dat");
  EXPECT_EQ(Queued(later).size(), 1u);
  EXPECT_EQ(Problems(), (Lines{"sensorSettings.txt: entry \"-1\" (uin 4294967295) failed: command "
                               "text shorter than 8 characters; the other entries are applied"}));
}

TEST_F(SensorSettingsTest, EntriesForNoAttachedSensorAreNamedOncePerRequest) {
  Dev& dev = Identified(0, {.uin = 1});
  // "7" appears twice and matches no sensor. "x\n" is not a number. Each gets one log line for
  // this request, with the newline shown escaped.
  Request("{\"7\": {\"start\": 0}, \"1\": {\"start\": 0}, \"x\\n\": 5, \"7\": {}}");
  ApplySensorSettings(context);
  EXPECT_EQ(Queued(dev).size(), 1u);
  EXPECT_EQ(Problems(), (Lines{"sensorSettings.txt: member \"7\" is given more than once; the "
                               "first one counts",
                               "sensorSettings.txt: no attached sensor has the uin of entries "
                               "\"7\", \"x\\n\"; they are ignored"}));

  capture_.Clear();
  // The unmatched names from the earlier request are not carried over, so this request logs
  // nothing.
  Request("{\"1\": {\"start\": 0}}");
  ApplySensorSettings(context);
  EXPECT_TRUE(Problems().empty());
}

TEST_F(SensorSettingsTest, ParseErrorNamesFileOffsetAndReasonBesideCatchComfile) {
  Identified(0, {.uin = 1});
  // Counting from 0, byte 17 is the comma after 2 and byte 18 is the '}' where a member name was
  // expected.
  Request("{\"1\": {\"start\": 2,}}");
  MainCycle(context);
  EXPECT_EQ(Problems(), (Lines{"settings//sensorSettings.txt: json parse error at byte 18: "
                               "Missing a name for object member.",
                               "Catch comfile"}));
}

TEST_F(SensorSettingsTest, FineGridStepIsLoggedWhenTheRecordingStarts) {
  struct Case {
    std::int32_t period;
    bool logged;
  } cases[] = {{1, true}, {9, true}, {10, false}, {10000, false}};
  for (const Case& c : cases) {
    capture_.Clear();
    // TypePeriods[1] is the period of data type 2, the type named by CommandWithType(2).
    context.timing.TypePeriods[1] = c.period;
    Identified(0, {.uin = 1});
    Request("{\"1\": " + StartEntry(CommandWithType(2)) + "}");
    ApplySensorSettings(context);
    EXPECT_EQ(context.timing.minPeriod.load(), static_cast<std::uint32_t>(c.period));
    const std::string expected =
        "sensorSettings.txt: entry \"1\" (uin 1) starts a recording on a "
        "grid step of " +
        std::to_string(c.period) + " us";
    EXPECT_EQ(capture_.CountPrefix(expected), c.logged ? 1 : 0) << c.period;
    context.DevTable[0].reset();
    // AttachedCount is cleared along with the slot, so the next round's Identified starts from
    // zero attached sensors.
    context.AttachedCount = 0;
  }
}

TEST_F(SensorSettingsTest, FullQueueDropsTheCommandButTheRecordingStarts) {
  Dev& dev = Identified(0, {.uin = 1});
  // FillQueue occupies all WR_BUFFERS entries with 09 00 blocks, leaving no room for the start
  // command.
  FillQueue(dev);
  Request("{\"1\": " + StartEntry(kCommand) + "}");
  ApplySensorSettings(context);
  EXPECT_EQ(capture_.Count("WR_BUFFERS is exceeded", 0), 1);
  EXPECT_EQ(Queued(dev), Lines(WR_BUFFERS, "09 00"));
  EXPECT_TRUE(dev.ReadSensor().Recording);
  // The dropped command still counts: the recording starts, the status lines are printed, and type
  // 3's default of 10000 sets minPeriod.
  EXPECT_EQ(ConsoleLines(), (Lines{kCommand, "2", "minPeriod=10000"}));
}

TEST_F(SensorSettingsTest, FileNamesLeadingOutOfTheDataFolderAreRefused) {
  struct Case {
    std::string json_name;  // as written in the JSON text
    std::string logged;     // as it shows in the log
  };
  const Case cases[] = {
      {"/etc/cron.d/x", "/etc/cron.d/x"},
      {"../outside", "../outside"},
      {"run1/../../outside", "run1/../../outside"},
      {"", ""},
      {"a\\u0000b", "a\\x00b"},
      {"../\\n12:00:00 forged", "../\\n12:00:00 forged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json_name);
    Dev& dev = Recording(0, 1);
    context.timing.minPeriod = 10000;
    capture_.Clear();
    // The command names type 20, but a refused name stops the entry before anything is queued or
    // minPeriod changes.
    Request("{\"1\": " + StartEntry(CommandWithType(20), c.json_name) + "}");
    ApplySensorSettings(context);
    EXPECT_TRUE(Queued(dev).empty());
    EXPECT_EQ(dev.ReadSensor().RecFileName, "data//old.dat");
    EXPECT_TRUE(dev.ReadSensor().Recording);
    EXPECT_EQ(context.timing.minPeriod, 10000u);
    EXPECT_EQ(ConsoleLines(), Lines{});
    const Lines problems = Problems();
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].find("\"" + c.logged + "\""), std::string::npos) << problems[0];
    EXPECT_EQ(problems[0].find('\n'), std::string::npos);
    context.DevTable[0].reset();
  }

  // A name inside a sub-folder works as before.
  Dev& dev = Identified(0, {.uin = 1});
  Request("{\"1\": " + StartEntry(kCommand, "run1/a") + "}");
  ApplySensorSettings(context);
  EXPECT_EQ(dev.ReadSensor().RecFileName, "data//run1/a.dat");
  EXPECT_TRUE(dev.ReadSensor().Recording);
}

TEST_F(SensorSettingsTest, FileNamesThroughSymbolicLinksBelowTheDataFolderAreRefused) {
  namespace fs = std::filesystem;
  fs::create_directory(dir_.path() / "elsewhere");
  dir_.WriteFile("elsewhere/victim", "keep");
  // data/sym.dat links to a file, and data/dl links to a folder outside data.
  fs::create_symlink(dir_.path() / "elsewhere/victim", dir_.path() / "data/sym.dat");
  fs::create_directory_symlink(dir_.path() / "elsewhere", dir_.path() / "data/dl");
  // "sym" becomes data//sym.dat, which is itself the link. "dl/y" passes through the linked
  // folder.
  for (const char* name : {"sym", "dl/y"}) {
    SCOPED_TRACE(name);
    Dev& dev = Recording(0, 1);
    capture_.Clear();
    Request("{\"1\": " + StartEntry(kCommand, name) + "}");
    ApplySensorSettings(context);
    EXPECT_TRUE(Queued(dev).empty());
    EXPECT_EQ(dev.ReadSensor().RecFileName, "data//old.dat");
    EXPECT_EQ(Problems(),
              (Lines{"sensorSettings.txt: entry \"1\" (uin 1) refused \"fileName\" \"" +
                     std::string(name) + "\": a part of its path is a symbolic link; skipped"}));
    context.DevTable[0].reset();
  }
}

TEST_F(SensorSettingsTest, OversizedRequestIsDeletedUnread) {
  Dev& dev = Identified(0, {.uin = 1});
  std::string json = "{\"1\": {\"start\": 2, \"command\": \"cmd0000001000\"}, \"pad\": \"";
  // The padding alone is kMaxRequestBytes long, so the file is over the limit, and not even the
  // valid "1" entry is applied.
  json.append(kMaxRequestBytes, 'x');
  json += "\"}";
  Request(json);
  ApplySensorSettings(context);
  EXPECT_FALSE(RequestExists());
  EXPECT_TRUE(Queued(dev).empty());
  const Lines problems = Problems();
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_NE(problems[0].find("deleted unread"), std::string::npos);
}

TEST_F(SensorSettingsTest, MistypedInputIsSkippedOrTakenAsAbsentAndLogged) {
  struct Case {
    const char* request;
    Lines queued;        // on the sensor with UIN 1 (recording before the request)
    bool recording;      // afterwards
    const char* logged;  // part of the one level 0 entry
  };
  // A "start" that is not a 32-bit integer, such as the string "1" or 4294967296, counts as
  // missing. It therefore stops the recording and queues the known-format stop block. A fractional
  // number, a wrong root, a non-object entry, or a missing or mistyped fileName or command makes
  // the entry be skipped instead.
  const Case cases[] = {
      {"[{\"start\": 0}]", {}, true, "not a JSON object; nothing applied"},
      {"5", {}, true, "not a JSON object; nothing applied"},
      {"{\"1\": [1, 2]}", {}, true, "entry \"1\" (uin 1) is not a JSON object; skipped"},
      {"{\"1\": \"start\"}", {}, true, "entry \"1\" (uin 1) is not a JSON object; skipped"},
      {"{\"1\": {\"start\": \"1\"}}",
       {"43 03 01 01 03"},
       false,
       "\"start\" is not a 32-bit integer"},
      // A number with a fraction is named, and neither starts nor stops.
      {"{\"1\": {\"start\": 1.0}}",
       {},
       true,
       "entry \"1\" (uin 1) member \"start\" is 1.0, a number with a fraction where a whole "
       "number is meant; skipped"},
      {"{\"1\": {\"start\": 0.5e1}}", {}, true, "\"start\" is 5.0, a number with a fraction"},
      {"{\"1\": {\"start\": 4294967296}}",
       {"43 03 01 01 03"},
       false,
       "\"start\" is not a 32-bit integer"},
      {"{\"1\": {\"start\": 1, \"fileName\": 5, \"command\": \"cmd000004201AA\"}}",
       {},
       true,
       "\"fileName\" is not a string"},
      {"{\"1\": {\"start\": 1, \"command\": \"cmd000004201AA\"}}",
       {},
       true,
       "\"start\" 1 without a \"fileName\" string; skipped"},
      {"{\"1\": {\"start\": 1, \"fileName\": \"a\"}}",
       {},
       true,
       "\"start\" 1 without a \"command\" string; skipped"},
      {"{\"1\": {\"start\": 1, \"fileName\": \"a\", \"command\": null}}",
       {},
       true,
       "\"command\" is not a string"},
      {"{\"1\": {\"start\": 2}}", {}, true, "\"start\" 2 without a \"command\" string; skipped"},
      {"{\"1\": {\"start\": 2, \"command\": {}}}", {}, true, "\"command\" is not a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    Dev& dev = Recording(0, 1);
    capture_.Clear();
    Request(c.request);
    ApplySensorSettings(context);
    EXPECT_FALSE(RequestExists());
    // Every case begins from the Recording helper, so a queued block here can only be a stop.
    EXPECT_EQ(Queued(dev), c.queued);
    EXPECT_EQ(dev.ReadSensor().Recording, c.recording);
    EXPECT_EQ(dev.ReadSensor().RecFileName, "data//old.dat");
    const Lines problems = Problems();
    ASSERT_GE(problems.size(), 1u);
    EXPECT_NE(problems[0].find(c.logged), std::string::npos) << problems[0];
    context.DevTable[0].reset();
  }
}

TEST_F(SensorSettingsTest, MistypedStructFormatCountsAsEmpty) {
  Dev& dev = Identified(0, {.uin = 1});
  Request("{\"1\": {\"start\": 1, \"fileName\": \"a\", \"command\": \"" + std::string(kCommand) +
          "\", \"structFormat\": 2}}");
  ApplySensorSettings(context);
  EXPECT_TRUE(dev.ReadSensor().Recording);
  EXPECT_EQ(dev.ReadSensor().Format, 0);
  EXPECT_EQ(ConsoleLines(), (Lines{kCommand, "0", "minPeriod=10000"}));
  ASSERT_EQ(Problems().size(), 1u);
  EXPECT_NE(Problems()[0].find("\"structFormat\" is not a string"), std::string::npos);
}

TEST_F(SensorSettingsTest, IncompleteCommandBlocksAreNotSent) {
  context.timing.TypePeriods[4] = 7000;  // data type 5
  Dev& passed = Identified(0, {.uin = 1});
  Dev& typed = Identified(1, {.uin = 2});
  Dev& short_block = Identified(2, {.uin = 3});
  // Slot 0: "start" 2 with L = 5 but two payload bytes.  Slot 1: a "start" 1 whose incomplete
  // block still names data type 5 in byte 4.  Slot 2: a complete 2-byte block, no data type.
  Request(
      "{\"1\": {\"start\": 2, \"command\": \"cmd000004305AABB\"},"
      " \"2\": " +
      StartEntry("cmd00000430901010512") +
      ","
      " \"3\": " +
      StartEntry("cmd000004300", "rec3") + "}");
  ApplySensorSettings(context);
  EXPECT_TRUE(Queued(passed).empty());
  EXPECT_TRUE(Queued(typed).empty());
  EXPECT_EQ(Queued(short_block), Lines{"43 00"});
  EXPECT_TRUE(typed.ReadSensor().Recording);
  EXPECT_TRUE(short_block.ReadSensor().Recording);
  EXPECT_EQ(ConsoleLines(), (Lines{"cmd00000430901010512", "2", "minPeriod=7000", "cmd000004300",
                                   "2", "minPeriod=7000"}));
  const Lines problems = Problems();
  ASSERT_EQ(problems.size(), 2u);
  EXPECT_NE(problems[0].find("entry \"1\" (uin 1) command of 4 bytes is shorter"),
            std::string::npos);
  EXPECT_NE(problems[1].find("entry \"2\" (uin 2) command of 6 bytes is shorter"),
            std::string::npos);
}

// Sets or clears the immutable attribute, which keeps even root from deleting the file.
bool SetImmutable(const std::filesystem::path& path, bool on) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  int flags = 0;
  // Reads the current flags first, so that only the immutable bit changes and the others are
  // written back as they were.
  bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  close(fd);
  return done;
}

TEST_F(SensorSettingsTest, UndeletableRequestActsOnceUntilItChanges) {
  Dev& dev = Identified(0, {.uin = 1});
  const auto path = dir_.path() / "settings/sensorSettings.txt";
  Request("{\"1\": {\"start\": 2, \"command\": \"cmd0000001000\"}}");
  if (!SetImmutable(path, true)) GTEST_SKIP() << "no immutable attribute on this file system";
  // The file cannot be deleted, yet repeated applies act on it once and log "cannot be deleted"
  // once.
  ApplySensorSettings(context);
  ApplySensorSettings(context);
  ApplySensorSettings(context);
  EXPECT_TRUE(RequestExists());
  EXPECT_EQ(Queued(dev), Lines{"01 00"});
  ASSERT_EQ(Problems().size(), 1u);
  EXPECT_NE(Problems()[0].find("cannot be deleted"), std::string::npos);

  // A new request in the same place is a new request.
  ASSERT_TRUE(SetImmutable(path, false));
  // New content in the same file counts as a new request. It is queued once, behind the earlier 01
  // 00.
  Request("{\"1\": {\"start\": 2, \"command\": \"cmd00000420100\"}}");
  ASSERT_TRUE(SetImmutable(path, true));
  ApplySensorSettings(context);
  ApplySensorSettings(context);
  EXPECT_EQ(Queued(dev), (Lines{"01 00", "42 01 00"}));
  ASSERT_TRUE(SetImmutable(path, false));
  // Once the attribute is cleared, the next apply deletes the file.
  ApplySensorSettings(context);  // deletable again: consumed as usual
  EXPECT_FALSE(RequestExists());
}

// A file is written by one sensor at a time: a start into a file that another sensor records is
// refused and logged, whether both sensors report one UIN or two entries name one file.
TEST_F(SensorSettingsTest, ASecondStartIntoAFileInUseIsRefused) {
  struct Case {
    const char* name;
    std::uint32_t second_uin;
    std::string request;
    const char* second_file;  // what the second sensor records afterwards; "" none
  };
  const std::string one = "\"1\": " + StartEntry(kCommand, "a", "int32");
  const Case cases[] = {
      {"two sensors with one UIN", 1, "", ""},
      {"two entries naming one file", 2,
       "\"2\": {\"start\": 1, \"fileName\": \"./a\", \"command\": \"" + std::string(kCommand) +
           "\"}",
       ""},
      {"two entries naming two files", 2,
       "\"2\": {\"start\": 1, \"fileName\": \"b\", \"command\": \"" + std::string(kCommand) + "\"}",
       "data//b.dat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dev& first = Identified(0, {.uin = 1});
    first.SetSerialNumber("FIRST");
    Dev& second = Identified(1, {.uin = c.second_uin});
    second.SetSerialNumber("SECOND");
    capture_.Clear();
    Request("{" + one + (c.request.empty() ? "" : ", " + c.request) + "}");
    ApplySensorSettings(context);
    EXPECT_TRUE(first.ReadSensor().Recording);
    EXPECT_EQ(first.ReadSensor().RecFileName, "data//a.dat");
    EXPECT_EQ(Queued(first).size(), 1u);
    // An empty second_file marks the cases where the second sensor must be refused.
    const bool refused = *c.second_file == '\0';
    EXPECT_EQ(second.ReadSensor().Recording, !refused);
    EXPECT_EQ(Queued(second).size(), refused ? 0u : 1u) << "no start command for a refused entry";
    const int refusals =
        capture_.CountPrefix("sensorSettings.txt: entry \"" + std::to_string(c.second_uin) + "\"");
    EXPECT_EQ(refusals, refused ? 1 : 0);
    if (refused) {
      bool named = false;
      // The refusal names the converter serial of the sensor that already holds the file, here
      // "FIRST".
      for (const std::string& text : capture_.Messages()) {
        named |= text.find(
                     ".dat is being recorded by the sensor on converter FIRST; a file is "
                     "written by one sensor at a time; skipped") != std::string::npos;
      }
      EXPECT_TRUE(named);
    }
    // The status file reports what became of the entry: a refusal is no silent "start".
    const RequestOutcome& outcome = context.requests.last_outcomes[c.second_uin];
    EXPECT_EQ(outcome.outcome, refused ? "refused" : "started");
    context.DevTable[0].reset();
    context.DevTable[1].reset();
    context.AttachedCount = 0;
  }
}

}  // namespace
}  // namespace acqd
