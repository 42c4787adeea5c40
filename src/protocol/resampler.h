// Resampler: puts one sensor's decoded samples onto the recording grid, one record every grid
// step.  Within a packet, a record carries the values of the first sample at or after its time;
// grid times before the packet's first sample carry the values held from before.
//
// Time: the recording clock and the sample times are 32-bit microsecond counts that wrap after
// about 71.6 minutes.  They are compared with stream_time::Distance, the same signed distance the
// StreamTimeline decides with, so a recording runs on past the wrap with its grid unbroken and the
// two never disagree about whether a packet lies ahead.  Within one packet the times are kept
// relative to the clock in 64 bits, so nothing wraps there.
//
// Whether a packet's T0 belongs to the stream at all, and at which recording time, is decided
// before (StreamTimeline); the T0 given here is on the recording's time base.  Place() works out
// how many records the packet makes; one that would make more than kMaxRecordsPerPacket (a
// sample period far above the grid step) is refused, so the record loop stays bounded, and its
// owner moves the clock past it with Skip(), so the clock stays where the timeline expects it.
// Emit() then makes the records:
// - gap fill: the grid times before T0 carry the values held from the previous packet; it ends
//   early once the sink passes its flush threshold, and sample 0 then covers the rest of the gap
//   (so of a short gap only the first records carry the held values);
// - every grid time at or before sample i and after sample i - 1 carries sample i's values.
//
// Contract: pure state (clock and held values), no globals, no I/O; not thread-safe (the owner
// locks).  A Sink has `void Append(std::uint32_t time, const float* values)` (values: kMaxValues
// floats, of which the record takes what its layout needs) and `bool PastFlushThreshold() const`.
#pragma once

#include <algorithm>
#include <cstdint>

#include "protocol/sample_decoder.h"
#include "protocol/stream_time.h"

namespace acqd {

struct SensorStateTestAccess;

class Resampler {
 public:
  static constexpr int kMaxValues = DecodedPacket::kMaxValues;
  // Most records one packet may make: a full packet of 255 samples at a sample period 1000 times
  // the grid step (1 s samples on a 1 ms grid), with room for a gap of the same size before it.
  static constexpr std::int64_t kMaxRecordsPerPacket = std::int64_t{1} << 18;

  struct Timing {
    std::uint32_t grid_step;      // microseconds between records; not 0
    std::uint32_t sample_period;  // microseconds between the packet's samples
  };

  struct Placement {
    bool accepted;
    std::int64_t first;    // time of sample 0 relative to the clock
    std::int64_t records;  // records the packet makes
  };

  // Where a packet of `count` samples from `t0` lies on the grid.
  Placement Place(std::uint32_t t0, unsigned count, const Timing& timing) const {
    const std::int64_t first = stream_time::Distance(clock_, t0);
    const std::int64_t last =
        first + static_cast<std::int64_t>(count > 0 ? count - 1 : 0) * timing.sample_period;
    const std::int64_t step = timing.grid_step;
    const std::int64_t records = count == 0 ? (first > 0 ? (first + step - 1) / step : 0)
                                            : (last >= 0 ? last / step + 1 : 0);
    return {records <= kMaxRecordsPerPacket, first, records};
  }

  // Makes the records of an accepted packet.  Returns whether the current values are to be
  // published again: true for every packet taken (even one of 0 samples, which shows the sensor
  // alive), as the current-data file has always been rewritten per packet.
  template <typename Sink>
  bool Emit(const DecodedPacket& packet, const Placement& placement, const Timing& timing,
            Sink& sink) {
    // The loop works on local copies of the clock and the held values, written back at the end:
    // the sink stores bytes, which the compiler must otherwise assume to overwrite the members.
    Held held{clock_, {values_[0], values_[1], values_[2]}};
    const std::int64_t step = timing.grid_step;
    std::int64_t clock = 0;  // the clock relative to its value at the start of the packet
    while (clock < placement.first) {
      sink.Append(held.clock, held.values);
      held.clock += timing.grid_step;
      clock += step;
      if (sink.PastFlushThreshold()) break;
    }
    std::int64_t sample_time = placement.first;
    for (unsigned i = 0; i < packet.count; ++i) {
      held.Take(packet.samples[i].data(), packet.values_per_sample);
      while (clock <= sample_time) {
        sink.Append(held.clock, held.values);
        held.clock += timing.grid_step;
        clock += step;
      }
      sample_time += timing.sample_period;
    }
    clock_ = held.clock;
    std::copy_n(held.values, kMaxValues, values_);
    return true;
  }

  // A refused packet: the clock goes on past the grid times it would have made, without records.
  void Skip(const Placement& placement, const Timing& timing) {
    clock_ = stream_time::Advance(clock_, placement.records * timing.grid_step);
  }

  // A gap too long to fill: the clock goes on at `clock` (a later grid time) without records.
  void MoveClock(std::uint32_t clock) { clock_ = clock; }

  // A new recording: the clock and the first held value start at 0 (the others stay).
  void Restart() {
    clock_ = 0;
    values_[0] = 0;
  }

  std::uint32_t Clock() const { return clock_; }
  const float* Values() const { return values_; }

 private:
  friend struct SensorStateTestAccess;
  // The clock and the values that the next record carries.
  struct Held {
    std::uint32_t clock;
    float values[kMaxValues];
    // A sample's values become the held ones; values past the layout's count stay as they were.
    // A fixed bound rather than copy_n: this runs once per sample, and a call to memmove for
    // three floats cost more than the rest of the record.
    void Take(const float* sample, int count) {
      for (int value = 0; value < kMaxValues; ++value) {
        if (value < count) values[value] = sample[value];
      }
    }
  };

  std::uint32_t clock_ = 0;
  float values_[kMaxValues] = {0, 0, 0};
};

}  // namespace acqd
