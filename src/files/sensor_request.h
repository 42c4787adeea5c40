// One sensor's entry of the request file "settings//sensorSettings.txt", read into what it asks
// for.  The daemon's sensor settings section (daemon/sensor_settings.cpp) finds each attached
// sensor's entry, has it read here and applies the result: what needs the converters, the data
// folder on disk or the shared grid step is done there.
//
// An entry is a JSON object.  "start" 0 (or absent) stops the recording, 1 starts one into
// "fileName" with "command" (and "structFormat"), 2 passes "command" through to the sensor, any
// other value stops and has the grid step published again.  A "start" with a fraction (1.0) is
// neither: the entry is skipped, where taking it as absent would stop the recording.  Mistyped
// members count as absent and are noted.
//
// Contract: pure, any thread; nothing is logged or thrown.  The texts in `notes`, `refusal_log`
// and `failure` are the log's (the section prefixes them with the entry's name).
#pragma once

#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "protocol/data_format.h"
#include "protocol/wire_format.h"

namespace acqd {

struct SensorEntryRequest {
  enum class Action {
    kSkip,              // nothing is done (the reason is the last note)
    kStop,              // "start" 0 or absent
    kStart,             // "start" 1
    kSend,              // "start" 2
    kStopAndRepublish,  // any other "start": stop, then publish the grid step again
  };
  Action action = Action::kStop;
  std::string request_id;          // "requestId" as given, empty when absent
  std::vector<std::string> notes;  // about members taken as absent, in the order they were read
  // A start or send refused before anything is applied: the log's text and the status file's
  // reason (both empty when not refused).
  std::string refusal_log;
  std::string refusal;
  // A command text that cannot be decoded (CommandTextError's text); empty otherwise.
  std::string failure;

  // Set for a start or a send that is neither refused nor failed.
  std::string command_text;  // as given, for the console
  CommandBlock block;        // the command text decoded
  // A start's recording: the name as given, its path below the data folder, and its layout.
  std::string file_name;
  std::string path;
  DataFormat format{};
};

// `entry` must be a JSON object.
SensorEntryRequest ReadSensorEntry(const rapidjson::Value& entry);

}  // namespace acqd
