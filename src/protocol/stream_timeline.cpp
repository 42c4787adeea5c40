#include "protocol/stream_timeline.h"

#include <algorithm>

#include "protocol/stream_time.h"

namespace acqd {
namespace {

using stream_time::Distance;

std::uint32_t End(std::uint32_t t0, std::uint64_t span) {
  return t0 + static_cast<std::uint32_t>(span);  // wraps like every time on the wire
}

std::int64_t Tolerance(std::uint32_t grid_step) {
  return std::int64_t{StreamTimeline::kToleranceSteps} * grid_step;
}

std::int64_t Magnitude(std::int64_t distance) { return distance < 0 ? -distance : distance; }

// Whether `t0` goes on from a run that ends at `next`: within the tolerance, or when `lossy`, up
// to kConfirmSpans of the run's last span later (packets lost in between).
bool GoesOn(std::uint32_t next, std::uint64_t span, std::uint32_t t0, std::int64_t tolerance,
            bool lossy) {
  const std::int64_t distance = Distance(next, t0);
  const std::int64_t reach =
      tolerance + (lossy ? static_cast<std::int64_t>(StreamTimeline::kConfirmSpans * span) : 0);
  return distance >= -tolerance && distance <= reach;
}

}  // namespace

void StreamTimeline::Reset() {
  StreamTimeline next;
  if (started_) {
    const std::uint32_t at = expected_ - offset_;
    next.foreign_known_ = true;
    next.foreign_.first = next.foreign_.next = at;
    next.foreign_.span = last_span_;
  } else if (foreign_known_) {
    next.foreign_known_ = true;
    next.foreign_ = foreign_;
    next.foreign_.first = foreign_.next;
  }
  *this = next;
}

void StreamTimeline::Observe(const Packet& packet) {
  foreign_known_ = true;
  foreign_.first = foreign_.next = End(packet.t0, packet.span);
  foreign_.span = packet.span;
}

void StreamTimeline::Accept(std::uint32_t recording_t0, std::uint64_t span) {
  expected_ = End(recording_t0, span);
  last_span_ = span;
  slack_ = 0;
  slack_packets_ = 0;
  run_ = Run{};
}

bool StreamTimeline::ContinuesStream(std::uint32_t t0, std::int64_t tolerance) const {
  const std::int64_t distance = Distance(expected_, t0);
  return distance >= -tolerance && distance <= slack_ + tolerance;
}

StreamTimeline::Decision StreamTimeline::Place(const Packet& packet, std::uint32_t rec_clock,
                                               std::uint32_t grid_step) {
  if (!started_) return Start(packet, rec_clock, grid_step);

  const std::int64_t tolerance = Tolerance(grid_step);
  const std::uint32_t t0 = packet.t0 + offset_;
  if (ContinuesStream(t0, tolerance)) {
    Decision decision;
    decision.held_dropped = run_.count;
    decision.record = true;
    decision.t0 = t0;
    Accept(t0, packet.span);
    return decision;
  }
  bool continues_run = false;
  if (run_.count > 0) {
    const bool ahead = Distance(expected_, run_.first + offset_) > 0;
    continues_run = GoesOn(run_.next, run_.span, packet.t0, tolerance, ahead);
    if (continues_run && run_.count + 1 >= kConfirmPackets) {
      return Confirm(packet, rec_clock, grid_step);
    }
  }
  return SetAside(packet, continues_run);
}

StreamTimeline::Decision StreamTimeline::SetAside(const Packet& packet, bool continues_run) {
  Decision decision;
  if (!continues_run) {
    decision.held_dropped = run_.count;
    run_ = Run{};
    run_.first = packet.t0;
  }
  run_.t0[run_.count++] = packet.t0;
  run_.next = End(packet.t0, packet.span);
  run_.span = packet.span;
  decision.hold = true;
  // It may have been a genuine packet with a garbled T0: the stream's next one is then due
  // after it.
  if (slack_packets_ < kMaxSlackPackets) {
    slack_ += static_cast<std::int64_t>(packet.span);
    ++slack_packets_;
  }
  return decision;
}

void StreamTimeline::ReplayRun(Decision& decision) const {
  decision.replay = run_.count;
  for (int i = 0; i < run_.count; ++i) decision.held_t0[i] = run_.t0[i] + offset_;
}

StreamTimeline::Decision StreamTimeline::Confirm(const Packet& packet, std::uint32_t rec_clock,
                                                 std::uint32_t grid_step) {
  Decision decision;
  const std::uint32_t first = run_.first + offset_;
  const std::int64_t distance = Distance(expected_, first);
  const bool count_went_down = run_.first < expected_ - offset_;
  const bool forward = distance > 0 && (!count_went_down || distance < kMaxWrapGap);
  if (forward) {
    const std::int64_t steps = stream_time::StepsCovering(Distance(rec_clock, first), grid_step);
    if (steps > kMaxFillSteps) {
      decision.move_clock = true;
      decision.clock = stream_time::Advance(rec_clock, steps * grid_step);
      decision.event = Event::kLongGap;
      decision.length = static_cast<std::uint32_t>(distance);
    } else if (distance > Tolerance(grid_step)) {
      decision.event = Event::kFilledGap;
      decision.length = static_cast<std::uint32_t>(steps);
    }
  } else {
    // The sensor's clock went back: the run's first sample takes the next grid time.
    decision.event = Event::kClockRestart;
    decision.length = expected_ - first;
    offset_ += rec_clock - first;
  }
  ReplayRun(decision);
  decision.record = true;
  decision.t0 = packet.t0 + offset_;
  Accept(decision.t0, packet.span);
  return decision;
}

StreamTimeline::Decision StreamTimeline::Start(const Packet& packet, std::uint32_t rec_clock,
                                               std::uint32_t grid_step) {
  const std::int64_t tolerance = Tolerance(grid_step);
  const std::int64_t from_start = Distance(rec_clock, packet.t0);
  const bool fresh = Magnitude(from_start) <= tolerance;
  bool stale = foreign_known_ &&
               GoesOn(foreign_.next, foreign_.span, packet.t0, tolerance, /*lossy=*/true);
  if (stale && fresh) {
    stale = Magnitude(Distance(foreign_.next, packet.t0)) < Magnitude(from_start);
  }
  if (stale) {
    foreign_.next = End(packet.t0, packet.span);
    foreign_.span = packet.span;
    if (Distance(foreign_.first, packet.t0) >= kLateStartSpan) return StartLate(packet, rec_clock);
    Decision decision;
    decision.dropped = true;
    decision.stale = true;
    return decision;
  }
  if (fresh) {
    Decision decision;
    decision.held_dropped = run_.count;
    started_ = true;
    decision.record = true;
    decision.t0 = packet.t0;
    Accept(packet.t0, packet.span);
    return decision;
  }
  const std::int64_t latest =
      std::min<std::int64_t>(kMaxFirstDelay, std::int64_t{kMaxFillSteps} * grid_step);
  if (from_start > 0 && from_start <= latest) {
    // A valid late first sample, once the next packet continues it.
    const bool continues_run =
        run_.count > 0 && GoesOn(run_.next, run_.span, packet.t0, tolerance, /*lossy=*/true);
    if (!continues_run || run_.count + 1 < kConfirmFirst) return SetAside(packet, continues_run);
    Decision decision;
    started_ = true;
    expected_ = rec_clock;
    decision.event = Event::kFilledGap;
    decision.length = static_cast<std::uint32_t>(
        stream_time::StepsCovering(Distance(rec_clock, run_.first), grid_step));
    ReplayRun(decision);
    decision.record = true;
    decision.t0 = packet.t0;
    Accept(packet.t0, packet.span);
    return decision;
  }
  // Implausible for a first packet: taken only as a stream that goes on over kLateStartSpan.
  if (!foreign_known_ || !GoesOn(foreign_.next, foreign_.span, packet.t0, tolerance, true)) {
    foreign_known_ = true;
    foreign_.first = packet.t0;
  }
  foreign_.next = End(packet.t0, packet.span);
  foreign_.span = packet.span;
  if (Distance(foreign_.first, packet.t0) >= kLateStartSpan) return StartLate(packet, rec_clock);
  Decision decision;
  decision.dropped = true;
  return decision;
}

StreamTimeline::Decision StreamTimeline::StartLate(const Packet& packet, std::uint32_t rec_clock) {
  Decision decision;
  decision.held_dropped = run_.count;
  started_ = true;
  offset_ = rec_clock - packet.t0;
  decision.record = true;
  decision.t0 = rec_clock;
  decision.event = Event::kLateStart;
  decision.length = packet.t0;
  Accept(rec_clock, packet.span);
  return decision;
}

}  // namespace acqd
