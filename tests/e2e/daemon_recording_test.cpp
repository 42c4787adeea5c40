// The whole daemon recording simulated sensors: every recording file is compared record by record
// with the records predicted from what the simulator sent.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstring>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "daemon_harness.h"

namespace acqd::e2e {
namespace {

constexpr const char* kInt32Type = R"([{"type": 1, "subType": 1, "dataFormat": "int32"}])";

// The value an int32 sensor without offset sends as sample k is k - 10000; the index back.
double SampleIndex(double value) { return value + 10000; }

TEST(DaemonRecording, RecordsFromRequestToFileUntilTheStop) {
  DaemonRun run;
  run.WriteSetting("measuringFrequency.txt", R"({"1": 1000})");
  run.WriteSetting("Types.txt", kInt32Type);
  DaemonRun::Sim& sim =
      run.StartSim("sim", {"--sensor", "serial=REC1,uin=1001,period=1000,samples=5"});
  run.StartDaemon();
  ASSERT_TRUE(run.WaitIdentified(sim, "REC1", 1001)) << run.Report();

  ASSERT_TRUE(run.Request("{" + StartEntry("1001", "rec", "int32", 1) + "}"));
  ASSERT_TRUE(Eventually([&] { return sim.log.Count("start,REC1,1") == 1; })) << run.Report();
  EXPECT_TRUE(Eventually([&] {
    return run.FindStatusLines({"000000005303010101", "2", "minPeriod=1000"}) >= 0;
  })) << run.Report();

  // Stopped while the sensor streams; what the daemon had received by then (the current data file
  // shows a sample it handled) is in the file.
  double seen = 0;
  ASSERT_TRUE(Eventually([&] {
    seen = SampleIndex(run.CurValue(1001).value_or(-20000));
    return seen >= 300;
  })) << run.Report();
  const std::size_t stops = sim.log.Count("stop,REC1");
  ASSERT_TRUE(run.Apply("{" + StopEntry("1001") + "}"));
  ASSERT_TRUE(Eventually([&] { return sim.log.Count("stop,REC1") == stops + 1; })) << run.Report();

  const auto records = ReadRecords(run.DataFile("rec"), 1);
  const Prediction predicted =
      Predict(sim.log.Samples("REC1"), {sim::Layout::kInt32, 5, 1000, 1000});
  EXPECT_TRUE(FileIsWholeRecords(run.DataFile("rec"), 1));
  EXPECT_TRUE(IsPrefix(records, predicted.records));
  EXPECT_GE(records.size(), seen + 1);
  EXPECT_EQ(records.size() % 5, 0u) << "records end with a whole packet";
  // The first record as bytes: time 0, -10000.0f.
  EXPECT_EQ(test::Hex(ReadText(run.DataFile("rec")).substr(0, 8)), "00 00 00 00 00 40 1C C6");

  // The current data file ends with the last value recorded, in its layout.
  ASSERT_FALSE(records.empty());
  const std::string last = std::to_string(static_cast<int>(records.back().values[0])) + ".0";
  EXPECT_TRUE(Eventually([&] {
    return run.CurData() ==
           "[\n    {\n        \"sensorId\": 1,\n        \"uin\": 1001,\n        \"data\": " + last +
               "\n    }\n]";
  })) << run.CurData();
}

// One sensor per layout, each with a packet budget so that the stream ends with records still
// buffered.  The 3i32 sensor samples at twice the grid step: every second grid time before a
// packet carries the value held from the packet before.
struct LayoutCase {
  const char* layout;
  sim::Layout code;
  int data_type;
  std::uint32_t period;
  int samples;
};

constexpr LayoutCase kLayouts[] = {
    {"int16", sim::Layout::kInt16, 2, 1000, 4}, {"int32", sim::Layout::kInt32, 2, 1000, 4},
    {"str32", sim::Layout::kStr32, 2, 1000, 4}, {"2i32", sim::Layout::k2i32, 2, 1000, 4},
    {"3i32", sim::Layout::k3i32, 1, 2000, 3},
};
constexpr int kPackets = 5;
constexpr std::uint32_t kGridStep = 1000;  // data type 2, the highest one started

class DaemonLayouts : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(DaemonLayouts, EveryLayoutIsRecordedExactlyWithItsTail) {
  DaemonRun run;
  run.WriteSetting("measuringFrequency.txt", R"({"1": 500, "2": 1000})");
  std::string types = "[";
  std::vector<std::string> args = GetParam();
  std::string request = "{";
  for (int i = 0; i < 5; ++i) {
    const LayoutCase& c = kLayouts[i];
    const std::string serial = "LAY" + std::to_string(i + 1);
    types += std::string(i ? ", " : "") + "{\"type\": " + std::to_string(11 + i) +
             ", \"subType\": 0, \"dataFormat\": \"" + c.layout + "\"}";
    args.push_back("--sensor");
    args.push_back("serial=" + serial + ",uin=" + std::to_string(3001 + i) +
                   ",type=" + std::to_string(11 + i) + ",subtype=0,layout=" + c.layout +
                   ",period=" + std::to_string(c.period) + ",samples=" + std::to_string(c.samples) +
                   ",packets=" + std::to_string(kPackets));
    request += std::string(i ? ", " : "") +
               StartEntry(std::to_string(3001 + i), c.layout, c.layout, c.data_type);
  }
  run.WriteSetting("Types.txt", types + "]");
  DaemonRun::Sim& sim = run.StartSim("sim", args);
  run.StartDaemon();
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(run.WaitIdentified(sim, "LAY" + std::to_string(i + 1), 3001 + i)) << run.Report();
  }

  ASSERT_TRUE(run.Request(request + "}"));
  // Each stream has ended and the daemon has handled all of it: the current data file shows the
  // last sample's first value (no earlier packet ends with the same one).
  for (int i = 0; i < 5; ++i) {
    const std::string serial = "LAY" + std::to_string(i + 1);
    const auto total = static_cast<std::size_t>(kLayouts[i].samples * kPackets);
    ASSERT_TRUE(Eventually([&] {
      const auto sent = sim.log.Samples(serial);
      return sent.size() == total &&
             run.CurValue(3001 + i) == CurrentValues(kLayouts[i].code, sent.back())[0];
    })) << kLayouts[i].layout
        << run.Report();
  }

  std::vector<Prediction> predicted;
  for (int i = 0; i < 5; ++i) {
    const LayoutCase& c = kLayouts[i];
    predicted.push_back(Predict(sim.log.Samples("LAY" + std::to_string(i + 1)),
                                {c.code, c.samples, c.period, kGridStep}));
    // The batches written so far; the rest waits in the daemon's buffer.
    const auto records = ReadRecords(run.DataFile(c.layout), sim::ValuesPerSample(c.code));
    EXPECT_LT(predicted[i].written, predicted[i].records.size()) << c.layout;
    EXPECT_EQ(records.size(), predicted[i].written) << c.layout;
  }

  std::string stop = "{";
  for (int i = 0; i < 5; ++i) {
    stop += std::string(i ? ", " : "") + StopEntry(std::to_string(3001 + i));
  }
  ASSERT_TRUE(run.Apply(stop + "}"));
  for (int i = 0; i < 5; ++i) {
    const LayoutCase& c = kLayouts[i];
    const int values = sim::ValuesPerSample(c.code);
    EXPECT_TRUE(FileIsWholeRecords(run.DataFile(c.layout), values)) << c.layout;
    const auto records = ReadRecords(run.DataFile(c.layout), values);
    EXPECT_EQ(records.size(), predicted[i].records.size()) << c.layout;
    EXPECT_TRUE(IsPrefix(records, predicted[i].records)) << c.layout;
    // The stop command reaches the sensor: the one after its identification and this one.
    EXPECT_TRUE(Eventually([&] {
      return sim.log.Count("command,LAY" + std::to_string(i + 1) + ",43 03 01 01 03") >= 2;
    })) << c.layout;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, DaemonLayouts,
    ::testing::Values(std::vector<std::string>{},
                      std::vector<std::string>{"--noise", "11", "--split", "--seed", "7"}),
    [](const auto& info) { return info.param.empty() ? "Clean" : "NoisySplit"; });

// Bytes a terminal in its default (cooked) mode would translate, drop or act on: line feed,
// carriage return, XON, XOFF, NUL and 0xFF.
const std::set<std::uint8_t> kTerminalBytes = {0x0A, 0x0D, 0x11, 0x13, 0x00, 0xFF};

void AddBytes(std::set<std::uint8_t>& into, std::uint32_t value, int size) {
  for (int i = 0; i < size; ++i) into.insert(static_cast<std::uint8_t>(value >> (8 * i)));
}

TEST(DaemonRecording, BytesATerminalWouldTranslateArriveUnchanged) {
  DaemonRun run;
  // A sample period of 1001 us: the sample times' low byte runs through every value.
  run.WriteSetting("measuringFrequency.txt", R"({"1": 999})");
  run.WriteSetting("Types.txt", R"([{"type": 2573, "subType": 4881, "dataFormat": "2i32"},
                                    {"type": 255, "subType": 65280, "dataFormat": "2i32"}])");
  struct Sensor {
    std::string serial;
    std::uint32_t uin;
    int type, sub_type, id;
    std::int32_t offset;  // sample k: offset - 10000 + k, and 1000 more
  } sensors[] = {
      {"CTL1", 0x0D0A1311, 0x0A0D, 0x1311, 0x13, 0x0A0D00 + 10000},
      {"CTL2", 0xFF1100FF, 0x00FF, 0xFF00, 0x0A, -0x0A0D00 + 10000},
  };
  std::vector<std::string> args;
  std::string start = "{", stop = "{";
  std::set<std::uint8_t> identity_bytes;
  for (const Sensor& s : sensors) {
    args.push_back("--sensor");
    args.push_back(
        "serial=" + s.serial + ",uin=" + std::to_string(s.uin) + ",type=" + std::to_string(s.type) +
        ",subtype=" + std::to_string(s.sub_type) + ",id=" + std::to_string(s.id) +
        ",layout=2i32,period=1001,samples=1,packets=300,offset=" + std::to_string(s.offset));
    start += std::string(start.size() > 1 ? ", " : "") +
             StartEntry(RequestName(s.uin), s.serial, "2i32", 1);
    stop += std::string(stop.size() > 1 ? ", " : "") + StopEntry(RequestName(s.uin));
    AddBytes(identity_bytes, s.uin, 4);
    AddBytes(identity_bytes, s.type, 2);
    AddBytes(identity_bytes, s.sub_type, 2);
    AddBytes(identity_bytes, s.id, 1);
  }
  DaemonRun::Sim& sim = run.StartSim("sim", args);
  run.StartDaemon();
  for (const Sensor& s : sensors) {
    ASSERT_TRUE(run.WaitIdentified(sim, s.serial, s.uin)) << run.Report();
  }
  EXPECT_EQ(run.SensorList(), ListOf({ListEntry(0x13, 0x0D0A1311, 0x0A0D, 0x1311),
                                      ListEntry(0x0A, 0xFF1100FF, 0x00FF, 0xFF00)}));

  // The second sensor's UIN has its top bit set: the request names it "-15662849".
  ASSERT_TRUE(run.Request(start + "}"));
  for (const Sensor& s : sensors) {
    ASSERT_TRUE(Eventually([&] {
      const auto sent = sim.log.Samples(s.serial);
      return sent.size() == 300 &&
             run.CurValue(s.uin) == static_cast<double>(sent.back().values[0]);
    })) << s.serial
        << run.Report();
  }
  ASSERT_TRUE(run.Apply(stop + "}"));

  std::set<std::uint8_t> value_bytes, time_bytes;
  for (const Sensor& s : sensors) {
    const auto sent = sim.log.Samples(s.serial);
    for (const auto& sample : sent) {
      AddBytes(time_bytes, sample.time, 4);
      for (const std::int32_t value : sample.values) {
        AddBytes(value_bytes, static_cast<std::uint32_t>(value), 4);
      }
    }
    const auto records = ReadRecords(run.DataFile(s.serial), 2);
    const Prediction predicted = Predict(sent, {sim::Layout::k2i32, 1, 1001, 1001});
    EXPECT_EQ(records.size(), 300u) << s.serial;
    EXPECT_TRUE(IsPrefix(records, predicted.records)) << s.serial;
  }
  // The test sent what it means to send.
  for (const std::uint8_t byte : kTerminalBytes) {
    EXPECT_EQ(identity_bytes.count(byte), 1u) << int{byte};
    EXPECT_EQ(value_bytes.count(byte), 1u) << int{byte};
    EXPECT_EQ(time_bytes.count(byte), 1u) << int{byte};
  }
}

// SIGTERM and SIGHUP both stop the daemon in order.
class DaemonStopSignals : public ::testing::TestWithParam<int> {};

TEST_P(DaemonStopSignals, AStopSignalDuringARecordingLosesNothingRecorded) {
  DaemonRun run;
  run.WriteSetting("measuringFrequency.txt", R"({"1": 1000})");
  run.WriteSetting("Types.txt", kInt32Type);
  // TERM1 sends four packets and falls silent with its last one still buffered by the daemon;
  // TERM2 streams on until the end.
  DaemonRun::Sim& sim =
      run.StartSim("sim", {"--period", "1000", "--samples", "5", "--sensor",
                           "serial=TERM1,uin=4001,packets=4", "--sensor", "serial=TERM2,uin=4002"});
  run.StartDaemon();
  ASSERT_TRUE(run.WaitIdentified(sim, "TERM1", 4001)) << run.Report();
  ASSERT_TRUE(run.WaitIdentified(sim, "TERM2", 4002)) << run.Report();
  ASSERT_TRUE(run.Request("{" + StartEntry("4001", "quiet", "int32", 1) + ", " +
                          StartEntry("4002", "busy", "int32", 1) + "}"));

  const Stream stream{sim::Layout::kInt32, 5, 1000, 1000};
  double seen = 0;
  ASSERT_TRUE(Eventually([&] {
    seen = SampleIndex(run.CurValue(4002).value_or(-20000));
    return sim.log.Samples("TERM1").size() == 20 && run.CurValue(4001) == 19 - 10000 && seen >= 200;
  })) << run.Report();
  const Prediction quiet = Predict(sim.log.Samples("TERM1"), stream);
  ASSERT_LT(quiet.written, quiet.records.size());
  EXPECT_EQ(ReadRecords(run.DataFile("quiet"), 1).size(), quiet.written);

  run.daemon().Signal(GetParam());
  EXPECT_EQ(run.daemon().WaitForExit(kDeadline), std::optional<int>(0)) << run.Report();
  ASSERT_TRUE(DaemonRun::EndSim(sim));  // its log is complete now

  EXPECT_EQ(ReadRecords(run.DataFile("quiet"), 1), quiet.records);
  // The busy sensor: every record up to a sample the daemon is known to have handled, and
  // nothing that was not sent.
  const auto busy = ReadRecords(run.DataFile("busy"), 1);
  EXPECT_TRUE(FileIsWholeRecords(run.DataFile("busy"), 1));
  EXPECT_TRUE(IsPrefix(busy, Predict(sim.log.Samples("TERM2"), stream).records));
  EXPECT_GE(busy.size(), seen + 1);
  EXPECT_EQ(busy.size() % 5, 0u) << "records end with a whole packet";
}

INSTANTIATE_TEST_SUITE_P(Signals, DaemonStopSignals, ::testing::Values(SIGTERM, SIGHUP),
                         [](const auto& info) { return std::string(strsignal(info.param)); });

// A file-size limit reached by the recordings: each write past it fails (EFBIG, not SIGXFSZ), is
// logged once with its reason, and the daemon goes on; the records it could not write are counted
// at the stop.
TEST(DaemonRecording, AFileSizeLimitFailsTheWritesAndTheDaemonGoesOn) {
  DaemonRun run;
  run.WriteSetting("measuringFrequency.txt", R"({"1": 1000})");
  run.WriteSetting("Types.txt", kInt32Type);
  DaemonRun::Sim& sim =
      run.StartSim("sim", {"--period", "1000", "--samples", "5", "--sensor", "serial=BIG1,uin=5001",
                           "--sensor", "serial=BIG2,uin=5002"});
  run.StartDaemon();
  constexpr rlim_t kLimit = 4096;  // 512 records of 8 bytes
  const rlimit limit{kLimit, kLimit};
  ASSERT_EQ(prlimit(run.daemon().pid(), RLIMIT_FSIZE, &limit, nullptr), 0);
  ASSERT_TRUE(run.WaitIdentified(sim, "BIG1", 5001)) << run.Report();
  ASSERT_TRUE(run.WaitIdentified(sim, "BIG2", 5002)) << run.Report();
  ASSERT_TRUE(run.Request("{" + StartEntry("5001", "big1", "int32", 1) + ", " +
                          StartEntry("5002", "big2", "int32", 1) + "}"));

  for (const char* name : {"big1", "big2"}) {
    const std::string line =
        std::string("Cannot write recording file data//") + name + ".dat (File too large)";
    EXPECT_TRUE(Eventually([&] { return run.DayLog().find(line) != std::string::npos; }))
        << run.Report();
  }
  // Both sensors are still handled well after their files stopped growing.
  for (const std::uint32_t uin : {5001u, 5002u}) {
    EXPECT_TRUE(Eventually([&] { return SampleIndex(run.CurValue(uin).value_or(-20000)) > 2000; }))
        << run.Report();
  }
  EXPECT_TRUE(run.daemon().Running());
  run.daemon().Signal(SIGTERM);
  EXPECT_EQ(run.daemon().WaitForExit(kDeadline), std::optional<int>(0)) << run.Report();

  const Stream stream{sim::Layout::kInt32, 5, 1000, 1000};
  for (const char* name : {"big1", "big2"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(fs::file_size(run.DataFile(name)), kLimit);
    EXPECT_TRUE(IsPrefix(
        ReadRecords(run.DataFile(name), 1),
        Predict(sim.log.Samples(name == std::string("big1") ? "BIG1" : "BIG2"), stream).records));
    const std::string dropped = std::string("Recording file data//") + name + ".dat: ";
    EXPECT_NE(run.DayLog().find(dropped), std::string::npos) << run.DayLog();
  }
  EXPECT_NE(run.DayLog().find("records could not be written and are dropped"), std::string::npos);
}

}  // namespace
}  // namespace acqd::e2e
