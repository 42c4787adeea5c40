// The sensor side of the byte protocol, as acqd-sim plays it: frames, the commands a simulated
// sensor understands, its identification and measurement packets, and its waveforms.
//
// Frames (both directions): ':' seq code L payload[L] L '\n' (L+6 bytes, no checksum).
// Frames are built and cut by the daemon's own wire format (protocol/wire_format.h); FrameScanner
// runs its FrameAssembler: bytes before the first ':' are dropped, a frame is complete when its L+6
// bytes are held, its byte 5+L is a line feed and its byte 4+L equals L; a ':' that starts no valid
// frame is stepped over.
//
// Commands understood (command block: code, L, payload):
// - 0x01 (any payload): identification request -> identification packet (type 1).
// - 0x53 'S', L >= 3, payload 01 01 <data type>: start.  Byte 4 of the block is the data type,
//   which the daemon also reads to choose its grid step; the sensor echoes it in every
//   measurement packet.  Sampling restarts at sample 0 on every start.
// - 0x43 'C' with L = 3, payload 01 01 03, or L = 1, payload 00: the daemon's two stop commands.
// Anything else is ignored.
//
// Waveforms (k = sample index from the start command, j = value index):
// - int16, int32, 2i32, 3i32: value j = offset + ((k + 1000 j) mod 20000) - 10000.
// - str32: series j entry = ((k div 4 + 50 j) mod 200) - 100 (runs of 4 equal entries, sent
//   run-length coded; the daemon adds 0.1 to series 1).
// Sample k is taken at t0 + k * period microseconds (uint32 arithmetic) after the start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/wire_format.h"

namespace acqd::sim {

enum class Layout : int { kInt16 = 1, kInt32 = 2, kStr32 = 3, k2i32 = 4, k3i32 = 5 };

inline constexpr std::uint8_t kIdentifyCode = 0x01;
inline constexpr std::uint8_t kStartCode = 0x53;
inline constexpr std::uint8_t kStopCode = 0x43;
inline constexpr std::uint8_t kIdentificationType = 1;
inline constexpr std::uint8_t kMeasurementType = 65;

// "int16" ... "3i32" -> layout; false for any other text.
bool ParseLayout(const std::string& text, Layout* layout);
const char* LayoutName(Layout layout);
int ValuesPerSample(Layout layout);
// Most samples one measurement packet can carry (payload of at most 255 bytes).
int MaxSamples(Layout layout);

// Value j of sample k (the integer the sensor sends; for str32 the series entry).
std::int32_t WaveValue(Layout layout, std::int32_t offset, std::uint64_t k, int j);

// A complete frame with payload `payload` (at most 255 bytes).
std::string BuildFrame(std::uint8_t sequence, std::uint8_t code, const std::string& payload);

// Identification payload (11 bytes): UIN u32, type u16, sub-type u16, 2 unused, sensor id.
std::string IdentificationPayload(std::uint32_t uin, std::uint16_t type, std::uint16_t sub_type,
                                  std::uint8_t sensor_id);

struct PacketSamples {
  Layout layout;
  std::int32_t offset;
  std::uint8_t data_type;
  std::uint64_t first;  // index of the first sample
  int count;            // 1 .. MaxSamples(layout)
  std::uint32_t t0;     // time of the first sample
};
// Measurement payload: 2 unused, data type, N, T0 u32, samples laid out by the layout.
std::string MeasurementPayload(const PacketSamples& samples);

// Which measurement packets go out with a garbled T0, the rest of the frame intact: the protocol
// has no checksum, so a corrupt T0 inside a valid frame is something a reader must live with.
// Packets are numbered from 0 after each start command.
struct GarblePlan {
  std::vector<std::uint64_t> packets;  // these packet numbers, ascending
  std::uint32_t every = 0;             // and every Nth packet (N-1, 2N-1, ...); 0: none

  bool Garbles(std::uint64_t packet) const;
  bool Empty() const { return packets.empty() && every == 0; }
};

// "P/P/..." (packet numbers) or "%N" (every Nth packet); false for anything else.
bool ParseGarblePlan(const std::string& text, GarblePlan* plan);

// The T0 sent instead of `t0` by the `nth` garbled packet since the start (from 0).  The kinds
// alternate, so that two garbled packets in a row never continue each other:
// even nth: 10 s ahead of the stream; odd nth: about 2^31 us ahead (t0 + 0x7FFF0000, near 2^31
// while the stream is young).
inline constexpr std::uint32_t kGarbleAheadUs = 10000000;
inline constexpr std::uint32_t kGarbleHighUs = 0x7FFF0000;
std::uint32_t GarbledT0(std::uint32_t t0, std::uint64_t nth);

enum class CommandKind { kIdentify, kStart, kStop, kOther };
// Classifies a command block (code, L, payload); `data_type` gets byte 4 of a start command.
CommandKind Classify(const std::uint8_t* block, std::size_t size, std::uint8_t* data_type);

// The received side of one line: FrameAssembler with the frames collected as strings.  Not
// thread-safe; not copyable or movable (the assembler's handler points back into it).
class FrameScanner {
 public:
  FrameScanner();
  FrameScanner(const FrameScanner&) = delete;
  FrameScanner& operator=(const FrameScanner&) = delete;

  // Appends received bytes and returns the complete frames now held, in order.
  std::vector<std::string> Feed(const std::uint8_t* data, std::size_t size);
  std::size_t held() const { return assembler_.HeldCount(); }
  // Drops every held byte (a fresh line).
  void Clear() { assembler_.Clear(); }

 private:
  std::vector<std::string> frames_;  // filled by the assembler's handler during Feed
  FrameAssembler assembler_;
};

}  // namespace acqd::sim
