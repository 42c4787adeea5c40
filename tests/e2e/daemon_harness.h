// Whole-daemon tests: the built acqd with acqd-sim in a scratch folder, driven exactly as a
// controlling program drives it (settings/sensorSettings.txt in; settings/sensorList.txt,
// settings/CurData.txt and the recording files under data/ out), and a model that predicts the
// recording files from what the simulator reports in its --log.
//
// - DaemonRun owns the scratch folder (settings/, logs/, data/ and the folder of the simulated
//   converters' links) and the processes.  Its destructor ends them (SIGTERM, then SIGKILL through
//   ChildProcess), so no child outlives a test, also when an assertion ends the test early.
// - Every wait has the deadline kDeadline, generous for sanitizer builds on a busy machine, and
//   ends as soon as its condition holds.  Nothing here sleeps for a fixed time.
// - Predict() states the recording rule independently of the daemon's code: one record per grid
//   step, each grid time carrying the first sample at or after it, the grid times before a
//   packet's first sample carrying the values held from the packet before, records written in
//   batches of more than FlushThreshold (grid steps in 100 ms, compared with buffered bytes).
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "base/json.h"
#include "ctl/request.h"
#include "ctl/work_dir.h"
#include "sim/sim_protocol.h"
#include "test_support.h"

namespace acqd::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr std::chrono::milliseconds kDeadline = 30s;

// Polls `condition` every 10 ms until it holds or kDeadline has passed.
inline bool Eventually(const std::function<bool()>& condition) {
  return test::WaitUntil(condition, kDeadline, 10ms);
}

inline std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::string Tail(const std::string& text, std::size_t size) {
  return text.size() <= size ? text : "..." + text.substr(text.size() - size);
}

inline std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) parts.push_back(part);
  return parts;
}

// --- What the simulator sent --------------------------------------------------------------------

struct SentSample {
  std::uint32_t time;
  std::vector<std::int32_t> values;  // the integers sent; str32: the two series entries
};

// acqd-sim's --log, read afresh by every call since it grows while the simulator runs.  Only
// whole lines count.
class SimLog {
 public:
  explicit SimLog(fs::path path) : path_(std::move(path)) {}

  std::vector<std::string> Lines() const {
    std::string text = ReadText(path_);
    text.erase(text.find_last_of('\n') == std::string::npos ? 0 : text.find_last_of('\n') + 1);
    return Split(text, '\n');
  }

  std::size_t Count(const std::string& prefix) const {
    std::size_t count = 0;
    for (const auto& line : Lines()) count += line.rfind(prefix, 0) == 0;
    return count;
  }

  // The samples sent for `serial` since its last start, in order.
  std::vector<SentSample> Samples(const std::string& serial) const {
    std::vector<SentSample> samples;
    for (const auto& line : Lines()) {
      if (line.rfind("start," + serial + ",", 0) == 0) samples.clear();
      if (line.rfind("sample," + serial + ",", 0) != 0) continue;
      const std::vector<std::string> fields = Split(line, ',');
      SentSample sample{static_cast<std::uint32_t>(std::stoul(fields.at(2))), {}};
      for (std::size_t i = 3; i < fields.size(); ++i) sample.values.push_back(std::stoi(fields[i]));
      samples.push_back(std::move(sample));
    }
    return samples;
  }

  // The samples sent for `serial` after each of its starts, in order.
  std::vector<std::vector<SentSample>> Sessions(const std::string& serial) const {
    std::vector<std::vector<SentSample>> sessions;
    for (const auto& line : Lines()) {
      if (line.rfind("start," + serial + ",", 0) == 0) sessions.emplace_back();
      if (line.rfind("sample," + serial + ",", 0) != 0 || sessions.empty()) continue;
      const std::vector<std::string> fields = Split(line, ',');
      SentSample sample{static_cast<std::uint32_t>(std::stoul(fields.at(2))), {}};
      for (std::size_t i = 3; i < fields.size(); ++i) sample.values.push_back(std::stoi(fields[i]));
      sessions.back().push_back(std::move(sample));
    }
    return sessions;
  }

  // Every line but the samples, for failure reports.
  std::string Events() const {
    std::string events;
    for (const auto& line : Lines()) {
      if (line.rfind("sample,", 0) != 0) events += line + "\n";
    }
    return events;
  }

 private:
  fs::path path_;
};

// --- Recording files and their prediction -------------------------------------------------------

struct Record {
  std::uint32_t time = 0;
  std::vector<float> values;

  // Bit for bit: the file holds float32 patterns.
  bool operator==(const Record& other) const {
    if (time != other.time || values.size() != other.values.size()) return false;
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (std::bit_cast<std::uint32_t>(values[i]) !=
          std::bit_cast<std::uint32_t>(other.values[i])) {
        return false;
      }
    }
    return true;
  }
};

inline std::string ToText(const Record& record) {
  std::ostringstream text;
  text << "{time " << record.time << ":";
  for (const float value : record.values) text << " " << value;
  text << "}";
  return text.str();
}

inline void PrintTo(const Record& record, std::ostream* out) { *out << ToText(record); }

inline std::uint32_t U32At(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<std::uint8_t>(bytes[at + i]);
  return value;
}

inline std::size_t RecordSize(int values_per_sample) { return 4 + 4 * values_per_sample; }

// The records of a recording file; a cut record at the end is left out (FileIsWholeRecords tells).
inline std::vector<Record> ReadRecords(const fs::path& file, int values_per_sample) {
  const std::string bytes = ReadText(file);
  const std::size_t size = RecordSize(values_per_sample);
  std::vector<Record> records;
  for (std::size_t at = 0; at + size <= bytes.size(); at += size) {
    Record record{U32At(bytes, at), {}};
    for (int i = 0; i < values_per_sample; ++i) {
      record.values.push_back(std::bit_cast<float>(U32At(bytes, at + 4 + 4 * i)));
    }
    records.push_back(std::move(record));
  }
  return records;
}

inline bool FileIsWholeRecords(const fs::path& file, int values_per_sample) {
  return ReadText(file).size() % RecordSize(values_per_sample) == 0;
}

// How the daemon sees one sensor's stream.
struct Stream {
  sim::Layout layout;
  int samples_per_packet;
  std::uint32_t sample_period;  // the TypePeriods entry of the packets' data type
  std::uint32_t grid_step;      // minPeriod
};

struct Prediction {
  std::vector<Record> records;  // every record the samples make, in order
  std::size_t written = 0;      // how many of them are in the file while the recording still runs
};

// The values a sample leaves in the sensor's current values: the integers as float32, and for
// str32 the first series entry and the second one plus 0.1 (added in double precision).
inline std::vector<float> CurrentValues(sim::Layout layout, const SentSample& sample) {
  std::vector<float> values;
  for (const std::int32_t value : sample.values) values.push_back(static_cast<float>(value));
  if (layout == sim::Layout::kStr32 && values.size() == 2) {
    values[1] = static_cast<float>(static_cast<double>(sample.values[1]) + 0.1);
  }
  return values;
}

// The records that a recording started from a fresh sensor makes of `sent` (whole packets of
// stream.samples_per_packet samples; the first sample of a packet carries its T0).
inline Prediction Predict(const std::vector<SentSample>& sent, const Stream& stream) {
  const int values_per_sample = sim::ValuesPerSample(stream.layout);
  const std::size_t record_bytes = RecordSize(values_per_sample);
  const std::size_t threshold = 100000 / stream.grid_step;
  const auto per_packet = static_cast<std::size_t>(stream.samples_per_packet);

  Prediction prediction;
  std::vector<float> held(values_per_sample, 0.0f);
  std::uint64_t clock = 0;
  std::size_t buffered = 0;  // bytes
  const auto append = [&] {
    prediction.records.push_back({static_cast<std::uint32_t>(clock), held});
    clock += stream.grid_step;
    buffered += record_bytes;
  };
  for (std::size_t first = 0; first < sent.size(); first += per_packet) {
    const std::size_t count = std::min(per_packet, sent.size() - first);
    const std::uint64_t t0 = sent[first].time;
    while (clock < t0) {
      append();
      if (buffered > threshold) break;
    }
    for (std::size_t i = 0; i < count; ++i) {
      held = CurrentValues(stream.layout, sent[first + i]);
      const std::uint64_t time = t0 + i * stream.sample_period;
      while (clock <= time) append();
    }
    if (buffered + count > threshold) {
      buffered = 0;
      prediction.written = prediction.records.size();
    }
  }
  return prediction;
}

// `actual` is the beginning of `predicted`, record for record.
inline ::testing::AssertionResult IsPrefix(const std::vector<Record>& actual,
                                           const std::vector<Record>& predicted) {
  if (actual.size() > predicted.size()) {
    return ::testing::AssertionFailure() << actual.size() << " records, but only "
                                         << predicted.size() << " can be made of what was sent";
  }
  for (std::size_t i = 0; i < actual.size(); ++i) {
    if (!(actual[i] == predicted[i])) {
      return ::testing::AssertionFailure()
             << "record " << i << " of " << actual.size() << " is " << ToText(actual[i])
             << ", predicted " << ToText(predicted[i]);
    }
  }
  return ::testing::AssertionSuccess();
}

// --- The daemon and its simulators ---------------------------------------------------------------

class DaemonRun {
 public:
  struct Sim {
    std::unique_ptr<test::ChildProcess> process;
    SimLog log;
  };

  DaemonRun() { fs::create_directory(devices()); }

  // Ends the daemon and the simulators in order.  Each must exit with 0: a sanitizer report in a
  // child (which changes its exit status) fails the test that ran it.
  ~DaemonRun() {
    if (daemon_) {
      if (daemon_->Running()) daemon_->Signal(stop_signal_);
      EXPECT_EQ(daemon_->WaitForExit(kDeadline), std::optional<int>(0))
          << "acqd\n"
          << Tail(daemon_->Stderr(), 4000);
    }
    for (std::size_t i = 0; i < sims_.size(); ++i) {
      EXPECT_TRUE(EndSim(*sims_[i])) << names_[i] << "\n"
                                     << Tail(sims_[i]->process->Stderr(), 4000);
    }
  }

  DaemonRun(const DaemonRun&) = delete;
  DaemonRun& operator=(const DaemonRun&) = delete;

  const fs::path& dir() const { return work_.path(); }
  fs::path devices() const { return dir() / "devices"; }
  fs::path DataFile(const std::string& name) const { return dir() / "data" / (name + ".dat"); }

  // settings/<name>, written before the daemon reads it.
  void WriteSetting(const std::string& name, const std::string& text) const {
    work_.WriteFile("settings/" + name, text);
  }

  // acqd-sim on the folder of links, logging to <name>.log; `args` name the sensors and options.
  Sim& StartSim(const std::string& name, const std::vector<std::string>& args) {
    std::vector<std::string> all = {"--dir", devices().string(), "--log",
                                    (dir() / (name + ".log")).string()};
    all.insert(all.end(), args.begin(), args.end());
    auto process = std::make_unique<test::ChildProcess>(test::BuiltProgram("acqd-sim"), all, dir(),
                                                        name + ".");
    sims_.push_back(
        std::make_unique<Sim>(Sim{std::move(process), SimLog(dir() / (name + ".log"))}));
    names_.push_back(name);
    return *sims_.back();
  }

  // Ends a simulator in order (its log complete, its links gone); true when it exited with 0.
  static bool EndSim(Sim& sim) {
    if (!sim.process->Running()) return sim.process->WaitForExit(0ms) == std::optional<int>(0);
    sim.process->Signal(SIGTERM);
    return sim.process->WaitForExit(kDeadline) == std::optional<int>(0);
  }

  // acqd (or another build of it, `program`) on the folder of links; `extra` are further options.
  void StartDaemon(const std::vector<std::string>& extra = {},
                   const std::string& program = "acqd") {
    std::vector<std::string> args = {"--device-dir", devices().string()};
    args.insert(args.end(), extra.begin(), extra.end());
    daemon_ =
        std::make_unique<test::ChildProcess>(test::BuiltProgram(program), args, dir(), "acqd.");
  }
  test::ChildProcess& daemon() { return *daemon_; }

  // Runs `program` with `args` as the daemon, ended in order by `stop_signal` (the Windows tests:
  // wine with acqd.exe, which turns SIGINT into the console's Ctrl-C).
  void StartDaemonAs(const std::string& program, const std::vector<std::string>& args,
                     int stop_signal) {
    stop_signal_ = stop_signal;
    daemon_ = std::make_unique<test::ChildProcess>(program, args, dir(), "acqd.");
  }

  // Waits until the sensor `serial` with `uin` is in the sensor list and its identification is
  // over: every identification request has been answered and a stop command came after the last
  // answer.  Requests are only sent before the first stop command, but an answer that the daemon
  // handles late brings one more stop command in the next cycle; with more than one answer the
  // wait goes on for two more cycles, so that such a stop command cannot overtake a request.
  bool WaitIdentified(const Sim& sim, const std::string& serial, std::uint32_t uin) {
    std::size_t answers = 0;
    const bool over = Eventually([&] {
      if (SensorList().find("\"uin\": " + std::to_string(uin) + ",") == std::string::npos) {
        return false;
      }
      std::size_t requests = 0, last_answer = 0, last_stop = 0, index = 0;
      answers = 0;
      for (const auto& line : sim.log.Lines()) {
        ++index;
        if (line.rfind("command," + serial + ",01 ", 0) == 0) ++requests;
        if (line.rfind("ident," + serial + ",", 0) == 0) ++answers, last_answer = index;
        if (line.rfind("command," + serial + ",43 ", 0) == 0) last_stop = index;
      }
      return requests > 0 && answers == requests && last_stop > last_answer;
    });
    if (!over) return false;
    return answers == 1 || (Apply("{}") && Apply("{}"));
  }

  // Hands a request to the daemon as acqd-ctl does (the file appears whole, never over a waiting
  // one) and waits until the daemon has taken it (it deletes the file before applying it).
  bool Request(const std::string& json) {
    return ctl::HandOverRequest(dir().string(), json, ctl::Clock::now() + kDeadline) ==
           ctl::HandOver::kTaken;
  }

  // Request, then waits until it has been applied in full: an empty request handed in after it is
  // taken only by a later cycle.
  bool Apply(const std::string& json) { return Request(json) && Request("{}"); }

  std::string SensorList() const { return ReadText(dir() / "settings" / "sensorList.txt"); }
  bool SensorListExists() const { return fs::exists(dir() / "settings" / "sensorList.txt"); }
  std::string CurData() const { return ReadText(dir() / "settings" / "CurData.txt"); }

  // The "data" of the sensor with `uin` in the current data file; none while it is not there (or
  // the file is being rewritten).
  std::optional<double> CurValue(std::uint32_t uin) const {
    try {
      const rapidjson::Document document = ParseJson(CurData());
      if (!document.IsArray()) return std::nullopt;
      for (const auto& entry : document.GetArray()) {
        const rapidjson::Value* id = FindMember(entry, "uin");
        const rapidjson::Value* data = FindMember(entry, "data");
        if (id && id->IsUint() && id->GetUint() == uin && data && data->IsNumber()) {
          return data->GetDouble();
        }
      }
    } catch (const JsonParseError&) {
    }
    return std::nullopt;
  }

  // The daemon's console status lines ("DevList:0", command texts, "minPeriod=1000", ...), without
  // the echo of log entries, which other threads write between them.
  std::vector<std::string> StatusLines() const {
    std::vector<std::string> lines;
    for (const auto& line : Split(daemon_->Stdout(), '\n')) {
      const bool echo = line.size() >= 9 && line[2] == ':' && line[5] == ':' && line[8] == ' ';
      const bool continued =
          line.empty() || std::string("[]{} ").find(line[0]) != std::string::npos;
      if (!echo && !continued) lines.push_back(line);
    }
    return lines;
  }

  // Where the lines `sequence` follow each other in StatusLines(); -1 if they do not.
  int FindStatusLines(const std::vector<std::string>& sequence) const {
    const std::vector<std::string> lines = StatusLines();
    const auto found = std::search(lines.begin(), lines.end(), sequence.begin(), sequence.end());
    return found == lines.end() ? -1 : static_cast<int>(found - lines.begin());
  }

  // Every daily log file, oldest first.
  std::string DayLog() const {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(dir() / "logs")) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    std::string text;
    for (const auto& file : files) text += ReadText(file);
    return text;
  }

  std::size_t DayLogCount(const std::string& message) const {
    std::size_t count = 0;
    for (const auto& line : Split(DayLog(), '\n')) {
      count += line.size() > 9 && line.compare(9, std::string::npos, message) == 0;
    }
    return count;
  }

  // What the processes said, for failure messages.
  std::string Report() const {
    std::string text;
    if (daemon_) {
      text += "\n--- acqd console ---\n" + Tail(daemon_->Stdout(), 3000);
      text += "\n--- acqd errors ---\n" + Tail(daemon_->Stderr(), 2000);
    }
    text += "\n--- daily log ---\n" + Tail(DayLog(), 4000);
    for (std::size_t i = 0; i < sims_.size(); ++i) {
      text += "\n--- " + names_[i] + " events ---\n" + Tail(sims_[i]->log.Events(), 2000);
      text += "\n--- " + names_[i] + " errors ---\n" + Tail(sims_[i]->process->Stderr(), 1000);
    }
    return text;
  }

 private:
  test::ScopedWorkDir work_;
  std::vector<std::unique_ptr<Sim>> sims_;
  std::vector<std::string> names_;
  std::unique_ptr<test::ChildProcess> daemon_;
  int stop_signal_ = SIGTERM;
};

// A "start" 1 entry: record into data/<file>.dat with `layout`, the sensor started with data type
// `data_type` (byte 4 of the start command 53 03 01 01 <type>).
inline std::string StartEntry(const std::string& name, const std::string& file,
                              const std::string& layout, int data_type) {
  const std::string command =
      ctl::CommandText({0x53, 0x03, 0x01, 0x01, static_cast<std::uint8_t>(data_type)});
  return "\"" + name + "\": {\"start\": 1, \"fileName\": \"" + file + "\", \"command\": \"" +
         command + "\", \"structFormat\": \"" + layout + "\"}";
}

inline std::string StopEntry(const std::string& name) { return "\"" + name + "\": {\"start\": 0}"; }

// The member name that addresses a sensor in a request: its UIN as a signed 32-bit number.
inline std::string RequestName(std::uint32_t uin) { return ctl::RequestMemberName(uin); }

// One object of the sensor list file, in its layout, and the whole list.
inline std::string ListEntry(int sensor_id, std::uint32_t uin, int type, int sub_type) {
  return "    {\n        \"sensorId\": " + std::to_string(sensor_id) +
         ",\n        \"uin\": " + std::to_string(uin) +
         ",\n        \"type\": " + std::to_string(type) +
         ",\n        \"subType\": " + std::to_string(sub_type) +
         ",\n        \"version\": \"1.0.0\"\n    }";
}

inline std::string ListOf(const std::vector<std::string>& entries) {
  std::string text = "[\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    text += entries[i] + (i + 1 < entries.size() ? ",\n" : "\n");
  }
  return text + "]";
}

}  // namespace acqd::e2e
