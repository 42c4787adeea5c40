#include "daemon/sensor_settings.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>

#include "daemon/context.h"
#include "base/json.h"
#include "device/dev.h"
#include "files/command_text.h"
#include "files/recording_name.h"
#include "base/safe_open.h"
#include "files/stop_command.h"
#include "log/console.h"
#include "log/log.h"
#include "protocol/data_format.h"

namespace acqd {
namespace {

// A finer grid is allowed but worth a line: it makes 100,000 records a second and more.
constexpr std::uint32_t kFinestUsualStep = 10;

void LogRequest(const std::string& text) { WriteLog("sensorSettings.txt: " + text, 0); }

std::optional<RequestFileStamp> StampOf(const char* path) {
  struct stat info {};
  if (stat(path, &info) != 0) return std::nullopt;
  return RequestFileStamp{info.st_dev, info.st_ino, info.st_size, info.st_mtim.tv_sec,
                          info.st_mtim.tv_nsec};
}

// Deletes the request file right after reading, before anything of it is applied.
void ConsumeRequestFile(RequestMemory& memory, const std::optional<RequestFileStamp>& stamp) {
  if (std::remove(kSensorSettingsPath) == 0 || errno == ENOENT) {
    memory.undeletable_request.reset();
    return;
  }
  const int error = errno;
  memory.undeletable_request = stamp;
  LogRequest("cannot be deleted (" + std::generic_category().message(error) +
             "); it is applied once and then ignored until it changes");
}

// Applies the entries of one request file; the highest data type lives as long as it does.
class RequestApplier {
 public:
  explicit RequestApplier(DaemonContext& context) : context_(context) {}

  void Apply(const rapidjson::Value& root) {
    if (!root.IsObject()) {
      LogRequest("the request is not a JSON object; nothing applied");
      return;
    }
    std::set<std::string> attached;
    for (const auto& dev : context_.DevTable) {
      if (dev == nullptr) continue;
      const std::string name = std::to_string(static_cast<std::int32_t>(dev->Uin()));
      attached.insert(name);
      const rapidjson::Value* entry = FindMember(root, name.c_str());
      if (entry == nullptr) continue;
      if (!entry->IsObject()) {
        LogEntry(name, "is not a JSON object; skipped");
        continue;
      }
      // Each sensor's entry stands on its own: one that fails is reported with its sensor, and
      // the others are still applied.
      try {
        ApplyEntry(*dev, name, *entry);
      } catch (const std::exception& error) {
        LogEntry(name, std::string("failed: ") + error.what() + "; the other entries are applied");
      }
    }
    LogUnknownUins(root, attached);
  }

 private:
  // `name` is the entry's member name, the UIN as a signed number; the line names the UIN as the
  // sensor list does too, so a reader finds the sensor either way.
  static void LogEntry(const std::string& name, const std::string& text) {
    LogRequest("entry \"" + name + "\" (uin " + UinText(name) + ") " + text);
  }

  static std::string UinText(const std::string& name) {
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(name.c_str(), &end, 10);
    if (errno != 0 || end == name.c_str() || *end != '\0') return "?";
    return std::to_string(static_cast<std::uint32_t>(value));
  }

  // One line per request for all its entries that no attached sensor takes.
  static void LogUnknownUins(const rapidjson::Value& root, const std::set<std::string>& attached) {
    std::string unknown;
    std::set<std::string> seen;
    for (const auto& member : root.GetObject()) {
      const std::string name(member.name.GetString(), member.name.GetStringLength());
      if (attached.count(name) != 0 || !seen.insert(name).second) continue;
      unknown += (unknown.empty() ? "\"" : ", \"") + VisibleText(name, 40) + "\"";
    }
    if (unknown.empty()) return;
    LogRequest("no attached sensor has the uin of entries " + unknown + "; they are ignored");
  }

  // The member as an integer; a missing or mistyped one reads as absent (a mistyped one logged).
  static std::optional<std::int32_t> IntMember(const std::string& name,
                                               const rapidjson::Value& entry, const char* member) {
    const rapidjson::Value* value = FindMember(entry, member);
    if (value == nullptr) return std::nullopt;
    if (!value->IsInt()) {
      LogEntry(name, std::string("member \"") + member +
                         "\" is not a 32-bit integer; taken as absent");
      return std::nullopt;
    }
    return value->GetInt();
  }

  static std::optional<std::string_view> StringMember(const std::string& name,
                                                      const rapidjson::Value& entry,
                                                      const char* member) {
    const rapidjson::Value* value = FindMember(entry, member);
    if (value == nullptr) return std::nullopt;
    if (!value->IsString()) {
      LogEntry(name, std::string("member \"") + member + "\" is not a string; taken as absent");
      return std::nullopt;
    }
    return std::string_view(value->GetString(), value->GetStringLength());
  }

  void ApplyEntry(Dev& dev, const std::string& name, const rapidjson::Value& entry) {
    switch (IntMember(name, entry, "start").value_or(0)) {
      case 0:
        SendStopCommand(dev);
        break;
      case 1:
        StartRecording(dev, name, entry);
        break;
      case 2:
        PassCommand(dev, name, entry);
        break;
      default:
        SendStopCommand(dev);
        PublishMinPeriod(context_.timing.GridStepFor(highest_type_));
        break;
    }
  }

  void StartRecording(Dev& dev, const std::string& name, const rapidjson::Value& entry) {
    const auto file_name = StringMember(name, entry, "fileName");
    const auto command = StringMember(name, entry, "command");
    const auto struct_format = StringMember(name, entry, "structFormat");
    if (!file_name || !command) {
      const char* missing = file_name ? "command" : "fileName";
      LogEntry(name, std::string("\"start\" 1 without a \"") + missing + "\" string; skipped");
      return;
    }
    // Decoded before anything changes: a command text that is too short ends the request
    // without leaving this entry half applied.
    CommandBlock block = DecodeCommandText(*command);
    const auto path = RecordingPath(*file_name);
    if (!path) {
      LogEntry(name, "refused \"fileName\" \"" + VisibleText(*file_name) +
                         "\": the recording must stay inside the data folder; skipped");
      return;
    }
    if (CheckBeneath(*path) != 0) {
      LogEntry(name, "refused \"fileName\" \"" + VisibleText(*file_name) +
                         "\": a part of its path is a symbolic link; skipped");
      return;
    }
    constexpr std::size_t kDataTypeByte = 4;
    if (block.size() > kDataTypeByte) {
      const auto data_type = static_cast<std::int8_t>(block[kDataTypeByte]);
      if (data_type > highest_type_) highest_type_ = data_type;
    }
    // The grid step is known before the recording starts: the reader thread never sees
    // Recording set with a stale or zero minPeriod.
    const std::uint32_t period = context_.timing.GridStepFor(highest_type_);
    if (period < kFinestUsualStep) {
      LogEntry(name, "starts a recording on a grid step of " + std::to_string(period) +
                         " us, finer than " + std::to_string(kFinestUsualStep) + " us: " +
                         std::to_string(1000000 / period) +
                         " records per second (see measuringFrequency.txt)");
    }
    const std::int32_t format =
        ParseStructFormat(std::string(struct_format.value_or(std::string_view())));
    // The recording is ready before its start command is queued: a sensor may answer at once,
    // and a packet that found Recording still clear would be dropped.
    dev.StartRecording(*path, format, period);
    Queue(dev, name, std::move(block));
    ConsoleOut.Line(*command);
    ConsoleOut.Line(format);
    PublishMinPeriod(period);
  }

  void PassCommand(Dev& dev, const std::string& name, const rapidjson::Value& entry) {
    const auto command = StringMember(name, entry, "command");
    if (!command) {
      LogEntry(name, "\"start\" 2 without a \"command\" string; skipped");
      return;
    }
    Queue(dev, name, DecodeCommandText(*command));
  }

  // Queues a command block that holds all its payload; DevSend logs a full queue, and a refused
  // block is released here.
  static void Queue(Dev& dev, const std::string& name, CommandBlock block) {
    if (!IsCompleteCommand(block)) {
      LogEntry(name, "command of " + std::to_string(block.size()) +
                         " bytes is shorter than its length byte asks; not sent");
      return;
    }
    auto owned = std::make_unique<CommandBlock>(std::move(block));
    dev.DevSend(owned);
  }

  void PublishMinPeriod(std::uint32_t period) {
    context_.timing.minPeriod.store(period);
    ConsoleOut.Line("minPeriod=", period);
  }

  DaemonContext& context_;
  std::int8_t highest_type_ = 1;
};

}  // namespace

void SendStopCommand(Dev& dev) {
  auto block = MakeStopCommand(dev.FormatKnown());
  dev.DevSend(block);  // a refused block stays in `block` and is released with it
  dev.StopRecording();
}

void ApplySensorSettings(DaemonContext& context) {
  RequestMemory& memory = context.requests;
  const std::optional<RequestFileStamp> stamp = StampOf(kSensorSettingsPath);
  if (memory.undeletable_request && stamp == memory.undeletable_request) {
    // Acted on already; it goes as soon as it can be deleted.
    if (std::remove(kSensorSettingsPath) == 0) memory.undeletable_request.reset();
    return;
  }

  std::string text;
  switch (ReadTextFile(kSensorSettingsPath, text, kMaxRequestBytes)) {
    case ReadResult::kCannotOpen:
      return;  // absent; tried again next cycle
    case ReadResult::kTooLarge:
      ConsumeRequestFile(memory, stamp);
      LogRequest("request larger than " + std::to_string(kMaxRequestBytes) +
                 " bytes; deleted unread");
      return;
    case ReadResult::kOk:
      break;
  }
  ConsumeRequestFile(memory, stamp);
  rapidjson::Document request;
  try {
    request = ParseJson(text);
  } catch (const JsonParseError& error) {
    WriteLog(error.Describe(kSensorSettingsPath), 0);
    throw;  // the request fails as a whole: "Catch comfile"
  }
  RequestApplier(context).Apply(request);
}

}  // namespace acqd
