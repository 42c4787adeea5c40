#include "protocol/stream_timeline.h"

namespace acqd {
namespace {

// Signed distance from `from` to `to` on the 32-bit clock.
std::int64_t Distance(std::uint32_t from, std::uint32_t to) {
  return static_cast<std::int32_t>(to - from);
}

bool Continues(std::uint32_t expected, std::uint32_t t0, std::uint32_t grid_step) {
  const std::int64_t tolerance =
      static_cast<std::int64_t>(StreamTimeline::kToleranceSteps) * grid_step;
  const std::int64_t distance = Distance(expected, t0);
  return distance >= -tolerance && distance <= tolerance;
}

// Whether `t0` goes on from a held packet that ended at `next` and spanned `span`: like Continues,
// or up to kConfirmSpans of its own spans later, so that a line that loses packets often still
// confirms every jump with the packet after it.  A garbled T0 is hardly ever followed by one
// that lands in so narrow a window.
bool GoesOnFrom(std::uint32_t next, std::uint32_t span, std::uint32_t t0, std::uint32_t grid_step) {
  if (Continues(next, t0, grid_step)) return true;
  const std::int64_t distance = Distance(next, t0);
  return distance >= 0 && distance <= static_cast<std::int64_t>(StreamTimeline::kConfirmSpans) * span;
}

std::uint32_t End(std::uint32_t t0, std::uint64_t span) {
  return t0 + static_cast<std::uint32_t>(span);  // wraps like every time on the wire
}

}  // namespace

void StreamTimeline::Reset() { *this = StreamTimeline(); }

void StreamTimeline::Accept(std::uint32_t recording_t0, std::uint64_t span) {
  expected_ = End(recording_t0, span);
  holding_ = false;
  held_recorded_ = false;
}

StreamTimeline::Decision StreamTimeline::Place(const Packet& packet, std::uint32_t rec_clock,
                                               std::uint32_t grid_step) {
  if (!started_) return Start(packet, rec_clock, grid_step);

  Decision decision;
  const std::uint32_t t0 = packet.t0 + offset_;
  if (Continues(expected_, t0, grid_step)) {
    decision.held_dropped = holding_ && !held_recorded_;
    decision.record = true;
    decision.t0 = t0;
    Accept(t0, packet.span);
    return decision;
  }
  if (holding_ && GoesOnFrom(held_.next + offset_, held_.next - held_.first, t0, grid_step)) {
    return Confirm(packet, rec_clock, grid_step);
  }
  // Set aside until the next packet shows what it was.  One behind the stream is recorded at once
  // as well: behind the recording clock it only changes the held values.
  decision.held_dropped = holding_ && !held_recorded_;
  decision.hold = true;
  holding_ = true;
  held_ = Run{packet.t0, End(packet.t0, packet.span)};
  held_recorded_ = Distance(expected_, t0) < 0;
  decision.record = held_recorded_;
  decision.t0 = t0;
  return decision;
}

StreamTimeline::Decision StreamTimeline::Start(const Packet& packet, std::uint32_t rec_clock,
                                               std::uint32_t grid_step) {
  Decision decision;
  if (Continues(rec_clock, packet.t0, grid_step)) {
    started_ = true;
    decision.record = true;
    decision.t0 = packet.t0;
    Accept(packet.t0, packet.span);
    return decision;
  }
  if (late_run_ && Continues(held_.next, packet.t0, grid_step)) {
    held_.next = End(packet.t0, packet.span);
    if (Distance(held_.first, packet.t0) >= kLateStartSpan) {
      started_ = true;
      late_run_ = false;
      offset_ = rec_clock - packet.t0;
      decision.record = true;
      decision.t0 = rec_clock;
      decision.event = Event::kLateStart;
      decision.length = packet.t0;
      Accept(rec_clock, packet.span);
      return decision;
    }
  } else {
    late_run_ = true;
    held_ = Run{packet.t0, End(packet.t0, packet.span)};
  }
  decision.dropped = true;
  return decision;
}

StreamTimeline::Decision StreamTimeline::Confirm(const Packet& packet, std::uint32_t rec_clock,
                                                 std::uint32_t grid_step) {
  Decision decision;
  decision.replay_held = true;
  const std::uint32_t held_t0 = held_.first + offset_;
  if (Distance(expected_, held_t0) > 0) {
    // A gap: filled up to the held packet, unless it is too long to fill.
    decision.held_t0 = held_t0;
    const std::int64_t gap = Distance(rec_clock, held_t0);
    if (gap > static_cast<std::int64_t>(kMaxFillSteps) * grid_step) {
      const std::int64_t steps = (gap + grid_step - 1) / grid_step;
      decision.move_clock = true;
      decision.clock = rec_clock + static_cast<std::uint32_t>(steps * grid_step);
      decision.event = Event::kLongGap;
      decision.length = held_t0 - expected_;
    }
  } else {
    // The sensor's clock went back: the held packet's first sample takes the next grid time.
    decision.event = Event::kClockRestart;
    decision.length = expected_ - held_t0;
    offset_ += rec_clock - held_t0;
    decision.held_t0 = rec_clock;
  }
  decision.record = true;
  decision.t0 = packet.t0 + offset_;
  Accept(decision.t0, packet.span);
  return decision;
}

}  // namespace acqd
