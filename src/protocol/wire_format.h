// The byte protocol's wire format, in both directions: the frame layout, the command-block rule,
// building a frame and cutting a received byte stream into frames.  The daemon's reader and
// writer, the simulator and the tests all use this one description.
//
// A frame is ':' (0x3A), a sequence byte, a packet type (or command code), the payload length L,
// L payload bytes, L again and a line feed: L+6 bytes, 6 to 261.  There is no checksum.  Offsets
// count from the ':'; multi-byte fields are little-endian.  Callers check L before reading a field
// that lies in the payload.
//
// A command block is what the writer frames: byte 0 command code, byte 1 payload length L, then L
// payload bytes.  It carries its own size; bytes past L+2 are not sent.
//
// Everything here is pure: no I/O, no logging, no globals.  The free functions are safe from any
// thread; a FrameAssembler belongs to one thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace acqd {

namespace wire {

inline constexpr std::uint8_t kStart = ':';
inline constexpr std::uint8_t kEnd = '\n';
inline constexpr unsigned kSequence = 1;
inline constexpr unsigned kType = 2;
inline constexpr unsigned kLength = 3;
inline constexpr unsigned kPayload = 4;
// Bytes of a frame around its payload: ':', sequence, type, L before it; L and line feed after.
inline constexpr std::size_t kOverhead = 6;
inline constexpr std::size_t kMinFrame = kOverhead;
inline constexpr std::size_t kMaxPayload = 255;
inline constexpr std::size_t kMaxFrame = kMaxPayload + kOverhead;

// Number of payload bytes a field that ends at `end` (exclusive offset from the ':') needs.
constexpr unsigned PayloadFor(unsigned end) { return end - kPayload; }

inline std::uint8_t Length(const std::uint8_t* frame) { return frame[kLength]; }
inline std::size_t FrameSize(const std::uint8_t* frame) { return Length(frame) + kOverhead; }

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

// True when the `size` bytes at `block` hold a command code, its L and all L payload bytes.
bool IsCompleteCommand(const std::uint8_t* block, std::size_t size);

// Writes the frame ':' sequence code L payload L '\n' for the complete command block `block`
// (code, L, L payload bytes) to `out`, which has room for L+6 bytes; returns L+6.
std::size_t BuildFrame(std::uint8_t sequence, const std::uint8_t* block, std::uint8_t* out);

// The frame for packet type (or command code) `type` with `payload` (at most kMaxPayload bytes;
// the rest is left out).
std::vector<std::uint8_t> BuildFrame(std::uint8_t sequence, std::uint8_t type,
                                     const std::uint8_t* payload, std::size_t size);

}  // namespace wire

// A queued command block (see above); a block shorter than L+2 bytes is never sent.
using CommandBlock = std::vector<std::uint8_t>;

inline bool IsCompleteCommand(const CommandBlock& block) {
  return wire::IsCompleteCommand(block.data(), block.size());
}

// FrameAssembler: cuts the byte stream received from one line into frames.
//
// Contract:
// - One assembler per reader; not thread-safe.  It holds the received bytes in a fixed buffer of
//   kBufferSize bytes (no allocation per read or per frame), starting at index 0.
// - A read goes in two steps: PrepareRead(n) gives room for n bytes (n at most kMaxRead), dropping
//   every held byte first when the held bytes and n would not fit; CommitRead(got) counts the
//   bytes actually read.  More than kMaxHeld held bytes are cut to kMaxHeld, which CommitRead
//   reports (the reader logs it).  Then Process() synchronises (drops what comes before the first
//   ':', or everything if there is none), hands every complete frame to the frame handler in
//   order, and drops every byte the scan has passed.
// - A ':' that starts no valid frame is stepped over one byte at a time (and dropped: no later
//   byte can make it a frame); one whose length points beyond the held bytes ends the scan, so
//   frames behind it wait until its supposed end has arrived.  Fewer than 6 held bytes are never
//   scanned.  So after Process() at most one incomplete frame is held (kMaxFrame - 1 bytes), and
//   a valid frame after any amount of noise is handed over.
// - The handler gets a pointer to the frame's ':' inside the buffer; the L+6 bytes are valid only
//   during the call.  An exception from the handler propagates out of Process() with the held
//   bytes unchanged; the caller decides (the reader drops them with Clear()).
class FrameAssembler {
 public:
  static constexpr std::size_t kBufferSize = 66000;
  static constexpr std::size_t kMaxRead = 65000;
  static constexpr std::size_t kMaxHeld = 60000;
  static constexpr std::size_t kMinFrame = wire::kMinFrame;
  static constexpr std::uint8_t kStart = wire::kStart;
  static constexpr std::uint8_t kEnd = wire::kEnd;

  using FrameHandler = std::function<void(const std::uint8_t* frame)>;

  explicit FrameAssembler(FrameHandler handler);
  FrameAssembler(const FrameAssembler&) = delete;
  FrameAssembler& operator=(const FrameAssembler&) = delete;

  // Room for a read of `count` bytes (cut to kMaxRead): where to read to.
  std::uint8_t* PrepareRead(std::size_t count);
  // Counts `count` bytes read into that room (cut to the room given).  True when the held bytes
  // passed kMaxHeld and were cut to it.
  [[nodiscard]] bool CommitRead(std::size_t count);
  // Synchronise, dispatch the complete frames, compact.
  void Process();
  // Drops every held byte.
  void Clear() { held_ = 0; }

  const std::uint8_t* Held() const { return buffer_.data(); }
  std::size_t HeldCount() const { return held_; }

 private:
  void Synchronise();
  // Dispatches the complete frames; returns how many leading bytes the scan has passed.
  std::size_t Scan();
  void DropFront(std::size_t count);

  FrameHandler handler_;
  std::size_t held_ = 0;
  std::size_t room_ = 0;  // bytes PrepareRead made room for
  std::array<std::uint8_t, kBufferSize> buffer_;
};

}  // namespace acqd
