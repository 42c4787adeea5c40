// StreamTimeline: which packets a recording takes, at which recording times, and what it reports,
// for the ways a stream of T0s goes wrong.  A small model of the caller applies every decision:
// it keeps the held packet and moves a recording clock the way the record loop does.
#include "protocol/stream_timeline.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace acqd {
namespace {

constexpr std::uint32_t kStep = 1000;    // grid step, microseconds
constexpr std::uint32_t kPeriod = 1000;  // sample period
constexpr std::uint32_t kN = 10;         // samples per packet: each packet spans 10 ms
constexpr std::uint32_t kSpan = kN * kPeriod;

using Event = StreamTimeline::Event;

struct Recorded {
  std::uint32_t sensor_t0;
  std::uint32_t recording_t0;
  bool operator==(const Recorded&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Recorded& r) {
  return out << "{" << r.sensor_t0 << " at " << r.recording_t0 << "}";
}

struct Outcome {
  std::vector<Recorded> recorded;
  std::vector<Event> events;
  std::vector<std::uint32_t> lengths;  // of the events
  int held_dropped = 0;
  int dropped = 0;
  std::uint32_t clock = 0;
};

// Feeds packets of kN samples at the T0s given, starting from a recording clock `clock`.
Outcome Feed(const std::vector<std::uint32_t>& t0s, std::uint32_t clock = 0) {
  StreamTimeline timeline;
  timeline.Reset();
  Outcome out;
  out.clock = clock;
  std::uint32_t held[StreamTimeline::kHeldSlots] = {};
  const auto record = [&](std::uint32_t sensor_t0, std::uint32_t t0) {
    out.recorded.push_back({sensor_t0, t0});
    // Every grid time up to the last sample gets a record (the gap fill included).
    const std::uint32_t last = t0 + (kN - 1) * kPeriod;
    while (static_cast<std::int32_t>(last - out.clock) >= 0) out.clock += kStep;
  };
  for (const std::uint32_t t0 : t0s) {
    const StreamTimeline::Decision d = timeline.Place({t0, kSpan}, out.clock, kStep);
    if (d.promote_stray) held[0] = held[StreamTimeline::kStraySlot];
    if (d.move_clock) out.clock = d.clock;
    for (int i = 0; i < d.replay; ++i) record(held[i], d.held_t0[i]);
    if (d.record) record(t0, d.t0);
    if (d.hold_slot >= 0) held[d.hold_slot] = t0;
    if (d.event != Event::kNone) {
      out.events.push_back(d.event);
      out.lengths.push_back(d.length);
    }
    out.held_dropped += d.dropped_slots != 0;
    out.dropped += d.dropped;
  }
  return out;
}

struct Case {
  std::string name;
  std::uint32_t clock;  // recording clock at the start
  std::vector<std::uint32_t> t0s;
  std::vector<Recorded> recorded;
  std::vector<Event> events;
  std::vector<std::uint32_t> lengths;
  int held_dropped;
  int dropped;
};

// T0s of `count` packets in a row from `first`.
std::vector<std::uint32_t> Stream(std::uint32_t first, std::uint32_t count) {
  std::vector<std::uint32_t> t0s;
  for (std::uint32_t i = 0; i < count; ++i) t0s.push_back(first + i * kSpan);
  return t0s;
}

template <typename T>
std::vector<T> Then(std::vector<T> a, const std::vector<T>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Packets recorded at their own times.
std::vector<Recorded> AtOwnTimes(const std::vector<std::uint32_t>& t0s) {
  std::vector<Recorded> out;
  for (const std::uint32_t t0 : t0s) out.push_back({t0, t0});
  return out;
}

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

constexpr std::uint32_t kMinute = 60000000;
constexpr std::uint32_t kNearWrap = 0xFFFFFFFFu - 14999;  // 15 ms before 2^32

const Case kCases[] = {
    {"continuous",
     0,
     {0, kSpan, 2 * kSpan, 3 * kSpan},
     {{0, 0}, {kSpan, kSpan}, {2 * kSpan, 2 * kSpan}, {3 * kSpan, 3 * kSpan}},
     {},
     {},
     0,
     0},
    {"one corrupt packet, far ahead, costs only itself",
     0,
     {0, kSpan, 0x7FFF1234, 2 * kSpan, 3 * kSpan},
     {{0, 0}, {kSpan, kSpan}, {2 * kSpan, 2 * kSpan}, {3 * kSpan, 3 * kSpan}},
     {},
     {},
     1,
     0},
    {"one corrupt packet, 10 s ahead",
     0,
     {0, kSpan, 10000000 + kSpan, 2 * kSpan},
     {{0, 0}, {kSpan, kSpan}, {2 * kSpan, 2 * kSpan}},
     {},
     {},
     1,
     0},
    // Behind: dropped like one ahead; its samples do not touch the held values.
    {"one corrupt packet, behind",
     0,
     {0, kSpan, 2 * kSpan, 3 * kSpan, 4 * kSpan, 7, 5 * kSpan},
     {{0, 0},
      {kSpan, kSpan},
      {2 * kSpan, 2 * kSpan},
      {3 * kSpan, 3 * kSpan},
      {4 * kSpan, 4 * kSpan},
      {5 * kSpan, 5 * kSpan}},
     {},
     {},
     1,
     0},
    {"short gap: filled at once",
     0,
     {0, kSpan, 2 * kSpan + 25 * kStep},
     {{0, 0}, {kSpan, kSpan}, {2 * kSpan + 25 * kStep, 2 * kSpan + 25 * kStep}},
     {},
     {},
     0,
     0},
    {"gap beyond the tolerance: recorded once the next two packets confirm it",
     0,
     {0, kSpan, 500000, 500000 + kSpan, 500000 + 2 * kSpan},
     {{0, 0},
      {kSpan, kSpan},
      {500000, 500000},
      {500000 + kSpan, 500000 + kSpan},
      {500000 + 2 * kSpan, 500000 + 2 * kSpan}},
     {Event::kFilledGap},
     {(500000 - 2 * kSpan) / kStep},
     0,
     0},
    {"long gap: left as a gap, the stream at its own times",
     0,
     {0, kSpan, 10 * kMinute, 10 * kMinute + kSpan, 10 * kMinute + 2 * kSpan},
     {{0, 0},
      {kSpan, kSpan},
      {10 * kMinute, 10 * kMinute},
      {10 * kMinute + kSpan, 10 * kMinute + kSpan},
      {10 * kMinute + 2 * kSpan, 10 * kMinute + 2 * kSpan}},
     {Event::kLongGap},
     {10 * kMinute - 2 * kSpan},
     0,
     0},
    // Held until two more packets continue it, then recorded from the next grid time on.
    {"clock restart",
     0,
     Then(Stream(0, 10), Stream(0, 3)),
     Then(AtOwnTimes(Stream(0, 10)),
          {{0, 10 * kSpan}, {kSpan, 11 * kSpan}, {2 * kSpan, 12 * kSpan}}),
     {Event::kClockRestart},
     {10 * kSpan},
     0,
     0},
    {"stale packets of the old stream after a start",
     0,
     {7000000, 7000000 + kSpan, 0, kSpan},
     {{0, 0}, {kSpan, kSpan}},
     {},
     {},
     0,
     2},
    {"wrap past 2^32",
     kNearWrap,
     {kNearWrap, kNearWrap + kSpan, kNearWrap + 2 * kSpan, kNearWrap + 3 * kSpan},
     {{kNearWrap, kNearWrap},
      {kNearWrap + kSpan, kNearWrap + kSpan},
      {kNearWrap + 2 * kSpan, kNearWrap + 2 * kSpan},
      {kNearWrap + 3 * kSpan, kNearWrap + 3 * kSpan}},
     {},
     {},
     0,
     0},
    // Four of every five packets lost (40 grid steps each time, beyond the tolerance): each jump
    // is confirmed by the two packets after it, and none is dropped.
    {"a lossy line",
     0,
     {0, 5 * kSpan, 10 * kSpan, 15 * kSpan, 20 * kSpan, 25 * kSpan, 30 * kSpan},
     AtOwnTimes({0, 5 * kSpan, 10 * kSpan, 15 * kSpan, 20 * kSpan, 25 * kSpan, 30 * kSpan}),
     {Event::kFilledGap, Event::kFilledGap},
     {40, 40},
     0,
     0},
    {"a corrupt packet, then the stream really moves",
     0,
     {0, kSpan, 0x40000000, 900000, 900000 + kSpan, 900000 + 2 * kSpan},
     {{0, 0},
      {kSpan, kSpan},
      {900000, 900000},
      {900000 + kSpan, 900000 + kSpan},
      {900000 + 2 * kSpan, 900000 + 2 * kSpan}},
     {Event::kFilledGap},
     {(900000 - 2 * kSpan) / kStep},
     1,
     0},
};

class StreamTimelineCases : public ::testing::TestWithParam<Case> {};

TEST_P(StreamTimelineCases, RecordsWhatBelongsToTheStream) {
  const Case& c = GetParam();
  const Outcome out = Feed(c.t0s, c.clock);
  EXPECT_EQ(out.recorded, c.recorded);
  EXPECT_EQ(out.events, c.events);
  EXPECT_EQ(out.lengths, c.lengths);
  EXPECT_EQ(out.held_dropped, c.held_dropped);
  EXPECT_EQ(out.dropped, c.dropped);
}

INSTANTIATE_TEST_SUITE_P(Streams, StreamTimelineCases, ::testing::ValuesIn(kCases),
                         // The case's short name (up to its ':' or ',') and its index: the
                         // whole text made ctest's lines as wide as the longest one.
                         [](const auto& info) {
                           std::string name;
                           for (const char ch : info.param.name) {
                             if (ch == ':' || ch == ',') break;
                             name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           }
                           return name + "_" + std::to_string(info.index);
                         });

TEST(StreamTimeline, ALongGapMovesTheClockToTheFirstGridTimeAtOrAfterTheStream) {
  StreamTimeline timeline;
  timeline.Reset();
  timeline.Place({0, kSpan}, 0, kStep);
  const std::uint32_t far = 10 * kMinute + 250;  // between two grid times
  timeline.Place({far, kSpan}, kSpan, kStep);
  timeline.Place({far + kSpan, kSpan}, kSpan, kStep);
  const StreamTimeline::Decision d = timeline.Place({far + 2 * kSpan, kSpan}, kSpan, kStep);
  ASSERT_TRUE(d.replay > 0 && d.move_clock);
  EXPECT_EQ(d.clock, 10 * kMinute + kStep);
  EXPECT_EQ(d.clock % kStep, 0u);
}

TEST(StreamTimeline, AStreamThatDoesNotBeginAtZeroIsTakenAfterItsLateStartSpan) {
  std::vector<std::uint32_t> t0s;
  const std::uint32_t begin = 5000000;
  for (std::uint32_t t = begin; t <= begin + StreamTimeline::kLateStartSpan + kSpan; t += kSpan) {
    t0s.push_back(t);
  }
  const Outcome out = Feed(t0s);
  ASSERT_EQ(out.recorded.size(), 2u);
  EXPECT_EQ(out.recorded[0], (Recorded{begin + StreamTimeline::kLateStartSpan, 0}));
  EXPECT_EQ(out.recorded[1], (Recorded{begin + StreamTimeline::kLateStartSpan + kSpan, kSpan}));
  EXPECT_EQ(out.events, std::vector<Event>{Event::kLateStart});
  EXPECT_EQ(out.dropped, static_cast<int>(t0s.size()) - 2);
}

// Forward or back is read from the sensor's own count, for every grid step up to the largest (1 s):
// a restart after more than 2^31 us of stream is still a restart, a gap across the 2^32 wrap is
// still a gap, and a gap's length in grid steps never overflows.
TEST(StreamTimeline, RestartsAndGapsAreToldApartOnEveryGrid) {
  struct Step {
    std::uint32_t grid;
    std::uint32_t from;  // where the stream runs before
    std::uint32_t to;    // where it goes on
    Event event;
  };
  const Step steps[] = {
      {1000, 2400000000u, 0, Event::kClockRestart},  // 40 minutes in, the clock back to 0
      {1000000, 2400000000u, 0, Event::kClockRestart},
      {1, 2400000000u, 0, Event::kClockRestart},
      {100, 0xFFFFFFFFu - 5000000, 15000000, Event::kLongGap},  // 20 s on, across 2^32
      {1000, 0xFFFFFFFFu - 5000000, 15000000, Event::kFilledGap},
      {1000000, 0, 1800000000u, Event::kFilledGap},  // 30 minutes: 1,800 steps of 1 s
      {1000000, 100000000, 50000000, Event::kClockRestart},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(std::to_string(step.grid) + ": " + std::to_string(step.from) + " -> " +
                 std::to_string(step.to));
    StreamTimeline timeline;
    const std::uint32_t span = 10 * step.grid;
    // The stream at `from` for a while (the recording clock runs with it), then at `to`.
    std::uint32_t clock = step.from;
    StreamTimeline::Decision d;
    for (std::uint32_t i = 0; i < 3; ++i, clock += span) {
      d = timeline.Place({step.from + i * span, span}, clock, step.grid);
      EXPECT_TRUE(d.record);
    }
    std::vector<Event> events;
    for (std::uint32_t i = 0; i < 3; ++i) {
      d = timeline.Place({step.to + i * span, span}, clock, step.grid);
      if (d.event != Event::kNone) events.push_back(d.event);
    }
    EXPECT_EQ(events, std::vector<Event>{step.event});
    EXPECT_EQ(d.replay, StreamTimeline::kMaxHeld);
  }
}

// A new start forgets the stream but remembers where it was: its packets, still on the line until
// the sensor acts on the start, are told from the new stream by continuing it.
TEST(StreamTimeline, ResetRemembersWhereThePreviousStreamWas) {
  StreamTimeline timeline;
  for (std::uint32_t i = 0; i < 20; ++i) timeline.Place({i * kSpan, kSpan}, i * kSpan, kStep);
  timeline.Reset();
  EXPECT_FALSE(timeline.Started());
  for (std::uint32_t i = 20; i < 26; ++i) {
    const StreamTimeline::Decision d = timeline.Place({i * kSpan, kSpan}, 0, kStep);
    EXPECT_TRUE(d.dropped && d.stale) << i;
  }
  const StreamTimeline::Decision d = timeline.Place({0, kSpan}, 0, kStep);
  EXPECT_TRUE(d.record);
  EXPECT_EQ(d.t0, 0u);
}

// The same when the previous stream ran while nothing recorded, and when it had only just begun:
// a packet that fits both is taken for the one it lies nearer.
TEST(StreamTimeline, ObservedPacketsTellAQuickRestartFromTheNewStream) {
  StreamTimeline timeline;
  timeline.Observe({0, kSpan});
  timeline.Observe({kSpan, kSpan});
  timeline.Reset();
  EXPECT_TRUE(timeline.Place({2 * kSpan, kSpan}, 0, kStep).stale);
  const StreamTimeline::Decision d = timeline.Place({1000, kSpan}, 0, kStep);
  EXPECT_TRUE(d.record);
  EXPECT_EQ(d.t0, 1000u);
}

}  // namespace
}  // namespace acqd
