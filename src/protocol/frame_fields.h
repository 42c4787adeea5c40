// Fixed-offset fields of a received frame: ':' , sequence byte, packet type, L, L payload bytes,
// L again, line feed.  Offsets count from the ':'; multi-byte fields are little-endian.  Callers
// check L before reading a field that lies in the payload.
#pragma once

#include <cstdint>

namespace acqd::frame {

inline constexpr unsigned kType = 2;
inline constexpr unsigned kLength = 3;
inline constexpr unsigned kPayload = 4;

// Number of payload bytes a field that ends at `end` (exclusive offset from the ':') needs.
constexpr unsigned PayloadFor(unsigned end) { return end - kPayload; }

inline std::uint8_t Length(const std::uint8_t* frame) { return frame[kLength]; }

inline std::int8_t S8(const std::uint8_t* at) { return static_cast<std::int8_t>(*at); }

inline std::uint16_t U16(const std::uint8_t* at) {
  return static_cast<std::uint16_t>(at[0] | (at[1] << 8));
}

inline std::uint32_t U32(const std::uint8_t* at) {
  return static_cast<std::uint32_t>(at[0]) | (static_cast<std::uint32_t>(at[1]) << 8) |
         (static_cast<std::uint32_t>(at[2]) << 16) | (static_cast<std::uint32_t>(at[3]) << 24);
}

inline std::int16_t S16(const std::uint8_t* at) { return static_cast<std::int16_t>(U16(at)); }
inline std::int32_t S32(const std::uint8_t* at) { return static_cast<std::int32_t>(U32(at)); }

}  // namespace acqd::frame
