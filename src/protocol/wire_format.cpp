/*
 * Builds outgoing frames from command blocks and cuts a received byte stream into frames.
 * BuildFrame places the block's code, L and payload behind ':' and the sequence byte, then appends
 * L and a line feed; the vector overload first builds such a block. FrameAssembler keeps received
 * bytes in one fixed buffer. PrepareRead and CommitRead append a read; Process then drops what
 * lies before the first ':', hands each complete frame to the handler and moves the unscanned tail
 * to the front.
 */
#include "protocol/wire_format.h"

#include <algorithm>
#include <cstring>

namespace acqd {
namespace wire {

bool IsCompleteCommand(const std::uint8_t* block, std::size_t size) {
  // The size >= 2 test comes first, so block[1] is read only when it exists.
  return size >= 2 && size >= static_cast<std::size_t>(block[1]) + 2;
}

std::size_t BuildFrame(std::uint8_t sequence, const std::uint8_t* block, std::uint8_t* out) {
  const std::size_t length = block[1];
  out[0] = kStart;
  out[kSequence] = sequence;
  // One copy moves the code, L and payload. For L=2 the frame is ':' seq code 2 p0 p1 2 '\n', 8
  // bytes.
  std::memcpy(out + kType, block, length + 2);
  out[kPayload + length] = block[1];
  out[kPayload + length + 1] = kEnd;
  return length + kOverhead;
}

std::vector<std::uint8_t> BuildFrame(std::uint8_t sequence, std::uint8_t type,
                                     const std::uint8_t* payload, std::size_t size) {
  // Longer payloads are cut so that L fits in one byte.
  const std::size_t length = std::min(size, kMaxPayload);
  std::vector<std::uint8_t> block(length + 2);
  block[0] = type;
  block[1] = static_cast<std::uint8_t>(length);
  if (length > 0) std::memcpy(block.data() + 2, payload, length);
  std::vector<std::uint8_t> frame(length + kOverhead);
  BuildFrame(sequence, block.data(), frame.data());
  return frame;
}

}  // namespace wire

FrameAssembler::FrameAssembler(FrameHandler handler) : handler_(std::move(handler)) {}

std::uint8_t* FrameAssembler::PrepareRead(std::size_t count) {
  room_ = std::min(count, kMaxRead);
  // When the read would not fit, all held bytes are dropped rather than compacted; kMaxRead <
  // kBufferSize, so the room then always fits.
  if (held_ + room_ > kBufferSize) held_ = 0;
  return buffer_.data() + held_;
}

bool FrameAssembler::CommitRead(std::size_t count) {
  // Cut to the room given, so an overstated count cannot push held_ past the buffer. Resetting
  // room_ makes a second commit add nothing.
  held_ += std::min(count, room_);
  room_ = 0;
  if (held_ <= kMaxHeld) return false;
  // Cutting held_ drops the newest bytes beyond kMaxHeld.
  held_ = kMaxHeld;
  return true;
}

void FrameAssembler::Process() {
  Synchronise();
  const std::size_t scanned = Scan();
  // When the handler throws, this line is not reached and the held bytes stay as they were.
  if (scanned > 0) DropFront(scanned);
}

void FrameAssembler::Synchronise() {
  if (held_ == 0 || buffer_[0] == kStart) return;
  const auto* begin = buffer_.data();
  // With no ':' the search returns the end, so every held byte is dropped.
  const auto* start = std::find(begin, begin + held_, kStart);
  DropFront(static_cast<std::size_t>(start - begin));
}

std::size_t FrameAssembler::Scan() {
  // Every byte the scan steps over is settled for good: a ':' there was tried and its frame end
  // did not match, which no later byte can change.  Only what the scan has not passed is kept.
  std::size_t i = 0;
  while (i + kMinFrame <= held_) {
    if (buffer_[i] != kStart) {
      ++i;
      continue;
    }
    const std::uint8_t length = buffer_[i + wire::kLength];
    // `last` indexes the line feed, i+4+L+1. For example, L=2 at i=0 gives last=7.
    const std::size_t last = i + 5 + length;
    if (last >= held_) break;  // not complete yet
    if (buffer_[last] == kEnd && buffer_[last - 1] == length) {
      handler_(buffer_.data() + i);
      i = last + 1;
    } else {
      ++i;
    }
  }
  return i;
}

void FrameAssembler::DropFront(std::size_t count) {
  const std::size_t rest = held_ - count;
  // memmove, because the source and destination overlap.
  if (rest > 0) std::memmove(buffer_.data(), buffer_.data() + count, rest);
  held_ = rest;
}

}  // namespace acqd
