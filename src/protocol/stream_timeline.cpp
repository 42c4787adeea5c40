#include "protocol/stream_timeline.h"

namespace acqd {
namespace {

// Signed distance from `from` to `to` on the 32-bit clock.
std::int64_t Distance(std::uint32_t from, std::uint32_t to) {
  return static_cast<std::int32_t>(to - from);
}

bool Continues(std::uint32_t expected, std::uint32_t t0, std::uint32_t gridStep) {
  const std::int64_t tolerance =
      static_cast<std::int64_t>(StreamTimeline::kToleranceSteps) * gridStep;
  const std::int64_t distance = Distance(expected, t0);
  return distance >= -tolerance && distance <= tolerance;
}

// Whether `t0` goes on from a held packet that ended at `next` and spanned `span`: like Continues,
// or up to kConfirmSpans of its own spans later, so that a line that loses packets often still
// confirms every jump with the packet after it.  A garbled T0 is hardly ever followed by one
// that lands in so narrow a window.
bool GoesOnFrom(std::uint32_t next, std::uint32_t span, std::uint32_t t0, std::uint32_t gridStep) {
  if (Continues(next, t0, gridStep)) return true;
  const std::int64_t distance = Distance(next, t0);
  return distance >= 0 && distance <= static_cast<std::int64_t>(StreamTimeline::kConfirmSpans) * span;
}

std::uint32_t End(std::uint32_t t0, std::uint64_t span) {
  return t0 + static_cast<std::uint32_t>(span);  // wraps like every time on the wire
}

}  // namespace

void StreamTimeline::Reset() { *this = StreamTimeline(); }

void StreamTimeline::Accept(std::uint32_t recordingT0, std::uint64_t span) {
  expected_ = End(recordingT0, span);
  holding_ = false;
  heldRecorded_ = false;
}

StreamTimeline::Decision StreamTimeline::Place(const Packet& packet, std::uint32_t recClock,
                                               std::uint32_t gridStep) {
  if (!started_) return Start(packet, recClock, gridStep);

  Decision decision;
  const std::uint32_t t0 = packet.t0 + offset_;
  if (Continues(expected_, t0, gridStep)) {
    decision.heldDropped = holding_ && !heldRecorded_;
    decision.record = true;
    decision.t0 = t0;
    Accept(t0, packet.span);
    return decision;
  }
  if (holding_ && GoesOnFrom(held_.next + offset_, held_.next - held_.first, t0, gridStep)) {
    return Confirm(packet, recClock, gridStep);
  }
  // Set aside until the next packet shows what it was.  One behind the stream is recorded at once
  // as well: behind the recording clock it only changes the held values.
  decision.heldDropped = holding_ && !heldRecorded_;
  decision.hold = true;
  holding_ = true;
  held_ = Run{packet.t0, End(packet.t0, packet.span)};
  heldRecorded_ = Distance(expected_, t0) < 0;
  decision.record = heldRecorded_;
  decision.t0 = t0;
  return decision;
}

StreamTimeline::Decision StreamTimeline::Start(const Packet& packet, std::uint32_t recClock,
                                               std::uint32_t gridStep) {
  Decision decision;
  if (Continues(recClock, packet.t0, gridStep)) {
    started_ = true;
    decision.record = true;
    decision.t0 = packet.t0;
    Accept(packet.t0, packet.span);
    return decision;
  }
  if (lateRun_ && Continues(held_.next, packet.t0, gridStep)) {
    held_.next = End(packet.t0, packet.span);
    if (Distance(held_.first, packet.t0) >= kLateStartSpan) {
      started_ = true;
      lateRun_ = false;
      offset_ = recClock - packet.t0;
      decision.record = true;
      decision.t0 = recClock;
      decision.event = Event::kLateStart;
      decision.length = packet.t0;
      Accept(recClock, packet.span);
      return decision;
    }
  } else {
    lateRun_ = true;
    held_ = Run{packet.t0, End(packet.t0, packet.span)};
  }
  decision.dropped = true;
  return decision;
}

StreamTimeline::Decision StreamTimeline::Confirm(const Packet& packet, std::uint32_t recClock,
                                                 std::uint32_t gridStep) {
  Decision decision;
  decision.replayHeld = true;
  const std::uint32_t heldT0 = held_.first + offset_;
  if (Distance(expected_, heldT0) > 0) {
    // A gap: filled up to the held packet, unless it is too long to fill.
    decision.heldT0 = heldT0;
    const std::int64_t gap = Distance(recClock, heldT0);
    if (gap > static_cast<std::int64_t>(kMaxFillSteps) * gridStep) {
      const std::int64_t steps = (gap + gridStep - 1) / gridStep;
      decision.moveClock = true;
      decision.clock = recClock + static_cast<std::uint32_t>(steps * gridStep);
      decision.event = Event::kLongGap;
      decision.length = heldT0 - expected_;
    }
  } else {
    // The sensor's clock went back: the held packet's first sample takes the next grid time.
    decision.event = Event::kClockRestart;
    decision.length = expected_ - heldT0;
    offset_ += recClock - heldT0;
    decision.heldT0 = recClock;
  }
  decision.record = true;
  decision.t0 = packet.t0 + offset_;
  Accept(decision.t0, packet.span);
  return decision;
}

}  // namespace acqd
