#include "files/sensor_request.h"

#include <optional>
#include <string_view>

#include "base/json.h"
#include "files/command_text.h"
#include "files/daemon_status.h"
#include "files/recording_name.h"

namespace acqd {
namespace {

// The entry being read, with the notes that reading it gives.
class EntryReader {
 public:
  explicit EntryReader(const rapidjson::Value& entry) : entry_(entry) {
    request_.request_id = std::string(GetString(entry, kRequestIdMember).value_or(""));
  }

  SensorEntryRequest Read() && {
    // A number with a fraction ("start": 1.0) is neither a start nor a stop: whatever was meant,
    // it is not taken as absent (which would stop the recording).
    const IntMember start = ReadInt(entry_, "start");
    if (start.kind == IntMember::kFraction) {
      request_.action = SensorEntryRequest::Action::kSkip;
      request_.notes.push_back("member " + DescribeNotInt("start", start) + "; skipped");
      return std::move(request_);
    }
    switch (Int("start").value_or(0)) {
      case 0:
        request_.action = SensorEntryRequest::Action::kStop;
        break;
      case 1:
        request_.action = SensorEntryRequest::Action::kStart;
        ReadStart();
        break;
      case 2:
        request_.action = SensorEntryRequest::Action::kSend;
        ReadSend();
        break;
      default:
        request_.action = SensorEntryRequest::Action::kStopAndRepublish;
        break;
    }
    return std::move(request_);
  }

 private:
  // The member as an integer; a missing or mistyped one reads as absent (a mistyped one noted).
  std::optional<std::int32_t> Int(const char* member) {
    const rapidjson::Value* value = FindMember(entry_, member);
    if (value == nullptr) return std::nullopt;
    if (!value->IsInt()) {
      request_.notes.push_back(std::string("member \"") + member +
                               "\" is not a 32-bit integer; taken as absent");
      return std::nullopt;
    }
    return value->GetInt();
  }

  std::optional<std::string_view> String(const char* member) {
    const rapidjson::Value* value = FindMember(entry_, member);
    if (value == nullptr) return std::nullopt;
    if (!value->IsString()) {
      request_.notes.push_back(std::string("member \"") + member +
                               "\" is not a string; taken as absent");
      return std::nullopt;
    }
    return std::string_view(value->GetString(), value->GetStringLength());
  }

  void Refuse(const std::string& logged, const std::string& reason) {
    request_.refusal_log = logged;
    request_.refusal = reason;
  }

  // False (and `failure` set) when the text cannot be decoded.
  bool Decode(std::string_view command) {
    try {
      request_.block = DecodeCommandText(command);
    } catch (const CommandTextError& error) {
      request_.failure = error.what();
      return false;
    }
    request_.command_text = std::string(command);
    return true;
  }

  void ReadStart() {
    const auto file_name = String("fileName");
    const auto command = String("command");
    const auto struct_format = String("structFormat");
    if (!file_name || !command) {
      const std::string reason = std::string("\"start\" 1 without a \"") +
                                 (file_name ? "command" : "fileName") + "\" string; skipped";
      Refuse(reason, reason);
      return;
    }
    // Decoded before the name is looked at: a command text that is too short fails the entry.
    if (!Decode(*command)) return;
    request_.file_name = std::string(*file_name);
    const auto path = RecordingPath(*file_name);
    if (!path) {
      const std::string reason = "refused \"fileName\" \"" + VisibleText(*file_name) +
                                 "\": the recording must stay inside the data folder; skipped";
      Refuse(reason, reason);
      return;
    }
    request_.path = *path;
    request_.format = ParseStructFormat(std::string(struct_format.value_or(std::string_view())));
  }

  void ReadSend() {
    const auto command = String("command");
    if (!command) {
      Refuse("\"start\" 2 without a \"command\" string; skipped",
             "\"start\" 2 without a \"command\" string");
      return;
    }
    Decode(*command);
  }

  const rapidjson::Value& entry_;
  SensorEntryRequest request_;
};

}  // namespace

SensorEntryRequest ReadSensorEntry(const rapidjson::Value& entry) {
  return EntryReader(entry).Read();
}

}  // namespace acqd
