// Times of a sample stream: 32-bit microsecond counts that wrap after about 71.6 minutes.
//
// Every part that asks "is this time ahead of that one, and by how much" (StreamTimeline, which
// decides where a packet belongs, and Resampler, which makes its records) asks it here, so the
// two never disagree about a packet: the distance is the signed 32-bit difference, taken into 64
// bits before anything is added to or multiplied with it, so no bound built from it overflows
// for any grid step up to the largest a recording can have (1 s).
//
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>

namespace acqd::stream_time {

// How far `to` lies ahead of `from` (negative: behind), in [-2^31, 2^31).
constexpr std::int64_t Distance(std::uint32_t from, std::uint32_t to) {
  return static_cast<std::int32_t>(to - from);
}

// `time` moved on by `delta` microseconds (either way), wrapping like every time on the wire.
constexpr std::uint32_t Advance(std::uint32_t time, std::int64_t delta) {
  return time + static_cast<std::uint32_t>(static_cast<std::uint64_t>(delta));
}

// Grid steps of `step` microseconds needed to cover `distance` (rounded up; 0 for none).
constexpr std::int64_t StepsCovering(std::int64_t distance, std::uint32_t step) {
  return distance <= 0 ? 0 : (distance + step - 1) / step;
}

}  // namespace acqd::stream_time
