/*
 * Turns acqd-sim's command line, and any JSON file named by --config, into a SimConfig. Arguments
 * are read in order: global options fill a SimConfig and a Defaults record, while each --sensor
 * text and each JSON sensor object becomes a SensorEntry that remembers which keys it set. Both
 * kinds of sensor go through SetSensorKey, so text and JSON values get the same range checks, and
 * keys it does not know fall through to the line-fault parser. After the last argument, Complete
 * gives every entry its index-based serial, uin and id and the defaults for keys it left out. It
 * then derives full-rate timing, validates the entry and appends it to config.sensors.
 */
#include "sim_config.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <limits>
#include <set>
#include <string_view>

#include "base/json.h"

namespace acqd::sim {
namespace {

constexpr std::uint32_t kDefaultPeriod = 10000;  // the daemon's default for every data type
constexpr int kDefaultSamples = 10;

// Settings that a sensor takes from the global options unless it names its own.
struct Defaults {
  Layout layout = Layout::kInt32;
  std::uint32_t period_us = kDefaultPeriod;
  int samples = kDefaultSamples;
  // Zero and zero mean no plug cycle; PlugCycle itself accepts only 1 and up, so zeros can only
  // come from here.
  std::uint32_t plug_up_ms = 0;
  std::uint32_t plug_down_ms = 0;
  GarblePlan garble;
  // Zero is passed on into SensorConfig::tx_buffer, where it leaves the buffer size to the
  // simulator.
  std::uint32_t tx_buffer = 0;
};

// Parses the whole of `text` as a base-10 int64 and checks it against [low, high] before the cast,
// so the range must fit T. Empty text, a leading '+', trailing characters or int64 overflow all
// throw ConfigError naming `what`; for example Number<std::uint8_t>("256", "id", 0, 255) throws
// rather than wrapping to 0.
template <typename T>
T Number(std::string_view text, const std::string& what, std::int64_t low, std::int64_t high) {
  std::int64_t value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  if (result.ec != std::errc() || result.ptr != text.data() + text.size() || value < low ||
      value > high) {
    throw ConfigError(what + ": '" + std::string(text) + "' is not a number from " +
                      std::to_string(low) + " to " + std::to_string(high));
  }
  return static_cast<T>(value);
}

// Wraps ParseLayout so that an unknown name throws instead of returning false.
Layout LayoutOf(const std::string& text) {
  Layout layout;
  if (!ParseLayout(text, &layout)) {
    throw ConfigError("layout '" + text + "' is none of int16, int32, str32, 2i32, 3i32");
  }
  return layout;
}

// "UP/DOWN" in milliseconds.
void PlugCycle(const std::string& text, std::uint32_t* up, std::uint32_t* down) {
  // Both halves must be 1 to 86400000 ms (one day), so "0/0" or "500/" is rejected; leaving the
  // plug setting out, not giving zeros, means no cycle.
  const std::size_t slash = text.find('/');
  if (slash == std::string::npos) throw ConfigError("plug cycle '" + text + "' is not UP/DOWN");
  *up = Number<std::uint32_t>(std::string_view(text).substr(0, slash), "plug", 1, 86400000);
  *down = Number<std::uint32_t>(std::string_view(text).substr(slash + 1), "plug", 1, 86400000);
}

GarblePlan GarbleOf(const std::string& text) {
  GarblePlan plan;
  if (!ParseGarblePlan(text, &plan)) {
    throw ConfigError("garble '" + text + "' is neither packet numbers P/P/... nor %N (N from 1)");
  }
  return plan;
}

// The line-fault settings (sim_faults.h); false for any other key.
bool SetFaultKey(SensorConfig& sensor, const std::string& key, const std::string& value) {
  // Turns the fault parser's std::invalid_argument into ConfigError, so callers of ParseSimConfig
  // catch a single exception type.
  try {
    return SetLineFaultKey(sensor.faults, key, value);
  } catch (const std::invalid_argument& error) {
    throw ConfigError(error.what());
  }
}

// Sets one sensor setting from its text form.
void SetSensorKey(SensorConfig& sensor, const std::string& key, const std::string& value) {
  // Keys apply in the order given, and a repeated key overwrites, except that lose items add up
  // and shift or flip items add packets across repeats. The fault keys are tried last, so only a
  // key known to neither parser throws.
  if (key == "serial") {
    sensor.serial = value;
  } else if (key == "uin") {
    // A uin of 0 is accepted; Complete tells an explicit value from the struct default by
    // SensorEntry::given, not by the value.
    sensor.uin = Number<std::uint32_t>(value, "uin", 0, std::numeric_limits<std::uint32_t>::max());
  } else if (key == "type") {
    sensor.type = Number<std::uint16_t>(value, "type", 0, 65535);
  } else if (key == "subtype") {
    sensor.sub_type = Number<std::uint16_t>(value, "subtype", 0, 65535);
  } else if (key == "id") {
    sensor.sensor_id = Number<std::uint8_t>(value, "id", 0, 255);
  } else if (key == "layout") {
    sensor.layout = LayoutOf(value);
  } else if (key == "period") {
    sensor.period_us = Number<std::uint32_t>(value, "period", 1, 100000000);
  } else if (key == "samples") {
    // The 255 cap matches the single count byte in MeasurementPayload; the lower per-layout cap is
    // checked in Complete, after defaults are filled.
    sensor.samples = Number<int>(value, "samples", 1, 255);
  } else if (key == "offset") {
    // For the int16 layout Complete narrows this range further.
    sensor.offset = Number<std::int32_t>(value, "offset", -1000000000, 1000000000);
  } else if (key == "t0") {
    sensor.t0 = Number<std::uint32_t>(value, "t0", 0, std::numeric_limits<std::uint32_t>::max());
  } else if (key == "packets") {
    sensor.packets =
        Number<std::uint32_t>(value, "packets", 0, std::numeric_limits<std::uint32_t>::max());
  } else if (key == "plug") {
    PlugCycle(value, &sensor.plug_up_ms, &sensor.plug_down_ms);
  } else if (key == "garble") {
    sensor.garble = GarbleOf(value);
  } else if (key == "txbuffer") {
    sensor.tx_buffer = Number<std::uint32_t>(value, "txbuffer", 1, 100000000);
  } else if (key == "socket") {
    sensor.socket = value;
  } else if (key == "device") {
    sensor.device = value;
  } else if (SetFaultKey(sensor, key, value)) {
  } else {
    throw ConfigError("unknown sensor setting '" + key + "'");
  }
}

// Pairs a sensor's parsed settings with the keys it named, so Complete defaults only what was left
// out.
struct SensorEntry {
  SensorConfig config;
  std::set<std::string> given;  // the keys set for this sensor
  bool Has(const char* key) const { return given.count(key) != 0; }
};

// Splits at commas while at <= size, so the item after the last comma is read too. Empty items are
// skipped: "serial=A,,id=2," is accepted, and an empty string gives an entry with no keys. Only
// the first '=' splits key from value, so a value may hold '=' but never a comma.
SensorEntry EntryFromText(const std::string& text) {
  SensorEntry entry;
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t comma = text.find(',', at);
    if (comma == std::string::npos) comma = text.size();
    const std::string item = text.substr(at, comma - at);
    at = comma + 1;
    if (item.empty()) continue;
    const std::size_t equals = item.find('=');
    if (equals == std::string::npos)
      throw ConfigError("sensor setting '" + item + "' is not key=value");
    const std::string key = item.substr(0, equals);
    SetSensorKey(entry.config, key, item.substr(equals + 1));
    entry.given.insert(key);
  }
  return entry;
}

// Integers are turned back into decimal text so that JSON and --sensor values share SetSensorKey's
// parsing and range checks; floating-point numbers, booleans, arrays, objects and null are
// rejected.
SensorEntry EntryFromJson(const rapidjson::Value& object) {
  if (!object.IsObject()) throw ConfigError("config: every sensor must be an object");
  SensorEntry entry;
  for (auto member = object.MemberBegin(); member != object.MemberEnd(); ++member) {
    const std::string key(member->name.GetString(), member->name.GetStringLength());
    std::string value;
    if (member->value.IsString()) {
      value.assign(member->value.GetString(), member->value.GetStringLength());
    } else if (member->value.IsInt64()) {
      value = std::to_string(member->value.GetInt64());
    } else if (member->value.IsUint64()) {
      value = std::to_string(member->value.GetUint64());
    } else {
      throw ConfigError("config: sensor setting '" + key + "' must be a string or an integer");
    }
    SetSensorKey(entry.config, key, value);
    entry.given.insert(key);
  }
  return entry;
}

// Passes a 1 << 20 byte (1 MiB) limit to ReadTextFile. Top-level integers go back through Number,
// so they get the same ranges as the matching options. The file writes into the same config and
// defaults as the options, so whichever comes later in argv wins. Its sensors are appended after
// any --sensor given before --config.
void LoadJson(const std::string& path, SimConfig& config, Defaults& defaults,
              std::vector<SensorEntry>& entries) {
  std::string text;
  if (ReadTextFile(path.c_str(), text, 1 << 20) != ReadResult::kOk) {
    throw ConfigError("cannot read config file " + path);
  }
  rapidjson::Document document;
  try {
    document = ParseJson(text);
  } catch (const JsonParseError&) {
    throw ConfigError("config file " + path + ": json parse error");
  }
  if (!document.IsObject()) throw ConfigError("config file " + path + ": not a JSON object");
  if (const auto dir = GetString(document, "dir")) config.dir = std::string(*dir);
  if (const auto log = GetString(document, "log")) config.log_path = std::string(*log);
  if (const auto layout = GetString(document, "layout")) {
    defaults.layout = LayoutOf(std::string(*layout));
  }
  if (const auto period = GetInt(document, "period")) {
    defaults.period_us = Number<std::uint32_t>(std::to_string(*period), "period", 1, 100000000);
  }
  if (const auto samples = GetInt(document, "samples")) {
    defaults.samples = Number<int>(std::to_string(*samples), "samples", 1, 255);
  }
  if (const auto noise = GetInt(document, "noise")) {
    config.noise = Number<int>(std::to_string(*noise), "noise", 0, 1000);
  }
  if (const auto garble = GetString(document, "garble")) {
    defaults.garble = GarbleOf(std::string(*garble));
  }
  // split and fullRate are applied only when they are JSON booleans; any other type leaves the
  // setting as it was.
  if (const auto* split = FindMember(document, "split"); split && split->IsBool()) {
    config.split = split->GetBool();
  }
  if (const auto* full = FindMember(document, "fullRate"); full && full->IsBool()) {
    config.full_rate = full->GetBool();
  }
  if (const auto rate = GetInt(document, "lineRate")) {
    config.line_rate = Number<std::uint32_t>(std::to_string(*rate), "lineRate", 0, 100000000);
  }
  if (const auto pacing = GetInt(document, "pacing")) {
    config.pacing_ms = Number<std::uint32_t>(std::to_string(*pacing), "pacing", 0, 1000);
  }
  if (const auto* sensors = FindMember(document, "sensors")) {
    if (!sensors->IsArray())
      throw ConfigError("config file " + path + ": \"sensors\" must be an array");
    for (const auto& sensor : sensors->GetArray()) entries.push_back(EntryFromJson(sensor));
  }
}

// Advances *i onto the value so the caller's loop steps past it; an option that is the last
// argument throws.
std::string NeedValue(int argc, char** argv, int* i) {
  if (*i + 1 >= argc) throw ConfigError(std::string("option '") + argv[*i] + "' needs a value");
  return argv[++*i];
}

// Fills what each sensor left open and checks that every sensor can be played.
void Complete(SimConfig& config, const Defaults& defaults, std::vector<SensorEntry>& entries) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SensorConfig& s = entries[i].config;
    char serial[32];
    // %03zu pads to at least three digits: i = 11 gives SIM012, i = 999 gives SIM1000.
    std::snprintf(serial, sizeof serial, "SIM%03zu", i + 1);
    if (s.serial.empty()) s.serial = serial;
    if (!entries[i].Has("uin")) s.uin = static_cast<std::uint32_t>(1001 + i);
    if (!entries[i].Has("id")) s.sensor_id = static_cast<std::uint8_t>(i + 1);
    if (!entries[i].Has("layout")) s.layout = defaults.layout;
    if (!entries[i].Has("period")) s.period_us = defaults.period_us;
    if (!entries[i].Has("samples")) s.samples = defaults.samples;
    if (!entries[i].Has("plug")) {
      s.plug_up_ms = defaults.plug_up_ms;
      s.plug_down_ms = defaults.plug_down_ms;
    }
    if (!entries[i].Has("garble")) s.garble = defaults.garble;
    if (!entries[i].Has("txbuffer")) s.tx_buffer = defaults.tx_buffer;
    // Full rate overrides samples and period even when the sensor named them.
    if (config.full_rate) {
      // As many samples as a packet takes, at the shortest period the line can carry.
      s.samples = MaxSamples(s.layout);
      // Builds a real payload for a full packet, with this layout and offset, so its size is
      // exact, str32 run-length pairs included; 6 bytes are added to it for the frame.
      const std::uint64_t frame =
          6 + MeasurementPayload({s.layout, s.offset, 1, 0, s.samples, 0}).size();
      // A line rate of 0 is treated as 300000 bytes per second for this calculation only.
      const std::uint32_t rate = config.line_rate == 0 ? 300000 : config.line_rate;
      // The period is the frame's time on the line spread over its samples and rounded up:
      // ceil(frame * 1000000 / (rate * samples)), at least 1. For example, a 1006-byte frame of
      // 250 samples at 300000 B/s gives ceil(1006000000 / 75000000) = 14 us. The products are
      // formed in uint64.
      s.period_us = static_cast<std::uint32_t>(std::max<std::uint64_t>(
          1, (frame * 1000000 + rate * static_cast<std::uint64_t>(s.samples) - 1) /
                 (rate * static_cast<std::uint64_t>(s.samples))));
    }
    // The serial becomes part of the link name and must be 1 to 64 letters, digits, '-' or '.';
    // the lambda takes unsigned char so bytes above 127 compare as large values.
    const bool serial_ok = !s.serial.empty() && s.serial.size() <= 64 &&
                           std::all_of(s.serial.begin(), s.serial.end(), [](unsigned char c) {
                             return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
                                    (c >= 'a' && c <= 'z') || c == '-' || c == '.';
                           });
    if (!serial_ok) {
      throw ConfigError("serial '" + s.serial + "': use 1 to 64 letters, digits, '-' or '.'");
    }
    // Catches an explicit samples value above what one packet of this layout can hold.
    if (s.samples > MaxSamples(s.layout)) {
      throw ConfigError("sensor " + s.serial + ": a " + LayoutName(s.layout) +
                        " packet carries at most " + std::to_string(MaxSamples(s.layout)) +
                        " samples");
    }
    // WaveValue spans offset - 10000 to offset + 9999, so this range keeps every int16 sample
    // within -32768 .. 32766.
    if (s.layout == Layout::kInt16 && (s.offset < -22768 || s.offset > 22767)) {
      throw ConfigError("sensor " + s.serial + ": int16 offset must lie in -22768 .. 22767");
    }
    if (!s.socket.empty() && !s.device.empty()) {
      throw ConfigError("sensor " + s.serial + ": give socket or device, not both");
    }
    // Only a pseudo-terminal sensor can be unplugged, so a plug cycle, whether the sensor's own or
    // from --plug-cycle, is an error together with socket or device.
    if (!UsesLink(s) && (s.plug_up_ms > 0 || s.plug_down_ms > 0)) {
      throw ConfigError("sensor " + s.serial + ": a plug cycle needs a pseudo-terminal");
    }
    // 108 is the size of sun_path in a Linux sockaddr_un; the path and its terminating null must
    // fit in it.
    if (s.socket.size() >= 108) throw ConfigError("sensor " + s.serial + ": socket path too long");
    // Compares only with earlier sensors, so the error fires at the second use; the comparison is
    // case-sensitive.
    for (std::size_t j = 0; j < i; ++j) {
      if (entries[j].config.serial == s.serial)
        throw ConfigError("serial " + s.serial + " is used twice");
    }
    config.sensors.push_back(s);
  }
}

}  // namespace

const char* const kSimUsage =
    "usage: acqd-sim --dir DIR [options]\n"
    "Plays sensors on pseudo-terminals for 'acqd --device-dir DIR': one link per sensor,\n"
    "DIR/usb-acqd_sim_<SERIAL>-if00-port0 -> its terminal.\n"
    "  --dir DIR            folder of the links (created if missing)\n"
    "  --sensors N          N sensors with the default settings (when no --sensor is given)\n"
    "  --sensor KEYS        one sensor; KEYS is key=value,... with the keys serial, uin, type,\n"
    "                       subtype, id, layout, period (us), samples (per packet), offset,\n"
    "                       t0 (us), packets (per start; 0: no end), plug (UP/DOWN ms),\n"
    "                       lose (P/P/...), shift (P:DELTA/...), flip (P:BIT/...) and react (MS):\n"
    "                       packets lost or sent with T0 off by DELTA us or one bit flipped, a\n"
    "                       start acted on MS ms late; see tools/sim/README.md\n"
    "                       garble (P/P/... or %N: these packets, or every Nth, go out\n"
    "                       with a garbled T0), txbuffer (B: a lossy sensor, see --tx-buffer),\n"
    "                       socket (PATH: connect to this unix socket instead of making a\n"
    "                       terminal), device (PATH: serve this existing serial device).\n"
    "                       Defaults for sensor i (from 1):\n"
    "                       serial SIM00i, uin 1000+i, type 1, subtype 1, id i, layout int32\n"
    "  --layout L           default layout: int16, int32, str32, 2i32, 3i32\n"
    "  --period US          default sample period in microseconds (10000)\n"
    "  --samples N          default samples per measurement packet (10)\n"
    "  --plug-cycle UP/DOWN every sensor is unplugged after UP ms and plugged in DOWN ms later\n"
    "  --full-rate          fill the line: most samples per packet, shortest period it carries\n"
    "  --line-rate B        bytes per second a line carries (300000, 3,000,000 baud); 0 = no cap\n"
    "  --pacing MS          hand the bytes of every line over only every MS ms, as a\n"
    "                       converter's latency timer does (0: as soon as the line allows)\n"
    "  --noise N            N noise bytes (never ':') before every frame\n"
    "  --colon-noise N      N bytes of ':' and zeros before every frame, never a frame\n"
    "  --tx-buffer B        default transmit buffer: a sensor holds at most B bytes that the line\n"
    "                       has not taken; a packet that does not fit is dropped and logged,\n"
    "                       as a streaming sensor does (default: 256 KiB, nearly lossless)\n"
    "  --garble SPEC        default garble: packet numbers P/P/... (from 0 after each start)\n"
    "                       or %N (every Nth) go out with a garbled T0, alternately 10 s\n"
    "                       and about 2^31 us ahead; logged as garble,SERIAL,T0,SENT_T0\n"
    "  --split              write every frame in two parts, the second --split-gap ms later\n"
    "  --split-gap MS       (2)\n"
    "  --seed N             seed of the noise and split positions (1)\n"
    "  --log FILE           one line per event and per sample sent ('-': standard output)\n"
    "  --log-events-only    the log leaves out the sample lines (a full line makes ~70,000 a "
    "second)\n"
    "  --handover-log FILE  one line per measurement packet once it went out:\n"
    "                       SERIAL,PACKET,MICROSECONDS (wall clock, since 1970)\n"
    "  --config FILE        JSON settings: {\"dir\", \"log\", \"layout\", \"period\", "
    "\"samples\",\n"
    "                       \"noise\", \"split\", \"fullRate\", \"lineRate\", \"pacing\",\n"
    "                       \"garble\",\n"
    "                       \"sensors\": [{same keys as --sensor}]}; options given later win\n"
    "  --help\n"
    "Commands: 01 identify; 53 03 01 01 <data type> start; 43 03 01 01 03 or 43 01 00 stop.\n"
    "Waveform of value j at sample k: offset + ((k + 1000 j) mod 20000) - 10000; str32\n"
    "series j: ((k div 4 + 50 j) mod 200) - 100.  Sample k is at t0 + k * period us.\n"
    "SIGINT/SIGTERM: exit, removing the links.  SIGUSR1 unplugs every sensor, SIGUSR2 plugs\n"
    "them in again.\n";

// Complete limits serials to letters, digits, '-' and '.', so the name never holds a '/'.
std::string LinkName(const std::string& serial) { return "usb-acqd_sim_" + serial + "-if00-port0"; }

// Options apply in argv order, so a later one overrides an earlier option or a --config value.
// Defaults reach sensors only in Complete, after all arguments, so "--period 5 --sensor id=1
// --period 6" gives that sensor 6. --help returns at once, without reading the remaining arguments
// or checking sensors.
SimConfig ParseSimConfig(int argc, char** argv) {
  SimConfig config;
  Defaults defaults;
  std::vector<SensorEntry> entries;
  int count = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help") {
      config.help = true;
      return config;
    } else if (arg == "--dir") {
      config.dir = NeedValue(argc, argv, &i);
    } else if (arg == "--sensors") {
      // Used only when neither --sensor nor a config file gave sensors; it never adds to them.
      count = Number<int>(NeedValue(argc, argv, &i), "--sensors", 1, 64);
    } else if (arg == "--sensor") {
      entries.push_back(EntryFromText(NeedValue(argc, argv, &i)));
    } else if (arg == "--config") {
      LoadJson(NeedValue(argc, argv, &i), config, defaults, entries);
    } else if (arg == "--layout") {
      defaults.layout = LayoutOf(NeedValue(argc, argv, &i));
    } else if (arg == "--period") {
      defaults.period_us =
          Number<std::uint32_t>(NeedValue(argc, argv, &i), "--period", 1, 100000000);
    } else if (arg == "--samples") {
      defaults.samples = Number<int>(NeedValue(argc, argv, &i), "--samples", 1, 255);
    } else if (arg == "--plug-cycle") {
      PlugCycle(NeedValue(argc, argv, &i), &defaults.plug_up_ms, &defaults.plug_down_ms);
    } else if (arg == "--full-rate") {
      config.full_rate = true;
    } else if (arg == "--line-rate") {
      config.line_rate =
          Number<std::uint32_t>(NeedValue(argc, argv, &i), "--line-rate", 0, 100000000);
    } else if (arg == "--pacing") {
      config.pacing_ms = Number<std::uint32_t>(NeedValue(argc, argv, &i), "--pacing", 0, 1000);
    } else if (arg == "--noise") {
      config.noise = Number<int>(NeedValue(argc, argv, &i), "--noise", 0, 1000);
    } else if (arg == "--colon-noise") {
      config.colon_noise = Number<int>(NeedValue(argc, argv, &i), "--colon-noise", 0, 10000);
    } else if (arg == "--log-events-only") {
      config.log_samples = false;
    } else if (arg == "--tx-buffer") {
      defaults.tx_buffer =
          Number<std::uint32_t>(NeedValue(argc, argv, &i), "--tx-buffer", 1, 100000000);
    } else if (arg == "--garble") {
      defaults.garble = GarbleOf(NeedValue(argc, argv, &i));
    } else if (arg == "--split") {
      config.split = true;
    } else if (arg == "--split-gap") {
      config.split_gap_ms =
          Number<std::uint32_t>(NeedValue(argc, argv, &i), "--split-gap", 0, 10000);
    } else if (arg == "--seed") {
      // Parsed through int64, so the seed is limited to 0 .. 2^63 - 1 although the field is
      // uint64.
      config.seed = Number<std::uint64_t>(NeedValue(argc, argv, &i), "--seed", 0,
                                          std::numeric_limits<std::int64_t>::max());
    } else if (arg == "--log") {
      config.log_path = NeedValue(argc, argv, &i);
    } else if (arg == "--handover-log") {
      config.handover_path = NeedValue(argc, argv, &i);
    } else {
      throw ConfigError("unknown option '" + arg + "'");
    }
  }
  // With no explicit sensors, makes `count` entries with no keys given, or one when --sensors was
  // absent.
  if (entries.empty()) entries.resize(count == 0 ? 1 : count);
  Complete(config, defaults, entries);
  // --dir is required only when some sensor gets a pseudo-terminal link; a setup of socket and
  // device sensors alone may omit it.
  const bool links = std::any_of(config.sensors.begin(), config.sensors.end(), UsesLink);
  if (config.dir.empty() && links) throw ConfigError("--dir is required");
  return config;
}

}  // namespace acqd::sim
