/*
 * Holds converter bytes from index 0 in one fixed buffer: PrepareRead and CommitRead append one
 * read after the held bytes, then Process drops what precedes the first ':', hands each complete
 * frame to the handler and moves the unfinished tail back to index 0, so the next read appends to
 * it.
 */
#include "device/frame_assembler.h"

#include <algorithm>
#include <cstring>

#include "log/log.h"

namespace acqd {

FrameAssembler::FrameAssembler(FrameHandler handler) : handler_(std::move(handler)) {}

std::uint8_t* FrameAssembler::PrepareRead(std::size_t count) {
  room_ = std::min(count, kMaxRead);
  // A read that would overrun the buffer discards everything held: with 2000 bytes held, a
  // 65000-byte read gives 67000 > 66000, so held_ restarts at 0.
  if (held_ + room_ > kBufferSize) held_ = 0;
  return buffer_.data() + held_;
}

void FrameAssembler::CommitRead(std::size_t count) {
  held_ += std::min(count, room_);
  room_ = 0;
  if (held_ > kMaxHeld) {
    WriteLog("AllReceived>60000", 0);
    held_ = kMaxHeld;
  }
}

void FrameAssembler::Process() {
  Synchronise();
  const std::size_t consumed = Scan();
  if (consumed > 0) DropFront(consumed);
}

void FrameAssembler::Synchronise() {
  if (held_ == 0 || buffer_[0] == kStart) return;
  const auto* begin = buffer_.data();
  const auto* start = std::find(begin, begin + held_, kStart);
  // With no ':' held, find returns the end, so every held byte is dropped.
  DropFront(static_cast<std::size_t>(start - begin));
}

std::size_t FrameAssembler::Scan() {
  std::size_t consumed = 0;
  std::size_t i = 0;
  // Any start too close to the end to hold a minimal frame waits for more bytes.
  while (i + kMinFrame <= held_) {
    if (buffer_[i] != kStart) {
      ++i;
      continue;
    }
    const std::uint8_t length = buffer_[i + 3];
    // Index of the line feed: ':' at 0 with L = 2 gives last = 7, an 8-byte frame whose byte 6
    // must repeat 2.
    const std::size_t last = i + 5 + length;
    if (last >= held_) break;  // not complete yet
    if (buffer_[last] == kEnd && buffer_[last - 1] == length) {
      handler_(buffer_.data() + i);
      // Only the end of the last frame counts; skipped bytes before it are dropped with it.
      consumed = last + 1;
      i = last + 1;
    } else {
      ++i;
    }
  }
  return consumed;
}

void FrameAssembler::DropFront(std::size_t count) {
  const std::size_t rest = held_ - count;
  if (rest > 0) std::memmove(buffer_.data(), buffer_.data() + count, rest);
  held_ = rest;
}

}  // namespace acqd
