// Sample decoding: one measurement packet (type 65) and the sensor's sample layout in, the
// packet's data type, T0 and decoded sample values out, or the reason why the packet is refused.
//
// Packet, offsets from the ':': data type s8 at 6, N u8 at 7, T0 u32 at 8 (microseconds on the
// recording's time base), samples from 12 by the layout:
//   int16  s16 at 12+2i            int32  s32 at 12+4i
//   2i32   s32 at 12+8i, 16+8i     3i32   s32 at 12+12i, 16+12i, 20+12i
//   str32  P s8 at 12, Q s8 at 13, pairs (value s8, count s8) from 16: P pairs of the first
//          series, then Q of the second; each series expands to 200 entries, 0 where no pair
//          reached.  A negative P or Q counts as 0 pairs, so the second series starts right after
//          the first one's max(P, 0) pairs.  Samples 200 and beyond lie past both series and decode
//          as entries of 0 (values 0 and 0.1).
//          Value 1 of a sample is the second series' entry plus 0.1.
// A packet whose fields need more payload than its L gives is refused before anything is read
// beyond L.  An unknown layout decodes no values: the N samples keep the values held before.
//
// Contract: pure; no allocation, no globals, no I/O.  Safe from any thread on its own output.
#pragma once

#include <array>
#include <cstdint>

#include "protocol/wire_format.h"

namespace acqd {

struct DecodedPacket {
  static constexpr unsigned kMaxSamples = 255;
  static constexpr int kMaxValues = 3;

  std::int8_t data_type = 0;
  std::uint32_t t0 = 0;
  unsigned count = 0;  // N
  // Values each sample sets, from value 0 on: 1 (int16, int32), 2 (str32, 2i32), 3 (3i32), or 0
  // for an unknown layout.
  int values_per_sample = 0;
  std::array<std::array<float, kMaxValues>, kMaxSamples> samples;
};

enum class DecodeStatus {
  kOk,
  kShortHeader,   // L is too short for the data type, N and T0
  kShortPayload,  // N samples of this layout need more payload than L
};

// Decodes the measurement packet `frame` (its L+6 bytes from the ':') under layout `format` (a
// DataFormat code) into `packet`.  On kShortHeader nothing is set; on kShortPayload only
// `packet.count` is (for the caller's message).  Either way nothing past L was read.
DecodeStatus DecodeSamples(const std::uint8_t* frame, std::int32_t format, DecodedPacket& packet);

}  // namespace acqd
