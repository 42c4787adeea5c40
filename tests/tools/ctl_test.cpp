// acqd-ctl's logic: requests as the daemon reads them, the command line, the status, and the
// hand-over of a request file (with this test playing the daemon).
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include "base/instance_lock.h"
#include "base/json.h"
#include "ctl/args.h"
#include "ctl/request.h"
#include "ctl/status.h"
#include "ctl/work_dir.h"
#include "files/command_text.h"
#include "test_support.h"

namespace acqd::ctl {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ScopedWorkDir;
using test::WaitUntil;

// UINs are plain unsigned 32-bit decimals with no sign, letters or empty text; "00000000001" is
// refused although its value is 1. The request member name is the same 32 bits read as signed:
// 2147483648 becomes "-2147483648" and 4294967295 becomes "-1".
TEST(CtlRequest, UinsAreUnsignedAndNameTheirEntrySigned) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> uin;
    const char* member;
  };
  const Case cases[] = {
      {"0", 0u, "0"},
      {"1001", 1001u, "1001"},
      {"2147483647", 2147483647u, "2147483647"},
      {"2147483648", 2147483648u, "-2147483648"},
      {"4294967295", 4294967295u, "-1"},
      {"4294967296", std::nullopt, ""},
      {"-1", std::nullopt, ""},
      {"+5", std::nullopt, ""},
      {"12a", std::nullopt, ""},
      {"", std::nullopt, ""},
      {"00000000001", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseUin(c.text), c.uin);
    // Only accepted UINs have a member name to check.
    if (c.uin) {
      EXPECT_EQ(RequestMemberName(*c.uin), c.member);
    }
  }
}

// Whitespace between whole digit pairs is ignored and hex digits may be either case. A block needs
// at least two bytes, and its second byte must equal the count of bytes after it.
TEST(CtlRequest, HexBlocksAreCheckedAndDecodeInTheDaemonAsGiven) {
  const std::vector<std::uint8_t> start = {0x53, 0x03, 0x01, 0x01, 0x02};
  for (const char* text : {"5303010102", "53 03 01 01 02", "  53 0301\t0102 ", "53 03 01 01 02"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ParseCommandHex(text), start);
  }
  // The shortest valid block: a code and a length of zero.
  EXPECT_EQ(ParseCommandHex("43 00"), (std::vector<std::uint8_t>{0x43, 0x00}));
  EXPECT_EQ(ParseCommandHex("ff01aB"), (std::vector<std::uint8_t>{0xFF, 0x01, 0xAB}));

  struct Bad {
    const char* text;
    const char* says;
  };
  // "5 303 0101" fails as odd because the space splits a pair; "53 03 01 01" claims 3 payload
  // bytes after the length but has only 2.
  const Bad bad[] = {
      {"", "at least"},
      {"53", "at least"},
      {"5 303 0101", "odd"},
      {"530", "odd"},
      {"53 03 01 01 zz", "hex"},
      {"0x53 00", "hex"},
      {"53,03", "hex"},
      {"53 03 01 01", "says 3 payload bytes, but 2"},
      {"53 01 01 02", "says 1 payload bytes, but 2"},
  };
  // Each text must throw RequestError whose message contains the phrase; any other exception type
  // escapes and fails the test.
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.text);
    try {
      ParseCommandHex(b.text);
      ADD_FAILURE() << "accepted";
    } catch (const RequestError& error) {
      EXPECT_NE(std::string(error.what()).find(b.says), std::string::npos) << error.what();
    }
  }

  // The command text carries the block through the daemon's decoding unchanged.
  const std::vector<std::uint8_t> every = {0xA5, 0x04, 0x00, 0x7F, 0x80, 0xFF};
  // The command text is eight '0' digits followed by the block in upper-case hex.
  EXPECT_EQ(CommandText(every), "00000000A504007F80FF");
  EXPECT_EQ(DecodeCommandText(CommandText(every)), CommandBlock(every.begin(), every.end()));
}

TEST(CtlRequest, RequestHoldsOneEntryPerSensorAsTheDaemonReadsIt) {
  // Fields in order: kind, UIN, block, file name, layout, request id.
  Entry start{
      Entry::Kind::kStart, 4294967295u, {0x53, 0x03, 0x01, 0x01, 0x01}, "run1/a", "3i32", ""};
  Entry stop{Entry::Kind::kStop, 1001, {}, "", "", "ctl-7"};
  Entry send{Entry::Kind::kSend, 1002, {0x43, 0x00}, "", "", ""};
  const std::string json = RequestJson({start, stop, send});
  // Kinds map to start 1, 0 and 2; UIN 4294967295 is keyed "-1". Members follow the order given,
  // and empty fields are left out, so the stop entry has no command and the start entry has no
  // requestId.
  EXPECT_EQ(json, R"({"-1":{"start":1,"fileName":"run1/a","command":"000000005303010101",)"
                  R"("structFormat":"3i32"},"1001":{"start":0,"requestId":"ctl-7"},)"
                  R"("1002":{"start":2,"command":"000000004300"}})");
  // Parsing the text back shows it is valid JSON as the daemon reads it.
  const rapidjson::Document document = ParseJson(json);
  EXPECT_EQ(GetInt(*FindMember(document, "-1"), "start"), 1);
}

// Layout names match exactly: case, padding and suffixes are refused.
TEST(CtlRequest, LayoutAndRecordingNames) {
  for (const char* name : {"int16", "int32", "str32", "2i32", "3i32"})
    EXPECT_TRUE(IsLayoutName(name));
  for (const char* name : {"", "Int32", "int32x", " int16", "float"})
    EXPECT_FALSE(IsLayoutName(name));

  // A trailing ".dat" is dropped and subfolders are kept; empty names, parent references and
  // absolute paths throw.
  EXPECT_EQ(RecordingFileName("uin1001"), "uin1001");
  EXPECT_EQ(RecordingFileName("uin1001.dat"), "uin1001");
  EXPECT_EQ(RecordingFileName("run1/a"), "run1/a");
  for (const char* bad : {"", "../x", "a/../../x", "/tmp/x"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(RecordingFileName(bad), RequestError);
  }
}

TEST(CtlArguments, CommandLinesThatWork) {
  // Global options come before the command. The timeout is decimal seconds, 0.5 giving 500ms, and
  // "a.dat" is stored as "a".
  const Arguments start =
      ParseArguments({"--dir", "w", "--timeout", "0.5", "start", "4294967295", "a.dat", "--format",
                      "int32", "--command", "53 03 01 01 01"});
  EXPECT_EQ(start.command, Arguments::Command::kStart);
  EXPECT_EQ(start.dir, "w");
  EXPECT_EQ(start.timeout, 500ms);
  EXPECT_EQ(start.uins, std::vector<std::uint32_t>{4294967295u});
  EXPECT_EQ(start.file_name, "a");
  EXPECT_EQ(start.layout, "int32");
  EXPECT_EQ(start.command_block, (std::vector<std::uint8_t>{0x53, 0x03, 0x01, 0x01, 0x01}));

  const Arguments stop = ParseArguments({"stop", "1001", "1002"});
  EXPECT_EQ(stop.uins, (std::vector<std::uint32_t>{1001, 1002}));
  // Defaults without --dir or --timeout: "." and 3000ms.
  EXPECT_EQ(stop.dir, ".");
  EXPECT_EQ(stop.timeout, 3000ms);
  EXPECT_TRUE(ParseArguments({"stop", "--all"}).all);
  EXPECT_TRUE(ParseArguments({"status", "--json"}).json);
  // A send block may be one unspaced argument.
  EXPECT_EQ(ParseArguments({"send", "7", "4300"}).command_block,
            (std::vector<std::uint8_t>{0x43, 0}));
  EXPECT_EQ(ParseArguments({"watch"}).command, Arguments::Command::kWatch);
  // --help after a command turns the whole line into a help request.
  EXPECT_EQ(ParseArguments({"status", "--help"}).command, Arguments::Command::kHelp);
}

TEST(CtlArguments, MistakesAreUsageErrorsThatNameThem) {
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  // "43 01" declares one payload byte but has none. A block split over two arguments gets a hint
  // to quote it. Options given to the wrong command name the command they belong to.
  const Case cases[] = {
      {{}, "no command"},
      {{"frobnicate"}, "unknown command"},
      {{"status", "--verbose"}, "unknown option"},
      {{"status", "extra"}, "usage"},
      {{"--dir"}, "needs a value"},
      {{"--timeout", "-1", "status"}, "--timeout"},
      {{"--timeout", "soon", "status"}, "--timeout"},
      {{"start", "1001", "a", "--command", "4300"}, "--format"},
      {{"start", "1001", "a", "--format", "int32"}, "--command"},
      {{"start", "1001", "a", "--format", "float", "--command", "4300"}, "bad format"},
      {{"start", "1001", "../a", "--format", "int32", "--command", "4300"}, "data folder"},
      {{"start", "-1", "a", "--format", "int32", "--command", "4300"}, "bad UIN"},
      {{"send", "1001", "43 01"}, "length byte"},
      {{"send", "1001", "43", "00"}, "quote"},
      {{"stop"}, "stop --all"},
      {{"stop", "1001", "--all"}, "stop --all"},
      {{"stop", "x1"}, "bad UIN"},
      {{"status", "--all"}, "--all goes with stop"},
      {{"stop", "1", "--json"}, "--json goes with status"},
      {{"send", "1", "4300", "--format", "int32"}, "go with start"},
  };
  for (const Case& c : cases) {
    std::string line;
    // The arguments are joined only for the trace text.
    for (const auto& arg : c.args) line += arg + " ";
    SCOPED_TRACE(line);
    try {
      ParseArguments(c.args);
      ADD_FAILURE() << "accepted";
    } catch (const UsageError& error) {
      EXPECT_NE(std::string(error.what()).find(c.says), std::string::npos) << error.what();
    }
  }
}

// Pretty-printed as the daemon writes sensorList.txt, with sensorId 2 listed before 1, so the
// output must follow list order rather than id order.
constexpr const char* kList =
    "[\n    {\n        \"sensorId\": 2,\n        \"uin\": 4294967295,\n        \"type\": 2,\n"
    "        \"subType\": 1,\n        \"version\": \"1.0.0\"\n    },\n    {\n"
    "        \"sensorId\": 1,\n        \"uin\": 1001,\n        \"type\": 1,\n"
    "        \"subType\": 3,\n        \"version\": \"1.0.0\"\n    }\n]";
// Only 1001 has a value here; the first sensor's value is set by hand below.
constexpr const char* kCurData =
    "[\n    {\n        \"sensorId\": 1,\n        \"uin\": 1001,\n        \"data\": -9951.5\n    "
    "}\n]";

TEST(CtlStatus, ListedSensorsInListOrderWithTheirValues) {
  Status status;
  status.dir = "w";
  status.acqd = 42;
  status.sensors = ParseSensorList(kList);
  AddValues(status.sensors, ParseCurData(kCurData));
  // Values print with at least one decimal: 25 shows as "25.0".
  status.sensors[0].value = 25;
  // An acqd without its own status file: the recording columns are unknown.
  EXPECT_EQ(StatusText(status),
            "acqd: running in w (pid 42)\n"
            "UIN         ID  TYPE  VALUE    RECORDING  SINCE  RECORDS  REQUEST\n"
            "4294967295  2   2/1   25.0     ?\n"
            "1001        1   1/3   -9951.5  ?\n"
            "(no settings/acqdStatus.json: recording state unknown, '?')\n");
  EXPECT_EQ(StatusJson(status),
            R"({"dir":"w","running":true,"pid":42,"sensors":[)"
            R"({"uin":4294967295,"sensorId":2,"type":2,"subType":1,"data":25.0},)"
            R"({"uin":1001,"sensorId":1,"type":1,"subType":3,"data":-9951.5}]})"
            "\n");

  // Without a running acqd, the text has no pid and the JSON has "running": false and no pid
  // member.
  status.acqd.reset();
  status.sensors.clear();
  EXPECT_EQ(StatusText(status), "acqd: not running in w\nsensors: none listed\n");
  EXPECT_EQ(StatusJson(status), "{\"dir\":\"w\",\"running\":false,\"sensors\":[]}\n");
}

// acqd's own status: a value only once measured, what records, and what went wrong.
TEST(CtlStatus, DaemonStatusShowsRecordingsErrorsAndOnlyMeasuredValues) {
#ifdef _WIN32
  // Times print in local time, so TZ is forced to UTC to make "10:00:00" match the UTC timestamps
  // parsed below.
  _putenv_s("TZ", "UTC");
  _tzset();
#else
  setenv("TZ", "UTC", 1);
  tzset();
#endif
  DaemonStatus daemon;
  daemon.pid = 42;
  // The idle sensor has no value, so its VALUE column shows "-" and its JSON has no data member.
  SensorStatus idle;  // listed, CurData.txt says 0.0, but it never sent a sample
  idle.uin = 4294967295u;
  idle.layout_known = true;
  SensorStatus busy;
  busy.uin = 1001;
  busy.layout_known = false;
  busy.value = -9951.5;
  busy.recording = true;
  busy.file = "data/run1/a.dat";
  busy.recording_since = ParseUtcText("2026-03-05T10:00:00Z");
  busy.counters.records_written = 1234;
  busy.counters.records_dropped = 5;
  busy.counters.write_failing = true;
  busy.counters.last_write_error =
      "Cannot write recording file data//run1/a.dat (No space left on device)";
  busy.counters.last_write_error_since = ParseUtcText("2026-03-05T10:01:02Z");
  busy.last_request = RequestOutcome{"id-1", "start", "started", "", busy.recording_since};
  daemon.sensors = {idle, busy};
  // The daemon's file reads back as written.
  const DaemonStatus read = ParseDaemonStatus(DaemonStatusJson(daemon));
  ASSERT_EQ(read.sensors.size(), 2u);

  Status status;
  status.dir = "w";
  status.acqd = 42;
  status.sensors = ParseSensorList(kList);
  // These CurData values (0.0 and 7.0) do not appear in the output: after AddDaemonStatus the rows
  // show the daemon's values, "-" and -9951.5.
  AddValues(status.sensors, {{4294967295u, 0.0}, {1001, 7.0}});
  AddDaemonStatus(status, read);
  // layout_known false, write_failing and a nonzero dropped count each add their own line under
  // the table.
  EXPECT_EQ(StatusText(status),
            "acqd: running in w (pid 42)\n"
            "UIN         ID  TYPE  VALUE    RECORDING        SINCE     RECORDS  REQUEST\n"
            "4294967295  2   2/1   -        no                                  -\n"
            "1001        1   1/3   -9951.5  data/run1/a.dat  10:00:00  1234     start: started\n"
            "uin 1001: not in CurData.txt: settings/Types.txt had no layout for type 1/3 when the "
            "sensor identified itself (looked up again at its next identification)\n"
            "uin 1001: writes fail since 10:01:02: Cannot write recording file data//run1/a.dat "
            "(No space left on device)\n"
            "uin 1001: 5 records dropped\n");
  const rapidjson::Document json = ParseJson(StatusJson(status));
  const rapidjson::Value& sensors = *FindMember(json, "sensors");
  // The JSON leaves data out entirely rather than writing 0.
  EXPECT_EQ(FindMember(sensors[0], "data"), nullptr) << "no value before one was measured";
  EXPECT_EQ(FindMember(sensors[1], "data")->GetDouble(), -9951.5);
  EXPECT_EQ(GetString(sensors[1], "file"), "data/run1/a.dat");
  EXPECT_EQ(FindMember(sensors[1], "recordsWritten")->GetUint64(), 1234u);
  EXPECT_EQ(GetString(sensors[1], "lastWriteErrorSince"), "2026-03-05T10:01:02Z");
  EXPECT_EQ(GetString(*FindMember(sensors[1], "lastRequest"), "outcome"), "started");
}

// OutcomeOf needs both the UIN and the request id to match; the right id under another UIN finds
// nothing.
TEST(CtlStatus, OutcomeOfARequestIsFoundByItsIdAndSensor) {
  DaemonStatus daemon;
  SensorStatus sensor;
  sensor.uin = 1001;
  sensor.last_request = RequestOutcome{"mine", "start", "refused", "a link", 0};
  daemon.sensors = {sensor};
  struct Case {
    std::uint32_t uin;
    const char* id;
    bool found;
  } cases[] = {{1001, "mine", true}, {1001, "another", false}, {1002, "mine", false}};
  for (const Case& c : cases) {
    const auto outcome = OutcomeOf(daemon, c.uin, c.id);
    EXPECT_EQ(outcome.has_value(), c.found) << c.uin << " " << c.id;
    if (outcome) {
      EXPECT_EQ(outcome->reason, "a link");
    }
  }
}

TEST(CtlStatus, HalfWrittenFilesThrowAndOddEntriesAreLeftOut) {
  const std::string list = kList;
  EXPECT_THROW(ParseSensorList(list.substr(0, list.size() / 2)), JsonParseError);
  EXPECT_THROW(ParseCurData("[\n    {"), JsonParseError);
  // Empty text and a non-array give an empty list, not an error; only cut-off JSON throws.
  EXPECT_TRUE(ParseSensorList("").empty());
  EXPECT_TRUE(ParseSensorList("{}").empty());
  // A negative UIN, missing fields and a non-object entry are each skipped, so only UIN 8
  // survives.
  const auto sensors = ParseSensorList(
      R"([{"sensorId": 1, "uin": -5, "type": 1, "subType": 1}, {"uin": 7}, 3,
          {"sensorId": 1, "uin": 8, "type": 1, "subType": 1}])");
  ASSERT_EQ(sensors.size(), 1u);
  EXPECT_EQ(sensors[0].uin, 8u);
  // A non-numeric data value drops the entry.
  EXPECT_TRUE(ParseCurData(R"([{"uin": 8, "data": "x"}])").empty());
}

// acqd-ctl reads back exactly what the daemon wrote: the values go through the daemon's writer
// (shortest round-trip text) and must come back bit for bit, also where neighbours differ in the
// last place.
TEST(CtlStatus, CurDataValuesAreReadExactly) {
  std::vector<double> values;
  // Each float is widened and joined by its double neighbours toward zero and toward infinity, so
  // a reader that rounds through float or loses the last digit fails. The extra doubles need 17
  // significant digits or sit at the smallest normal double.
  for (const float value : {25.0f, 0.1f, -9951.5f, 3.4028235e38f, 1.17549435e-38f, 1e-45f}) {
    const double widened = value;  // the daemon widens its float values
    values.push_back(widened);
    values.push_back(std::nextafter(widened, 0.0));
    values.push_back(std::nextafter(widened, INFINITY));
  }
  for (const double value : {0.30000000000000004, 123456.78901234567, 2.2250738585072014e-308}) {
    values.push_back(value);
  }
  rapidjson::StringBuffer buffer;
  rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
  writer.StartArray();
  for (std::size_t i = 0; i < values.size(); ++i) {
    writer.StartObject();
    writer.Key("sensorId");
    writer.Uint(1);
    writer.Key("uin");
    // Each value gets its own UIN, i + 1, which is the key the result is read back by.
    writer.Uint(static_cast<unsigned>(i + 1));
    writer.Key("data");
    writer.Double(values[i]);
    writer.EndObject();
  }
  writer.EndArray();
  const auto read = ParseCurData(std::string_view(buffer.GetString(), buffer.GetSize()));
  ASSERT_EQ(read.size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    SCOPED_TRACE(values[i]);
    // Bit patterns are compared, so values that compare equal but differ in their bits cannot
    // pass.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(read.at(static_cast<std::uint32_t>(i + 1))),
              std::bit_cast<std::uint64_t>(values[i]));
  }
}

// --- Files --------------------------------------------------------------------------------------

constexpr const char* kRequest = "settings/sensorSettings.txt";

// A deadline on the clock HandOverRequest and ReadStatus take, this far from now.
Clock::time_point In(std::chrono::milliseconds time) { return Clock::now() + time; }

// While acqd-ctl waits, its request sits in settings under a name starting ".sensorSettings.txt.",
// beside the real request file.
bool BesideFileExists(const fs::path& dir) {
  for (const auto& entry : fs::directory_iterator(dir / "settings")) {
    if (entry.path().filename().string().rfind(".sensorSettings.txt.", 0) == 0) return true;
  }
  return false;
}

TEST(CtlHandOver, WaitsForAWaitingRequestThenForItsOwnToBeTaken) {
  ScopedWorkDir work;
  const std::string dir = work.path().string();
  work.WriteFile(kRequest, "{\"earlier\": {}}");

  // Run on another thread so this test can play the daemon while the hand-over blocks.
  auto handed = std::async(std::launch::async,
                           [&] { return HandOverRequest(dir, "{\"mine\": {}}", In(30s)); });
  // Playing the daemon: the earlier request is still in place, untouched, while acqd-ctl waits.
  ASSERT_TRUE(WaitUntil([&] { return BesideFileExists(work.path()); }));
  EXPECT_EQ(work.ReadFile(kRequest), "{\"earlier\": {}}");
  // Removing the file is how the daemon takes a request; it lets acqd-ctl move its own into place.
  fs::remove(work.path() / kRequest);

  ASSERT_TRUE(WaitUntil([&] { return work.ReadFile(kRequest) == "{\"mine\": {}}"; }));
  // Polls without blocking: the hand-over must still be waiting for its own request to be taken.
  EXPECT_EQ(handed.wait_for(0s), std::future_status::timeout) << "returned before it was taken";
  fs::remove(work.path() / kRequest);
  // After the second removal it returns kTaken and leaves no staged file behind.
  EXPECT_EQ(handed.get(), HandOver::kTaken);
  EXPECT_FALSE(BesideFileExists(work.path()));
}

TEST(CtlHandOver, NotTakenInTime) {
  {
    // With no instance lock held, the request is withdrawn at the deadline and neither file is
    // left.
    ScopedWorkDir work;  // no acqd: the request is withdrawn
    EXPECT_EQ(HandOverRequest(work.path().string(), "{}", In(200ms)), HandOver::kWithdrawn);
    EXPECT_FALSE(work.Exists(kRequest));
    EXPECT_FALSE(BesideFileExists(work.path()));
  }
  {
    ScopedWorkDir work;  // an acqd holds the lock: the request stays for it
    // Holding the lock in this process stands in for a running acqd; it must stay alive for the
    // whole block.
    const auto lock = AcquireInstanceLock(work.path().string());
    ASSERT_TRUE(lock.lock) << lock.error;
    EXPECT_EQ(HandOverRequest(work.path().string(), "{}", In(200ms)), HandOver::kNotTaken);
    EXPECT_EQ(work.ReadFile(kRequest), "{}");
    EXPECT_NE(LockDescription(work.path().string()).find("holds"), std::string::npos);
  }
  {
    ScopedWorkDir work;  // a request that is never taken blocks, and nothing is written
    work.WriteFile(kRequest, "{\"earlier\": {}}");
    // An earlier request that is never taken makes the hand-over give up without writing or
    // staging anything.
    EXPECT_EQ(HandOverRequest(work.path().string(), "{}", In(200ms)), HandOver::kPreviousWaits);
    EXPECT_EQ(work.ReadFile(kRequest), "{\"earlier\": {}}");
    EXPECT_FALSE(BesideFileExists(work.path()));
  }
  {
    // Without a settings folder there is nowhere to write the request, so it throws instead of
    // returning an outcome.
    ScopedWorkDir work(false);  // no settings folder
    EXPECT_THROW(HandOverRequest(work.path().string(), "{}", In(200ms)), CtlError);
  }
}

TEST(CtlReadStatus, ReadsAgainWhileAFileIsHalfWritten) {
  ScopedWorkDir work;
  const std::string list = kList;
  // The first 40 characters are not valid JSON, so ReadStatus keeps retrying until the deadline.
  work.WriteFile("settings/sensorList.txt", list.substr(0, 40));
  auto status =
      std::async(std::launch::async, [&] { return ReadStatus(work.path().string(), In(30s)); });
  // Still waiting after 50ms shows it retries rather than failing or returning a partial list.
  EXPECT_EQ(status.wait_for(50ms), std::future_status::timeout);
  work.WriteFile("settings/sensorList.txt", list);
  const Status read = status.get();
  ASSERT_EQ(read.sensors.size(), 2u);
  EXPECT_EQ(read.sensors[1].uin, 1001u);
  // No instance lock is held here, so no acqd is reported.
  EXPECT_FALSE(read.acqd);

  // Caught between truncation and write, a list is empty: that is not "no sensors".
  for (const auto& [file, text] : {std::pair{"sensorList.txt", ""}, {"CurData.txt", "["}}) {
    SCOPED_TRACE(file);
    work.WriteFile(std::string("settings/") + file, text);
    try {
      ReadStatus(work.path().string(), In(100ms));
      ADD_FAILURE() << "a file that stays half-written was taken";
    } catch (const CtlError& error) {
      EXPECT_NE(std::string(error.what()).find(std::string(file) + " is not valid JSON"),
                std::string::npos)
          << error.what();
    }
    // The full list is restored after each case, so the CurData case fails only on its own file.
    work.WriteFile("settings/sensorList.txt", list);
  }
}

}  // namespace
}  // namespace acqd::ctl
