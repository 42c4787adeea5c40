// settings/acqdStatus.json: the text the daemon writes, read back by acqd-ctl.
#include "files/daemon_status.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace acqd {
namespace {

// Writes a status with one bare sensor and one busy sensor. It checks that unset members of the
// bare sensor are left out of the JSON and the layout of the text, then parses the text back and
// compares each field.
TEST(DaemonStatusFile, UnknownMembersAreLeftOutAndEverythingReadsBack) {
  DaemonStatus status;
  status.pid = 77;
  status.started = ParseUtcText("2026-03-05T10:00:00Z");
  status.requests_taken = 3;
  SensorStatus fresh;  // identified, nothing recorded, nothing requested, nothing measured
  // The largest 32-bit unsigned value, so any truncation or change of sign would show on reading
  // back.
  fresh.uin = 4294967295u;
  fresh.sensor_id = 2;
  SensorStatus busy;
  busy.uin = 1001;
  busy.converter = "FT1";
  busy.layout_known = true;
  busy.value = -0.5;
  busy.recording = true;
  busy.file = "data/a.dat";
  busy.recording_since = status.started + 1;
  // Going by the checks below, the order is records written, records dropped, whether writes are
  // failing, the last error text, and the time that error began.
  busy.counters = {10, 2, true, "Cannot write recording file data//a.dat (x)", status.started + 2};
  // Its fourth field is the reason and its fifth is the time, as checked at the end of this test.
  busy.last_request = RequestOutcome{"r1", "start", "refused", "a link", status.started + 3};
  status.sensors = {fresh, busy};

  const std::string text = DaemonStatusJson(status);
  const rapidjson::Document json = ParseJson(text);
  // FindMember returns a pointer that is null when the member is absent, which the loop below
  // relies on.
  const rapidjson::Value& first = (*FindMember(json, "sensors"))[0];
  for (const char* absent : {"value", "file", "recordingSince", "lastWriteError",
                             "lastWriteErrorSince", "lastRequest", "converter"}) {
    EXPECT_EQ(FindMember(first, absent), nullptr) << absent;
  }
  EXPECT_EQ(GetString(json, "started"), "2026-03-05T10:00:00Z");
  // Position 1 means the text opens with "{", then a line end, then pid indented by four spaces as
  // the first member.
  EXPECT_EQ(text.find("\n    \"pid\": 77,"), 1u) << "indented like the other status files";
  // The text ends at the closing brace, with no trailing line end.
  EXPECT_NE(text.back(), '\n');

  const DaemonStatus read = ParseDaemonStatus(text);
  EXPECT_EQ(read.pid, 77);
  EXPECT_EQ(read.started, status.started);
  EXPECT_EQ(read.requests_taken, 3u);
  ASSERT_EQ(read.sensors.size(), 2u);
  EXPECT_EQ(read.sensors[0].uin, 4294967295u);
  // A value left unset must read back as empty, not as zero.
  EXPECT_FALSE(read.sensors[0].value);
  EXPECT_FALSE(read.sensors[0].last_request);
  const SensorStatus& b = read.sensors[1];
  EXPECT_EQ(b.converter, "FT1");
  EXPECT_EQ(b.value, -0.5);
  EXPECT_TRUE(b.recording && b.layout_known && b.counters.write_failing);
  EXPECT_EQ(b.file, "data/a.dat");
  EXPECT_EQ(b.recording_since, status.started + 1);
  EXPECT_EQ(b.counters.records_written, 10u);
  EXPECT_EQ(b.counters.records_dropped, 2u);
  EXPECT_EQ(b.counters.last_write_error_since, status.started + 2);
  ASSERT_TRUE(b.last_request);
  EXPECT_EQ(b.last_request->reason, "a link");
  EXPECT_EQ(b.last_request->at, status.started + 3);
}

// Only the form "YYYY-MM-DDTHH:MM:SSZ" is accepted; rejected text gives 0. Zero therefore also
// means "no time", which is why UtcText(0) gives an empty string. One second after the epoch is
// the smallest time that reads as valid.
TEST(DaemonStatusFile, TimesAndPathsAsPeopleWriteThem) {
  struct Case {
    const char* text;
    bool valid;
  } times[] = {{"2026-03-05T10:00:00Z", true},
               {"1970-01-01T00:00:01Z", true},
               {"2026-03-05 10:00:00", false},
               {"", false},
               {"2026-03-05T10:00:00", false}};
  for (const Case& c : times) {
    const std::time_t when = ParseUtcText(c.text);
    EXPECT_EQ(when != 0, c.valid) << c.text;
    if (c.valid) {
      EXPECT_EQ(UtcText(when), c.text);
    }
  }
  EXPECT_EQ(UtcText(0), "");
  // The doubled slash is collapsed for display, and a path without one passes unchanged.
  EXPECT_EQ(RecordingPathText("data//run1/a.dat"), "data/run1/a.dat");
  EXPECT_EQ(RecordingPathText("data/a.dat"), "data/a.dat");
  // Broken JSON throws, while a well-formed top level that is not an object gives an empty status.
  EXPECT_THROW(ParseDaemonStatus("{\"pid\": "), JsonParseError);
  EXPECT_TRUE(ParseDaemonStatus("[]").sensors.empty());
}

}  // namespace
}  // namespace acqd
