// Record times stay the sensor's own under any single line fault: every fault kind, for packets
// of 1, 10 and 61 samples and four relations of grid step and sample period, goes as bytes
// through the framing, the decoding, the stream timeline, the resampler and the record buffer
// into a recording file, which is compared record by record with the independent model
// (timeline_model.h).  Sample k carries the value k + 1, so every record shows which sample it
// holds.
#include <cstring>
#include <string>
#include <vector>

#include "protocol/wire_format.h"
#include "protocol_test_support.h"
#include "timeline_model.h"

namespace acqd::test {
namespace {

using model::Fault;
using model::FaultAt;

constexpr std::int32_t kFormatInt32 = 2;
constexpr std::int8_t kDataType = 1;

struct Timing {
  const char* name;
  std::uint32_t period;
  std::uint32_t grid;
};

constexpr Timing kTimings[] = {
    {"grid_is_period", 1000, 1000},
    {"grid_is_half_period", 1000, 500},
    {"grid_is_twice_period", 1000, 2000},
    {"grid_50us", 50, 50},
};

constexpr unsigned kSizes[] = {1, 10, 61};

// A stream long enough that a fault in its middle lies well beyond the tolerance from both ends.
model::Stream StreamFor(const Timing& timing, unsigned samples) {
  model::Stream s;
  s.period = timing.period;
  s.grid = timing.grid;
  s.samples = samples;
  const std::int64_t span = std::int64_t{samples} * timing.period;
  const std::int64_t tolerance = model::kToleranceSteps * timing.grid;
  s.packets = static_cast<int>(std::max<std::int64_t>(40, 6 * tolerance / span + 16));
  return s;
}

// The fault kinds, each placed relative to the stream it is applied to.
struct FaultKind {
  const char* name;
  std::vector<FaultAt> (*faults)(const model::Stream&);
  std::uint32_t first_delay = 0;
};

int Middle(const model::Stream& s) { return s.packets / 2; }

const FaultKind kFaultKinds[] = {
    {"clean", [](const model::Stream&) { return std::vector<FaultAt>{}; }},
    {"lost",
     [](const model::Stream& s) {
       return std::vector<FaultAt>{{Fault::kLost, Middle(s)}};
     }},
    {"first_lost",
     [](const model::Stream&) {
       return std::vector<FaultAt>{{Fault::kLost, 0}};
     }},
    {"ahead_100ms",
     [](const model::Stream& s) {
       return std::vector<FaultAt>{{Fault::kGarbleDelta, Middle(s), 100000}};
     }},
    {"behind_100ms",
     [](const model::Stream& s) {
       return std::vector<FaultAt>{{Fault::kGarbleDelta, Middle(s), -100000}};
     }},
    {"off_by_2_steps",
     [](const model::Stream& s) {
       return std::vector<FaultAt>{{Fault::kGarbleDelta, Middle(s), 2 * std::int64_t{s.grid}}};
     }},
    {"bit_17",
     [](const model::Stream& s) {
       return std::vector<FaultAt>{{Fault::kGarbleBit, Middle(s), 17}};
     }},
    {"bit_31",
     [](const model::Stream& s) {
       return std::vector<FaultAt>{{Fault::kGarbleBit, Middle(s), 31}};
     }},
    {"first_garbled_bit_20",
     [](const model::Stream&) {
       return std::vector<FaultAt>{{Fault::kGarbleBit, 0, 20}};
     }},
    {"duplicated",
     [](const model::Stream& s) {
       return std::vector<FaultAt>{{Fault::kDuplicate, Middle(s)}};
     }},
    {"duplicated_then_lost",
     [](const model::Stream& s) {
       return std::vector<FaultAt>{{Fault::kDuplicate, Middle(s)}, {Fault::kLost, Middle(s) + 1}};
     }},
    {"same_garble_twice",
     [](const model::Stream& s) {
       return std::vector<FaultAt>{{Fault::kGarbleDelta, Middle(s), 10000000},
                                   {Fault::kGarbleDelta, Middle(s) + 1, 10000000}};
     }},
    {"two_garbles_in_a_row",
     [](const model::Stream& s) {
       return std::vector<FaultAt>{{Fault::kGarbleDelta, Middle(s), -100000},
                                   {Fault::kGarbleBit, Middle(s) + 1, 24}};
     }},
    {"lost_next_to_garbled",
     [](const model::Stream& s) {
       return std::vector<FaultAt>{{Fault::kGarbleBit, Middle(s), 17},
                                   {Fault::kLost, Middle(s) + 1}};
     }},
    // Garbled less than a span ahead, beyond the tolerance, and the next packet lost: the
    // garbled packet lies between the places of a run that skipped and must not start one.
    {"garbled_within_a_span_then_lost",
     [](const model::Stream& s) {
       // Half a span where that is beyond the tolerance from both places; else (short packets)
       // twice the tolerance and a half span.
       const std::int64_t tolerance = std::int64_t{model::kToleranceSteps} * s.grid;
       const std::int64_t span = std::int64_t{s.samples} * s.period;
       const std::int64_t amount = span > 2 * tolerance ? span / 2 : 2 * tolerance + span / 2;
       return std::vector<FaultAt>{{Fault::kGarbleDelta, Middle(s), amount},
                                   {Fault::kLost, Middle(s) + 1}};
     }},
    // A packet lost, and the next one's T0 garbled early by a fifth of the tolerance: the lost
    // one puts it beyond the stream's tolerance, so it starts a run that the next packets confirm,
    // and is recorded where it belongs.  Where the packets are too short for that (the garbled T0
    // would lie within the tolerance of the lost one's place and pass for it), the loss alone.
    {"lost_then_garbled_within_the_tolerance",
     [](const model::Stream& s) {
       const std::int64_t tolerance = std::int64_t{model::kToleranceSteps} * s.grid;
       const std::int64_t span = std::int64_t{s.samples} * s.period;
       std::vector<FaultAt> faults = {{Fault::kLost, Middle(s)}};
       if (span - tolerance / 5 > tolerance + s.grid) {
         faults.push_back({Fault::kGarbleDelta, Middle(s) + 1, -tolerance / 5});
       }
       return faults;
     }},
    {"every_other_garbled",
     [](const model::Stream& s) {
       std::vector<FaultAt> faults;
       for (int j = Middle(s) - 6; j < Middle(s) + 6; j += 2) {
         faults.push_back({Fault::kGarbleDelta, j, 10000000});
       }
       return faults;
     }},
    {"first_sample_2ms_late", [](const model::Stream&) { return std::vector<FaultAt>{}; }, 2000},
    {"first_sample_400ms_late", [](const model::Stream&) { return std::vector<FaultAt>{}; },
     400000},
    {"clock_restart",
     [](const model::Stream& s) {
       return std::vector<FaultAt>{{Fault::kClockRestart, Middle(s)}};
     }},
    {"pause_filled",
     [](const model::Stream& s) {
       return std::vector<FaultAt>{{Fault::kPause, Middle(s), 300 * std::int64_t{s.grid}}};
     }},
    {"pause_too_long_to_fill",
     [](const model::Stream& s) {
       return std::vector<FaultAt>{{Fault::kPause, Middle(s), 70000 * std::int64_t{s.grid}}};
     }},
};

// The bytes of a packet as the sensor frames it: int32 samples first_value, first_value + 1, ...
Bytes FrameOf(const model::LinePacket& packet) {
  Payload samples;
  for (unsigned i = 0; i < packet.samples; ++i) {
    samples.S32(packet.first_value + static_cast<std::int32_t>(i));
  }
  return MeasFrame(kDataType, static_cast<std::uint8_t>(packet.samples), packet.t0,
                   samples.bytes());
}

class TimelineModelTest : public ProtocolTest {
 protected:
  void StartRecording(const std::string& name, const model::Stream& s) {
    context.timing.TypePeriods[kDataType - 1] = static_cast<std::int32_t>(s.period);
    dev->StartRecording("data//" + name + ".dat", kFormatInt32, s.grid);
  }

  // The packets, framed, cut into reads of varying size and put together again by the reader's
  // frame assembler.
  void Send(const std::vector<model::LinePacket>& packets) {
    Bytes line;
    for (const model::LinePacket& packet : packets) {
      const Bytes frame = FrameOf(packet);
      line.insert(line.end(), frame.begin(), frame.end());
    }
    FrameAssembler framer([this](const std::uint8_t* frame) { dev->HandlePacket(frame); });
    std::uint32_t seed = 12345;
    for (std::size_t at = 0; at < line.size();) {
      seed = seed * 1103515245u + 12345u;
      const std::size_t count = std::min<std::size_t>(1 + (seed >> 16) % 700, line.size() - at);
      std::memcpy(framer.PrepareRead(count), line.data() + at, count);
      ASSERT_FALSE(framer.CommitRead(count));
      framer.Process();
      at += count;
    }
  }

  // The recording's records as (time, value) after the recording is stopped.
  std::string Check(const std::string& name, const model::Expected& expected) {
    dev->StopRecording();
    std::vector<std::uint32_t> times;
    std::vector<std::int32_t> values;
    for (const Record& r : Records(1, "data//" + name + ".dat")) {
      times.push_back(r.time);
      values.push_back(static_cast<std::int32_t>(r.values[0]));
    }
    return model::Compare(expected, times, values);
  }
};

struct Case {
  FaultKind kind;
  unsigned samples;
  Timing timing;
};

std::vector<Case> AllCases() {
  std::vector<Case> cases;
  for (const FaultKind& kind : kFaultKinds) {
    for (const unsigned samples : kSizes) {
      for (const Timing& timing : kTimings) cases.push_back({kind, samples, timing});
    }
  }
  return cases;
}

class EveryFault : public TimelineModelTest, public ::testing::WithParamInterface<Case> {};

TEST_P(EveryFault, RecordsTheSensorsTimes) {
  const Case& c = GetParam();
  Identify();
  model::Stream s = StreamFor(c.timing, c.samples);
  s.first_delay = c.kind.first_delay;
  const std::vector<FaultAt> faults = c.kind.faults(s);
  StartRecording("rec", s);
  Send(model::Line(s, faults));
  EXPECT_EQ(Check("rec", model::Model(s, faults)), "");
}

INSTANTIATE_TEST_SUITE_P(Faults, EveryFault, ::testing::ValuesIn(AllCases()), [](const auto& info) {
  return std::string(info.param.kind.name) + "_" + std::to_string(info.param.samples) +
         "_samples_" + info.param.timing.name;
});

// A recording restarted while the sensor still streams: it acts on the new start only after a
// while, and the packets of its previous stream sent until then must not enter the new file.
struct QuickRestart {
  unsigned samples;
  Timing timing;
  std::uint32_t after;     // the restart, microseconds into the first recording
  std::uint32_t reaction;  // the sensor's delay in acting on it
};

class QuickRestarts : public TimelineModelTest,
                      public ::testing::WithParamInterface<QuickRestart> {};

TEST_P(QuickRestarts, ThePreviousStreamStaysOutOfTheNewFile) {
  const QuickRestart& c = GetParam();
  Identify();
  model::Stream before = StreamFor(c.timing, c.samples);
  const std::uint32_t span = c.samples * c.timing.period;
  before.packets = static_cast<int>((c.after + c.reaction) / span);
  before.first_value = 1000001;
  model::Stream after = StreamFor(c.timing, c.samples);
  const std::vector<model::LinePacket> old_stream = model::Line(before, {});
  const std::size_t before_start = c.after / span;

  StartRecording("first", before);
  Send({old_stream.begin(), old_stream.begin() + static_cast<std::ptrdiff_t>(before_start)});
  StartRecording("second", after);
  Send({old_stream.begin() + static_cast<std::ptrdiff_t>(before_start), old_stream.end()});
  Send(model::Line(after, {}));
  EXPECT_EQ(Check("second", model::Model(after, {})), "");
  EXPECT_EQ(log.CountPrefix("Recording file data//second.dat: the stream did not begin"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Restarts, QuickRestarts,
    ::testing::Values(QuickRestart{10, {"10ms_grid", 1000, 10000}, 200000, 60000},
                      QuickRestart{10, kTimings[0], 200000, 60000},
                      QuickRestart{61, kTimings[0], 200000, 60000},
                      QuickRestart{1, kTimings[0], 20000, 5000},
                      QuickRestart{61, kTimings[3], 200000, 60000}),
    [](const auto& info) {
      return std::to_string(info.param.samples) + "_samples_" + info.param.timing.name + "_" +
             std::to_string(info.param.after) + "us";
    });

}  // namespace
}  // namespace acqd::test
