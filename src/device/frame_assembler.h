// FrameAssembler: cuts the byte stream received from one converter into frames.
//
// A frame is ':' (0x3A), a sequence byte, a packet type, the payload length L, L payload bytes, L
// again and a line feed: L+6 bytes, 6 to 261.  There is no checksum.
//
// Contract:
// - One assembler per reader thread; not thread-safe.  It holds the received bytes in a fixed
//   buffer of kBufferSize bytes (no allocation per read or per frame), starting at index 0.
// - A read goes in two steps: PrepareRead(n) gives room for n bytes (n at most kMaxRead), dropping
//   every held byte first when the held bytes and n would not fit; CommitRead(got) counts the
//   bytes actually read.  More than kMaxHeld held bytes are cut to kMaxHeld ("AllReceived>60000"
//   at level 0).  Then Process() synchronises (drops what comes before the first ':', or
//   everything if there is none), hands every complete frame to the frame handler in order, and
//   drops everything up to the end of the last frame handed over.
// - A ':' that starts no valid frame is stepped over one byte at a time; one whose length points
//   beyond the held bytes ends the scan, so frames behind it wait until its supposed end has
//   arrived.  Fewer than 6 held bytes are never scanned.
// - The handler gets a pointer to the frame's ':' inside the buffer; the L+6 bytes are valid only
//   during the call.  An exception from the handler propagates out of Process() with the held
//   bytes unchanged; the caller decides (the reader drops them with Clear()).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace acqd {

class FrameAssembler {
 public:
  static constexpr std::size_t kBufferSize = 66000;
  static constexpr std::size_t kMaxRead = 65000;
  static constexpr std::size_t kMaxHeld = 60000;
  static constexpr std::size_t kMinFrame = 6;
  static constexpr std::uint8_t kStart = ':';
  static constexpr std::uint8_t kEnd = '\n';

  using FrameHandler = std::function<void(const std::uint8_t* frame)>;

  explicit FrameAssembler(FrameHandler handler);
  FrameAssembler(const FrameAssembler&) = delete;
  FrameAssembler& operator=(const FrameAssembler&) = delete;

  // Room for a read of `count` bytes (cut to kMaxRead): where to read to.
  std::uint8_t* PrepareRead(std::size_t count);
  // Counts `count` bytes read into that room (cut to the room given).
  void CommitRead(std::size_t count);
  // Synchronise, dispatch the complete frames, compact.
  void Process();
  // Drops every held byte.
  void Clear() { held_ = 0; }

  const std::uint8_t* Held() const { return buffer_.data(); }
  std::size_t HeldCount() const { return held_; }

 private:
  void Synchronise();
  // Dispatches the complete frames; returns one past the last byte of the last frame dispatched,
  // 0 if none.
  std::size_t Scan();
  void DropFront(std::size_t count);

  FrameHandler handler_;
  std::size_t held_ = 0;
  std::size_t room_ = 0;  // bytes PrepareRead made room for
  std::array<std::uint8_t, kBufferSize> buffer_;
};

}  // namespace acqd
