// Reading one sensor's entry of the request file into what it asks for.
#include "files/sensor_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "test_support.h"

namespace acqd {
namespace {

using Action = SensorEntryRequest::Action;
using Strings = std::vector<std::string>;
using test::Hex;

// Reads each entry and checks five results: the action, the notes on mistyped members, the refusal
// log line, the refusal text and the decode failure. From the cases: an absent start or 0 stops, 1
// starts, 2 sends, other whole numbers such as 7 or -1 stop and republish, and a value that is not
// a 32-bit integer is taken as absent. The value 4294967296 is one past the 32-bit range.
TEST(SensorRequestTest, AnEntryIsReadIntoItsActionNotesAndRefusal) {
  struct Case {
    const char* entry;
    Action action;
    Strings notes;
    std::string refusal_log;
    std::string refusal;
    std::string failure;
  };
  // For start 2, the refusal text lacks the "; skipped" that the log line adds. For start 1, the
  // cases show both texts carrying it.
  const std::string no_command = "\"start\" 2 without a \"command\" string";
  const Case cases[] = {
      {R"({})", Action::kStop, {}, "", "", ""},
      {R"({"start": 0})", Action::kStop, {}, "", "", ""},
      {R"({"start": "1"})",
       Action::kStop,
       {"member \"start\" is not a 32-bit integer; taken as absent"},
       "",
       "",
       ""},
      {R"({"start": 4294967296})",
       Action::kStop,
       {"member \"start\" is not a 32-bit integer; taken as absent"},
       "",
       "",
       ""},
      // A fraction is neither a start nor a stop: taking it as absent would stop the recording.
      {R"({"start": 1.0})",
       Action::kSkip,
       {"member \"start\" is 1.0, a number with a fraction where a whole number is meant; "
        "skipped"},
       "",
       "",
       ""},
      {R"({"start": 7})", Action::kStopAndRepublish, {}, "", "", ""},
      {R"({"start": -1})", Action::kStopAndRepublish, {}, "", "", ""},
      {R"({"start": 2, "command": "anything4303"})", Action::kSend, {}, "", "", ""},
      {R"({"start": 2})", Action::kSend, {}, no_command + "; skipped", no_command, ""},
      {R"({"start": 2, "command": 5})",
       Action::kSend,
       {"member \"command\" is not a string; taken as absent"},
       no_command + "; skipped",
       no_command,
       ""},
      {R"({"start": 2, "command": "short"})",
       Action::kSend,
       {},
       "",
       "",
       "command text shorter than 8 characters"},
      {R"({"start": 1, "fileName": "run1/a", "command": "anything4303010103"})",
       Action::kStart,
       {},
       "",
       "",
       ""},
      {R"({"start": 1, "command": "anything4303010103"})",
       Action::kStart,
       {},
       "\"start\" 1 without a \"fileName\" string; skipped",
       "\"start\" 1 without a \"fileName\" string; skipped",
       ""},
      // Every mistyped member is noted, in the order read, before the refusal.
      {R"({"start": 1, "fileName": 1, "command": [], "structFormat": {}})",
       Action::kStart,
       {"member \"fileName\" is not a string; taken as absent",
        "member \"command\" is not a string; taken as absent",
        "member \"structFormat\" is not a string; taken as absent"},
       "\"start\" 1 without a \"fileName\" string; skipped",
       "\"start\" 1 without a \"fileName\" string; skipped",
       ""},
      {R"({"start": 1, "fileName": "a"})",
       Action::kStart,
       {},
       "\"start\" 1 without a \"command\" string; skipped",
       "\"start\" 1 without a \"command\" string; skipped",
       ""},
      // The command is decoded before the name is looked at.
      {R"({"start": 1, "fileName": "../a", "command": "short"})",
       Action::kStart,
       {},
       "",
       "",
       "command text shorter than 8 characters"},
      {R"({"start": 1, "fileName": "../a\n", "command": "anything4303010103"})",
       Action::kStart,
       {},
       "refused \"fileName\" \"../a\\n\": the recording must stay inside the data folder; skipped",
       "refused \"fileName\" \"../a\\n\": the recording must stay inside the data folder; skipped",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    const rapidjson::Document entry = ParseJson(c.entry);
    // ReadSensorEntry is given the whole parsed document as the entry.
    const SensorEntryRequest request = ReadSensorEntry(entry);
    EXPECT_EQ(request.action, c.action);
    EXPECT_EQ(request.notes, c.notes);
    EXPECT_EQ(request.refusal_log, c.refusal_log);
    EXPECT_EQ(request.refusal, c.refusal);
    EXPECT_EQ(request.failure, c.failure);
  }
}

// A start keeps the raw command text next to its decoded block. It also keeps the name alongside
// the path RecordingPath builds from it, the layout parsed from structFormat, and requestId as
// given.
TEST(SensorRequestTest, AStartCarriesItsDecodedCommandPathAndLayout) {
  const rapidjson::Document entry = ParseJson(
      R"({"start": 1, "fileName": "run1/a", "command": "anything4303010103",
          "structFormat": "float", "requestId": "r-17"})");
  const SensorEntryRequest request = ReadSensorEntry(entry);
  EXPECT_EQ(request.action, Action::kStart);
  EXPECT_EQ(request.request_id, "r-17");
  EXPECT_EQ(request.command_text, "anything4303010103");
  EXPECT_EQ(Hex(request.block), "43 03 01 01 03");
  EXPECT_EQ(request.file_name, "run1/a");
  EXPECT_EQ(request.path, "data//run1/a.dat");
  EXPECT_EQ(request.format, ParseStructFormat("float"));

  // Without a layout: what an empty text gives.
  const SensorEntryRequest plain = ReadSensorEntry(
      ParseJson(R"({"start": 1, "fileName": "a", "command": "anything4303010103"})"));
  // A missing structFormat is read as an empty layout text, and a missing requestId gives an empty
  // id.
  EXPECT_EQ(plain.format, ParseStructFormat(""));
  EXPECT_EQ(plain.request_id, "");
}

}  // namespace
}  // namespace acqd
