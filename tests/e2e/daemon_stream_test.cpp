// The whole daemon on streams that go wrong: line noise full of ':', garbled timestamps, a sensor
// whose clock starts again, a sensor restarted while it streams, and a re-identification with
// another layout.  Each recording is compared record by record with what the simulator sent.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "daemon_harness.h"

namespace acqd::e2e {
namespace {

constexpr const char* kInt32Type = R"([{"type": 1, "subType": 1, "dataFormat": "int32"}])";
// 1 kHz samples on the 1 ms grid: every sample is one record, at its own time.
const Stream kStream{sim::Layout::kInt32, 10, 1000, 1000};

double SampleIndex(double value) { return value + 10000; }

// A sensor streaming into data/<file>.dat, with `sim_options` for the simulator.
class StreamRun {
 public:
  // `sensor` adds settings to the sensor's (",key=value..."); `samples` per packet.
  StreamRun(const std::vector<std::string>& sim_options, const std::string& file,
            const std::string& sensor = "", int samples = 10)
      : sim_(Start(sim_options, sensor, samples)) {
    ok_ = run_.WaitIdentified(sim_, "STR1", 1001) &&
          run_.Request("{" + StartEntry("1001", file, "int32", 1) + "}") &&
          Eventually([&] { return sim_.log.Count("start,STR1,1") == 1; });
  }
  bool ok() const { return ok_; }
  DaemonRun& run() { return run_; }
  DaemonRun::Sim& sim() { return sim_; }

  // Waits until the daemon has handled at least `samples` more samples of the current stream.
  bool Handled(double samples) {
    return Eventually([&] { return SampleIndex(run_.CurValue(1001).value_or(-20000)) >= samples; });
  }
  // Stops the recording and waits until the sensor has stopped streaming.
  bool Stop() {
    const std::size_t stops = sim_.log.Count("stop,STR1");
    return run_.Apply("{" + StopEntry("1001") + "}") &&
           Eventually([&] { return sim_.log.Count("stop,STR1") > stops; });
  }

 private:
  DaemonRun::Sim& Start(const std::vector<std::string>& sim_options, const std::string& sensor,
                        int samples) {
    run_.WriteSetting("measuringFrequency.txt", R"({"1": 1000})");
    run_.WriteSetting("Types.txt", kInt32Type);
    std::vector<std::string> args = sim_options;
    args.insert(args.end(), {"--period", "1000", "--samples", std::to_string(samples), "--sensor",
                             "serial=STR1,uin=1001" + sensor});
    DaemonRun::Sim& sim = run_.StartSim("sim", args);
    run_.StartDaemon();
    return sim;
  }

  DaemonRun run_;
  DaemonRun::Sim& sim_;
  bool ok_ = false;
};

// Records i = 0, 1, ...: sample i of `samples`, at i grid steps.
::testing::AssertionResult AreTheSamples(const std::vector<Record>& records,
                                         const std::vector<SentSample>& samples) {
  std::vector<SentSample> timed;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    timed.push_back({static_cast<std::uint32_t>(i * kStream.grid_step), samples[i].values});
  }
  return IsPrefix(records, Predict(timed, kStream).records);
}

// 200 bytes of ':'-laden noise before every frame: 20 kB/s, past the 60,000 bytes that once
// locked the reader for good within 3 s.
TEST(DaemonStreams, LineNoiseFullOfColonsNeverLocksTheReader) {
  StreamRun stream({"--colon-noise", "200"}, "noisy");
  ASSERT_TRUE(stream.ok()) << stream.run().Report();
  ASSERT_TRUE(stream.Handled(5000)) << stream.run().Report();
  ASSERT_TRUE(stream.Stop()) << stream.run().Report();

  const auto records = ReadRecords(stream.run().DataFile("noisy"), 1);
  EXPECT_GE(records.size(), 5000u);
  EXPECT_TRUE(IsPrefix(records, Predict(stream.sim().log.Samples("STR1"), kStream).records));
  EXPECT_EQ(stream.run().DayLog().find("AllReceived>60000"), std::string::npos);
}

// Packets whose T0 the simulator garbled (10 s ahead, or near 2^31), alone and two in a row.  Each
// costs at most its own samples: every record lies on the next grid time and carries the sample
// sent at that time, or, at a garbled packet's times, the value held from the last good sample
// before it.  A garbled T0 taken as the stream's would instead fill records towards it with a
// held value, ahead of the samples really sent, and lose the real ones behind the clock.
TEST(DaemonStreams, AGarbledTimestampCostsAtMostItsOwnPacket) {
  StreamRun stream({"--garble", "100/230/231/400"}, "garbled");
  ASSERT_TRUE(stream.ok()) << stream.run().Report();
  ASSERT_TRUE(stream.Handled(5000)) << stream.run().Report();
  ASSERT_TRUE(stream.Stop()) << stream.run().Report();

  // What the sensor sent: every sample at its true time, and the packets that went out garbled.
  struct Garbled {
    std::uint32_t first;    // true time of its first sample
    std::uint32_t sent_t0;  // the T0 it said
  };
  std::vector<Garbled> garbled;
  for (const auto& line : stream.sim().log.Lines()) {
    if (line.rfind("garble,STR1,", 0) != 0) continue;
    const auto fields = Split(line, ',');
    garbled.push_back({static_cast<std::uint32_t>(std::stoul(fields.at(2))),
                       static_cast<std::uint32_t>(std::stoul(fields.at(3)))});
  }
  ASSERT_EQ(garbled.size(), 4u) << stream.sim().log.Events();
  const std::uint32_t span = kStream.samples_per_packet * kStream.sample_period;
  const auto garbled_at = [&](std::uint32_t time) {
    for (const auto& g : garbled) {
      if (time >= g.first && time < g.first + span) return true;
    }
    return false;
  };
  std::map<std::uint32_t, std::int32_t> sent;
  for (const auto& sample : stream.sim().log.Samples("STR1"))
    sent[sample.time] = sample.values.at(0);

  const auto records = ReadRecords(stream.run().DataFile("garbled"), 1);
  ASSERT_GE(records.size(), 5000u);
  ASSERT_LE(records.size(), sent.size()) << "records beyond what was sent";
  // The first good sample at or after `time`.
  const auto next_good = [&](std::uint32_t time) {
    auto at = sent.lower_bound(time);
    while (at != sent.end() && garbled_at(at->first)) ++at;
    return at == sent.end() ? std::optional<float>()
                            : std::optional<float>(static_cast<float>(at->second));
  };
  float held = 0;
  bool taken_next = false;  // within a garbled streak, the fill has passed to the next good sample
  std::size_t filled = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const std::uint32_t time = static_cast<std::uint32_t>(i * kStream.grid_step);
    ASSERT_EQ(records[i].time, time) << "record " << i;
    ASSERT_EQ(sent.count(time), 1u) << "record " << i << " lies where nothing was sent";
    if (garbled_at(time)) {
      // Filled as any short gap: the value held from before, then (once a flush batch is full)
      // the first sample of the packet that ends the gap.
      const float value = records[i].values[0];
      taken_next = taken_next || (value != held && next_good(time) == value);
      ASSERT_EQ(value, taken_next ? *next_good(time) : held)
          << "record " << i << " in a garbled packet";
      ++filled;
    } else {
      taken_next = false;
      held = static_cast<float>(sent[time]);
      ASSERT_EQ(records[i].values[0], held) << "record " << i << " is not the sample sent then";
    }
  }
  EXPECT_EQ(filled, garbled.size() * kStream.samples_per_packet);

  // One line per streak of dropped packets, naming its first.
  const auto dropped = [](std::uint32_t t0) {
    return "Packet of type 65 from UIN 1001 dropped: T0=" + std::to_string(t0) +
           " does not continue the stream";
  };
  const DaemonRun& run = stream.run();
  EXPECT_EQ(run.DayLogCount(dropped(garbled[0].sent_t0)), 1u) << run.Report();
  EXPECT_EQ(run.DayLogCount(dropped(garbled[1].sent_t0)), 1u) << run.Report();
  EXPECT_EQ(run.DayLogCount(dropped(garbled[3].sent_t0)), 1u) << run.Report();
  std::size_t drop_lines = 0;
  for (const auto& line : Split(run.DayLog(), '\n'))
    drop_lines += line.find(" dropped: ") != std::string::npos;
  EXPECT_EQ(drop_lines, 3u) << run.Report();
  EXPECT_EQ(run.DayLog().find("a gap of"), std::string::npos);
  EXPECT_EQ(run.DayLog().find("clock went back"), std::string::npos);
}

// A start passed through ("start" 2) makes the sensor begin again at sample 0 and time 0 while the
// recording runs on, as a reset would: the new time base is followed at the next grid time.
TEST(DaemonStreams, ASensorWhoseClockStartsAgainIsRecordedOnWithoutGapOrLoss) {
  StreamRun stream({}, "reset");
  ASSERT_TRUE(stream.ok()) << stream.run().Report();
  ASSERT_TRUE(stream.Handled(500)) << stream.run().Report();
  ASSERT_TRUE(stream.run().Request(R"({"1001": {"start": 2, "command": "000000005303010101"}})"));
  ASSERT_TRUE(Eventually([&] { return stream.sim().log.Count("start,STR1,1") == 2; }));
  ASSERT_TRUE(Eventually([&] { return stream.sim().log.Sessions("STR1").back().size() >= 500; }));
  ASSERT_TRUE(stream.Stop()) << stream.run().Report();

  const auto sessions = stream.sim().log.Sessions("STR1");
  ASSERT_EQ(sessions.size(), 2u);
  std::vector<SentSample> both = sessions[0];
  both.insert(both.end(), sessions[1].begin(), sessions[1].end());
  const auto records = ReadRecords(stream.run().DataFile("reset"), 1);
  EXPECT_GE(records.size(), sessions[0].size() + 400);
  EXPECT_TRUE(AreTheSamples(records, both));
  EXPECT_EQ(stream.run().DayLog().find("dropped"), std::string::npos);
  EXPECT_NE(stream.run().DayLog().find("the sensor's clock went back"), std::string::npos);
}

// Each new "start" 1 while the sensor streams begins a new file, which holds the new stream only,
// from its first sample, whatever of the old one was still on the line.
TEST(DaemonStreams, RestartingAStreamingSensorGivesEachFileItsOwnStream) {
  StreamRun stream({}, "restart0");
  ASSERT_TRUE(stream.ok()) << stream.run().Report();
  constexpr int kRestarts = 6;
  for (int r = 1; r <= kRestarts; ++r) {
    ASSERT_TRUE(stream.Handled(100 + 37 * r)) << stream.run().Report();
    ASSERT_TRUE(stream.run().Request(
        "{" + StartEntry("1001", "restart" + std::to_string(r), "int32", 1) + "}"));
    ASSERT_TRUE(Eventually(
        [&] { return stream.sim().log.Count("start,STR1,1") == static_cast<std::size_t>(r + 1); }));
  }
  ASSERT_TRUE(stream.Handled(100)) << stream.run().Report();
  ASSERT_TRUE(stream.Stop()) << stream.run().Report();

  const auto sessions = stream.sim().log.Sessions("STR1");
  ASSERT_EQ(sessions.size(), static_cast<std::size_t>(kRestarts + 1));
  for (int r = 0; r <= kRestarts; ++r) {
    SCOPED_TRACE(r);
    const auto file = stream.run().DataFile("restart" + std::to_string(r));
    const auto records = ReadRecords(file, 1);
    EXPECT_GE(records.size(), 100u);
    EXPECT_TRUE(FileIsWholeRecords(file, 1));
    EXPECT_TRUE(IsPrefix(records, Predict(sessions[r], kStream).records));
  }
}

// The sensor identifies itself again (asked through "start" 2) after its type's layout changed in
// Types.txt: the recording ends at once, and its file holds only records of the old size.
TEST(DaemonStreams, AReidentificationWithAnotherLayoutEndsTheRecordingAtOnce) {
  StreamRun stream({}, "layout");
  ASSERT_TRUE(stream.ok()) << stream.run().Report();
  ASSERT_TRUE(stream.Handled(300)) << stream.run().Report();
  stream.run().WriteSetting("Types.txt", R"([{"type": 1, "subType": 1, "dataFormat": "3i32"}])");
  ASSERT_TRUE(stream.run().Request(R"({"1001": {"start": 2, "command": "00000000010100"}})"));
  ASSERT_TRUE(Eventually([&] {
    return stream.run().DayLog().find(
               "Recording file data//layout.dat ended: the sensor (UIN "
               "1001, type 1/1) identified itself again with another "
               "sample layout") != std::string::npos;
  })) << stream.run().Report();
  ASSERT_TRUE(Eventually([&] { return stream.sim().log.Count("stop,STR1") >= 2; }))
      << stream.run().Report();

  const auto file = stream.run().DataFile("layout");
  EXPECT_TRUE(FileIsWholeRecords(file, 1));
  const auto records = ReadRecords(file, 1);
  EXPECT_GE(records.size(), 300u);
  EXPECT_TRUE(IsPrefix(records, Predict(stream.sim().log.Samples("STR1"), kStream).records));
}

// acqd stopped (SIGSTOP) while a sensor streams int16 samples at 33,333/s on a 30 us grid: once
// its queue is full the simulator drops 3 s of samples, so the stream resumes 100,000 grid steps
// later, too long a gap to fill.  The recording goes on at the sensor's own times.
TEST(DaemonStreams, AfterAGapTooLongToFillTheRecordingGoesOnAtTheSensorsTimes) {
  DaemonRun run;
  run.WriteSetting("measuringFrequency.txt", R"({"1": 33333})");  // period 1000000 / 33333 = 30 us
  run.WriteSetting("Types.txt", R"([{"type": 1, "subType": 1, "dataFormat": "int16"}])");
  DaemonRun::Sim& sim = run.StartSim("sim", {"--layout", "int16", "--period", "30", "--samples",
                                             "123", "--sensor", "serial=GAP1,uin=1001"});
  run.StartDaemon();
  ASSERT_TRUE(run.WaitIdentified(sim, "GAP1", 1001)) << run.Report();
  ASSERT_TRUE(run.Request("{" + StartEntry("1001", "gap", "int16", 1) + "}"));
  ASSERT_TRUE(Eventually([&] { return sim.log.Count("start,GAP1,1") == 1; }));
  ASSERT_TRUE(Eventually([&] { return sim.log.Count("sample,GAP1,") >= 20000; }));

  run.daemon().Signal(SIGSTOP);
  // Stopped until the simulator has dropped 3 s of samples (fixed sleeps would race the line).
  const auto dropped = [&] {
    std::size_t count = 0;
    for (const auto& line : sim.log.Lines()) {
      if (line.rfind("drop,GAP1,", 0) == 0) count += std::stoul(line.substr(10));
    }
    return count;
  };
  const bool gap = Eventually([&] { return dropped() >= 100000; });
  run.daemon().Signal(SIGCONT);
  ASSERT_TRUE(gap) << sim.log.Events();
  // The simulator's queue drains first (samples from before the gap, logged as they go out);
  // then 20,000 from after it, the first of which lies more than a second after its predecessor.
  const auto sent_after_gap = [&] {
    std::size_t count = 0;
    std::uint32_t previous = 0;
    bool after = false;
    for (const auto& sample : sim.log.Samples("GAP1")) {
      if (sample.time - previous > 1000000) after = true;
      previous = sample.time;
      count += after;
    }
    return count;
  };
  ASSERT_TRUE(Eventually([&] { return sent_after_gap() >= 20000; }));
  const std::size_t stops = sim.log.Count("stop,GAP1");
  ASSERT_TRUE(run.Apply("{" + StopEntry("1001") + "}"));
  ASSERT_TRUE(Eventually([&] { return sim.log.Count("stop,GAP1") > stops; }));

  // Every record is the sample sent at its time, or lies where no sample was sent (a gap filled).
  std::map<std::uint32_t, std::int32_t> sample_at;
  for (const auto& sample : sim.log.Samples("GAP1")) sample_at[sample.time] = sample.values[0];
  const auto records = ReadRecords(run.DataFile("gap"), 1);
  ASSERT_FALSE(records.empty());
  std::size_t matched_after_gap = 0;
  const std::uint32_t resumed = std::prev(sample_at.end())->first - 19000 * 30;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i > 0) {
      ASSERT_GT(records[i].time, records[i - 1].time) << i;
    }
    const auto found = sample_at.find(records[i].time);
    if (found == sample_at.end()) continue;
    ASSERT_EQ(records[i].values[0], static_cast<float>(found->second)) << i;
    if (records[i].time >= resumed) ++matched_after_gap;
  }
  EXPECT_GE(matched_after_gap, 10000u);
  EXPECT_NE(run.DayLog().find("Recording file data//gap.dat: a gap of "), std::string::npos)
      << records.size() << " records, the last at " << records.back().time;
}

// --- Single line faults, end to end (acqd-sim's lose, shift, flip, t0 and react settings) --------

// Every record lies on the grid from 0 and carries the sample the sensor took at its time, except
// at the times of the packets that the line lost or garbled: there a record may carry any value
// the sensor sent (the held one, or the next good packet's first), but still at its own time.
::testing::AssertionResult OnTheSensorsTimes(const std::vector<Record>& records,
                                             const DaemonRun::Sim& sim, std::uint32_t span) {
  std::map<std::uint32_t, std::int32_t> sent;
  std::set<std::int32_t> values;
  for (const auto& sample : sim.log.Samples("STR1")) {
    sent[sample.time] = sample.values.at(0);
    values.insert(sample.values.at(0));
  }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> faulted;  // [from, to)
  for (const auto& line : sim.log.Lines()) {
    if (line.rfind("garble,STR1,", 0) != 0 && line.rfind("lose,STR1,", 0) != 0) continue;
    const std::uint32_t t0 = static_cast<std::uint32_t>(std::stoul(Split(line, ',').at(2)));
    faulted.emplace_back(t0, t0 + span);
  }
  const auto is_faulted = [&](std::uint32_t time) {
    return std::any_of(faulted.begin(), faulted.end(),
                       [&](const auto& f) { return time >= f.first && time < f.second; });
  };
  if (records.size() > sent.size() + 1000) {
    return ::testing::AssertionFailure()
           << records.size() << " records of " << sent.size() << " samples";
  }
  for (std::size_t i = 0; i < records.size(); ++i) {
    const std::uint32_t time = static_cast<std::uint32_t>(i * kStream.grid_step);
    if (records[i].time != time) {
      return ::testing::AssertionFailure()
             << "record " << i << " at " << records[i].time << ", not " << time;
    }
    const auto found = sent.find(time);
    const float value = records[i].values.at(0);
    if (found != sent.end() && !is_faulted(time)) {
      if (value != static_cast<float>(found->second)) {
        return ::testing::AssertionFailure()
               << "record " << i << " holds " << value << ", sent " << found->second;
      }
    } else if (value != 0.0f && values.count(static_cast<std::int32_t>(value)) == 0) {
      return ::testing::AssertionFailure()
             << "record " << i << " holds " << value << ", never sent";
    }
  }
  return ::testing::AssertionSuccess();
}

struct LineFault {
  const char* name;
  std::string sensor;  // the simulator's settings that make the fault
  int samples;
};

class DaemonLineFaults : public ::testing::TestWithParam<LineFault> {};

// The worst cases seen before: each shifted or cut whole recordings.
TEST_P(DaemonLineFaults, RecordsStayOnTheSensorsTimes) {
  const LineFault& fault = GetParam();
  StreamRun stream({}, "fault", fault.sensor, fault.samples);
  ASSERT_TRUE(stream.ok()) << stream.run().Report();
  ASSERT_TRUE(stream.Handled(3000)) << stream.run().Report();
  ASSERT_TRUE(stream.Stop()) << stream.run().Report();

  const auto records = ReadRecords(stream.run().DataFile("fault"), 1);
  EXPECT_GE(records.size(), 2800u) << stream.run().Report();
  EXPECT_TRUE(OnTheSensorsTimes(records, stream.sim(),
                                static_cast<std::uint32_t>(fault.samples) * kStream.sample_period))
      << stream.sim().log.Events() << stream.run().Report();
  EXPECT_EQ(stream.run().DayLog().find("clock went back"), std::string::npos);
  EXPECT_EQ(stream.run().DayLog().find("did not begin at time 0"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, DaemonLineFaults,
    ::testing::Values(LineFault{"first_packet_lost", ",lose=0", 61},
                      LineFault{"first_packet_garbled", ",flip=0:20", 61},
                      LineFault{"t0_100ms_behind", ",shift=20:-100000", 61},
                      LineFault{"t0_bit_17_cleared", ",flip=20:17", 61},
                      LineFault{"same_garble_twice", ",shift=30:10000000/31:10000000", 10},
                      LineFault{"every_other_garbled", ",shift=10:10000000/12:10000000/14:10000000",
                                61},
                      LineFault{"first_sample_400ms_late", ",t0=400000", 10}),
    [](const auto& info) { return std::string(info.param.name); });

// A recording restarted 200 ms after its start, the sensor acting on each start 60 ms late: the
// new file holds the new stream from its first sample, none of the old one.
TEST(DaemonStreams, AQuickRestartWithASlowSensorKeepsTheOldStreamOut) {
  StreamRun stream({}, "slow0", ",react=60");
  ASSERT_TRUE(stream.ok()) << stream.run().Report();
  constexpr int kRounds = 4;
  for (int r = 1; r <= kRounds; ++r) {
    ASSERT_TRUE(Eventually([&] { return stream.sim().log.Sessions("STR1").back().size() >= 200; }));
    ASSERT_TRUE(stream.run().Request(
        "{" + StartEntry("1001", "slow" + std::to_string(r), "int32", 1) + "}"));
    ASSERT_TRUE(Eventually(
        [&] { return stream.sim().log.Count("start,STR1,1") == static_cast<std::size_t>(r + 1); }));
  }
  ASSERT_TRUE(Eventually([&] { return stream.sim().log.Sessions("STR1").back().size() >= 300; }));
  ASSERT_TRUE(stream.Stop()) << stream.run().Report();

  const auto sessions = stream.sim().log.Sessions("STR1");
  ASSERT_EQ(sessions.size(), static_cast<std::size_t>(kRounds + 1));
  for (int r = 1; r <= kRounds; ++r) {
    SCOPED_TRACE(r);
    const auto records = ReadRecords(stream.run().DataFile("slow" + std::to_string(r)), 1);
    EXPECT_GE(records.size(), 150u);
    EXPECT_TRUE(IsPrefix(records, Predict(sessions[static_cast<std::size_t>(r)], kStream).records));
  }
  EXPECT_EQ(stream.run().DayLog().find("did not begin at time 0"), std::string::npos);
}

}  // namespace
}  // namespace acqd::e2e
