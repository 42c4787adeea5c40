// The timing of recordings: the one place that answers the grid step, a data type's sample period
// and a packet's flush threshold, with their fallbacks.
//
// - TypePeriods: the sample period in microseconds of data types 1 to kDataTypes (index 0 is data
//   type 1), kDefaultTypePeriod (100 samples per second) unless settings/measuringFrequency.txt
//   says otherwise; 0 = the frequency given is unusable.  Written at startup, before any other
//   thread runs, and only read afterwards.
// - minPeriod: the grid step of the recordings in microseconds, 0 until the first recording
//   start.  Written by the main thread, read by every reader thread once per packet.
// - GridStepFor: the grid step of a recording start whose highest data type so far is given: that
//   type's period, or kFallbackGridStep when it has none.
// - PacketTimingFor: a packet's sample period and flush threshold on a grid step.  A data type
//   outside the timed ones gets 1 s samples and is written after every packet; a timed one
//   without a period takes the grid step, and its records are written after 100 ms of them.
//
// Owned by the daemon's context and handed to the parts that need it; outlives them.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "protocol/data_format.h"
#include "protocol/resampler.h"

namespace acqd {

inline constexpr int kDataTypes = 20;

class TimingPolicy {
 public:
  static constexpr std::int32_t kMicrosPerSecond = 1000000;
  static constexpr std::int32_t kDefaultTypePeriod = 10000;
  static constexpr std::uint32_t kFallbackGridStep = 1000;
  static constexpr std::uint32_t kUntimedSamplePeriod = 1000000;
  static constexpr std::uint32_t kUntimedFlushThreshold = 1;
  static constexpr std::uint32_t kFlushWindow = 100000;  // 100 ms of grid steps

  struct PacketTiming {
    Resampler::Timing timing;
    std::uint32_t flush_threshold;
  };

  TimingPolicy() { TypePeriods.fill(kDefaultTypePeriod); }
  TimingPolicy(const TimingPolicy&) = delete;
  TimingPolicy& operator=(const TimingPolicy&) = delete;

  // The period of `frequency` samples per second; 0 when it is below 1 or rounds to nothing.
  static std::int32_t PeriodOf(std::int32_t frequency) {
    return frequency < 1 ? 0 : kMicrosPerSecond / frequency;
  }

  std::uint32_t GridStepFor(std::int8_t highest_type) const {
    if (IsTimedDataType(highest_type) && TypePeriods[highest_type - 1] != 0) {
      return static_cast<std::uint32_t>(TypePeriods[highest_type - 1]);
    }
    return kFallbackGridStep;
  }

  PacketTiming PacketTimingFor(std::int8_t data_type, std::uint32_t grid_step) const {
    if (!IsTimedDataType(data_type)) {
      return {{grid_step, kUntimedSamplePeriod}, kUntimedFlushThreshold};
    }
    const std::int32_t entry = TypePeriods[static_cast<std::size_t>(data_type - 1)];
    const std::uint32_t period = entry > 0 ? static_cast<std::uint32_t>(entry) : grid_step;
    return {{grid_step, period}, kFlushWindow / grid_step};
  }

  std::array<std::int32_t, kDataTypes> TypePeriods;
  std::atomic<std::uint32_t> minPeriod{0};
};

}  // namespace acqd
