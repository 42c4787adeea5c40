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
  std::uint32_t held = 0;
  const auto record = [&](std::uint32_t sensor_t0, std::uint32_t t0) {
    out.recorded.push_back({sensor_t0, t0});
    // Every grid time up to the last sample gets a record (the gap fill included).
    const std::uint32_t last = t0 + (kN - 1) * kPeriod;
    while (static_cast<std::int32_t>(last - out.clock) >= 0) out.clock += kStep;
  };
  for (const std::uint32_t t0 : t0s) {
    const StreamTimeline::Decision d = timeline.Place({t0, kSpan}, out.clock, kStep);
    if (d.replay_held) {
      if (d.move_clock) out.clock = d.clock;
      record(held, d.held_t0);
    }
    if (d.record) record(t0, d.t0);
    if (d.hold) held = t0;
    if (d.event != Event::kNone) {
      out.events.push_back(d.event);
      out.lengths.push_back(d.length);
    }
    out.held_dropped += d.held_dropped;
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
    {"continuous", 0, {0, kSpan, 2 * kSpan, 3 * kSpan},
     {{0, 0}, {kSpan, kSpan}, {2 * kSpan, 2 * kSpan}, {3 * kSpan, 3 * kSpan}}, {}, {}, 0, 0},
    {"one corrupt packet, far ahead, costs only itself", 0, {0, kSpan, 0x7FFF1234, 2 * kSpan, 3 * kSpan},
     {{0, 0}, {kSpan, kSpan}, {2 * kSpan, 2 * kSpan}, {3 * kSpan, 3 * kSpan}}, {}, {}, 1, 0},
    {"one corrupt packet, 10 s ahead", 0, {0, kSpan, 10000000 + kSpan, 2 * kSpan},
     {{0, 0}, {kSpan, kSpan}, {2 * kSpan, 2 * kSpan}}, {}, {}, 1, 0},
    // Behind: recorded at once (it only changes the held values), then the stream goes on.
    {"one corrupt packet, behind", 0, {0, kSpan, 2 * kSpan, 3 * kSpan, 4 * kSpan, 7, 5 * kSpan},
     {{0, 0}, {kSpan, kSpan}, {2 * kSpan, 2 * kSpan}, {3 * kSpan, 3 * kSpan}, {4 * kSpan, 4 * kSpan},
      {7, 7}, {5 * kSpan, 5 * kSpan}}, {}, {}, 0, 0},
    {"short gap: filled at once", 0, {0, kSpan, 2 * kSpan + 25 * kStep},
     {{0, 0}, {kSpan, kSpan}, {2 * kSpan + 25 * kStep, 2 * kSpan + 25 * kStep}}, {}, {}, 0, 0},
    {"gap beyond the tolerance: recorded once the next packet confirms it", 0,
     {0, kSpan, 500000, 500000 + kSpan},
     {{0, 0}, {kSpan, kSpan}, {500000, 500000}, {500000 + kSpan, 500000 + kSpan}}, {}, {}, 0, 0},
    {"long gap: left as a gap, the stream at its own times", 0,
     {0, kSpan, 10 * kMinute, 10 * kMinute + kSpan},
     {{0, 0}, {kSpan, kSpan}, {10 * kMinute, 10 * kMinute}, {10 * kMinute + kSpan, 10 * kMinute + kSpan}},
     {Event::kLongGap}, {10 * kMinute - 2 * kSpan}, 0, 0},
    // The first packet of the new time base is recorded twice: at once at its own (past) time,
    // where it makes no record, and again at the next grid time once the restart is confirmed.
    {"clock restart", 0, Then(Stream(0, 10), Stream(0, 3)),
     Then(AtOwnTimes(Stream(0, 10)), {{0, 0}, {0, 10 * kSpan}, {kSpan, 11 * kSpan}, {2 * kSpan, 12 * kSpan}}),
     {Event::kClockRestart}, {10 * kSpan}, 0, 0},
    {"stale packets of the old stream after a start", 0, {7000000, 7000000 + kSpan, 0, kSpan},
     {{0, 0}, {kSpan, kSpan}}, {}, {}, 0, 2},
    {"wrap past 2^32", kNearWrap, {kNearWrap, kNearWrap + kSpan, kNearWrap + 2 * kSpan, kNearWrap + 3 * kSpan},
     {{kNearWrap, kNearWrap}, {kNearWrap + kSpan, kNearWrap + kSpan},
      {kNearWrap + 2 * kSpan, kNearWrap + 2 * kSpan}, {kNearWrap + 3 * kSpan, kNearWrap + 3 * kSpan}},
     {}, {}, 0, 0},
    // Four of every five packets lost (40 grid steps each time, beyond the tolerance): each jump
    // is confirmed by the packet after it, and none is dropped.
    {"a lossy line", 0, {0, 5 * kSpan, 10 * kSpan, 15 * kSpan, 20 * kSpan},
     AtOwnTimes({0, 5 * kSpan, 10 * kSpan, 15 * kSpan, 20 * kSpan}), {}, {}, 0, 0},
    {"a corrupt packet, then the stream really moves", 0, {0, kSpan, 0x40000000, 900000, 900000 + kSpan},
     {{0, 0}, {kSpan, kSpan}, {900000, 900000}, {900000 + kSpan, 900000 + kSpan}}, {}, {}, 1, 0},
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
  const StreamTimeline::Decision d = timeline.Place({far + kSpan, kSpan}, kSpan, kStep);
  ASSERT_TRUE(d.replay_held && d.move_clock);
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

TEST(StreamTimeline, ResetForgetsTheStream) {
  StreamTimeline timeline;
  timeline.Place({0, kSpan}, 0, kStep);
  timeline.Place({kSpan, kSpan}, kSpan, kStep);
  timeline.Reset();
  EXPECT_FALSE(timeline.Started());
  const StreamTimeline::Decision d = timeline.Place({100 * kSpan, kSpan}, 0, kStep);
  EXPECT_TRUE(d.dropped);  // 1 s into a new recording: an earlier stream's packet
}

}  // namespace
}  // namespace acqd
