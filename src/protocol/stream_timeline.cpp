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

// Whether `t0` goes on from a run that ends at `next`: within the tolerance (and `slack` later),
// or when `lossy`, as far as 1 to kConfirmSpans whole spans of the run's last packet later
// (packets lost in between).  Whole spans only: a sensor's packets follow each other without a
// gap, so a packet that lies between two of the run's possible places is none of its own; taking
// it would let a garbled T0 shortly ahead of the stream pass for the start of a run that skipped.
bool GoesOn(std::uint32_t next, std::uint64_t span, std::uint32_t t0, std::int64_t tolerance,
            bool lossy, std::int64_t slack = 0) {
  const std::int64_t distance = Distance(next, t0);
  if (distance < -tolerance) return false;
  if (distance <= tolerance + slack) return true;
  if (!lossy || span == 0) return false;
  const std::int64_t whole = static_cast<std::int64_t>(span);
  const std::int64_t skipped = (distance + tolerance) / whole;  // the nearest span at or below
  if (skipped < 1 || skipped > static_cast<std::int64_t>(StreamTimeline::kConfirmSpans)) {
    return false;
  }
  const std::int64_t beyond = distance - skipped * whole;
  return beyond >= -tolerance && beyond <= tolerance + slack;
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
  stray_ = Run{};
  run_slack_ = 0;
  run_slack_packets_ = 0;
}

bool StreamTimeline::IsHeld(std::uint32_t sensor_t0) const {
  for (int i = 0; i < run_.count; ++i) {
    if (run_.t0[i] == sensor_t0) return true;
  }
  return stray_.count > 0 && stray_.first == sensor_t0;
}

unsigned StreamTimeline::HeldSlots() const {
  return ((1u << run_.count) - 1) | (stray_.count > 0 ? 1u << kStraySlot : 0u);
}

// Before the start nothing is ahead: a first run must continue itself exactly.
bool StreamTimeline::Ahead(std::uint32_t sensor_t0) const {
  return started_ && Distance(expected_, sensor_t0 + offset_) > 0;
}

bool StreamTimeline::ContinuesStream(std::uint32_t t0, std::int64_t tolerance) const {
  const std::int64_t distance = Distance(expected_, t0);
  return distance >= -tolerance && distance <= slack_ + tolerance;
}

StreamTimeline::Decision StreamTimeline::Place(const Packet& packet, std::uint32_t rec_clock,
                                               std::uint32_t grid_step) {
  if (IsHeld(packet.t0)) {  // a doubled packet: the copy held stands for it
    Decision decision;
    decision.dropped = true;
    decision.duplicate = true;
    return decision;
  }
  if (!started_) return Start(packet, rec_clock, grid_step);

  const std::uint32_t t0 = packet.t0 + offset_;
  if (ContinuesStream(t0, Tolerance(grid_step))) {
    Decision decision;
    decision.dropped_slots = HeldSlots();
    decision.record = true;
    decision.t0 = t0;
    Accept(t0, packet.span);
    return decision;
  }
  return Extend(packet, kConfirmPackets, rec_clock, grid_step, /*started=*/true);
}

StreamTimeline::Decision StreamTimeline::Extend(const Packet& packet, int needed,
                                                std::uint32_t rec_clock, std::uint32_t grid_step,
                                                bool started) {
  const std::int64_t tolerance = Tolerance(grid_step);
  Decision decision;
  // The run goes on, also past the packets set aside beside it (one may have been its own); but
  // a packet that continues the stray exactly and the run only loosely goes with the stray.
  // Of the two, it goes with the one it continues more closely.
  bool run_exactly = run_.count > 0 && GoesOn(run_.next, run_.span, packet.t0, tolerance, false);
  const bool stray_exactly =
      stray_.count > 0 && GoesOn(stray_.next, stray_.span, packet.t0, tolerance, false);
  if (run_exactly && stray_exactly) {
    run_exactly =
        Magnitude(Distance(run_.next, packet.t0)) <= Magnitude(Distance(stray_.next, packet.t0));
  }
  if (run_exactly ||
      (!stray_exactly && run_.count > 0 &&
       GoesOn(run_.next, run_.span, packet.t0, tolerance, Ahead(run_.first), run_slack_))) {
    if (stray_.count > 0) decision.dropped_slots |= 1u << kStraySlot;
    stray_ = Run{};
    run_slack_ = 0;
    run_slack_packets_ = 0;
  } else if (stray_.count > 0 &&
             GoesOn(stray_.next, stray_.span, packet.t0, tolerance, Ahead(stray_.first))) {
    // The stray begins a run of its own.
    decision.dropped_slots |= (1u << run_.count) - 1;
    decision.promote_stray = true;
    run_ = stray_;
    stray_ = Run{};
    run_slack_ = 0;
    run_slack_packets_ = 0;
  } else if (run_.count > 0) {
    if (stray_.count > 0) decision.dropped_slots |= 1u << kStraySlot;
    AddRunSlack(packet.span);
    stray_ = Run{};
    stray_.count = 1;
    stray_.t0[0] = stray_.first = packet.t0;
    stray_.spans[0] = packet.span;
    stray_.next = End(packet.t0, packet.span);
    stray_.span = packet.span;
    decision.hold_slot = kStraySlot;
  } else {
    run_ = Run{};
    run_.first = packet.t0;
    run_slack_ = 0;
    run_slack_packets_ = 0;
  }
  if (decision.hold_slot < 0) {
    if (run_.count + 1 >= needed) {
      return started ? Confirm(decision, packet, rec_clock, grid_step)
                     : ConfirmStart(decision, packet, rec_clock, grid_step);
    }
    decision.hold_slot = run_.count;
    run_.spans[run_.count] = packet.span;
    run_.t0[run_.count++] = packet.t0;
    run_.next = End(packet.t0, packet.span);
    run_.span = packet.span;
  }
  // It may have been a genuine packet with a garbled T0: the stream's next one is then due
  // after it.
  if (slack_packets_ < kMaxSlackPackets) {
    slack_ += static_cast<std::int64_t>(packet.span);
    ++slack_packets_;
  }
  return decision;
}

void StreamTimeline::AddRunSlack(std::uint64_t span) {
  if (run_.count > 0 && run_slack_packets_ < kMaxSlackPackets) {
    run_slack_ += static_cast<std::int64_t>(span);
    ++run_slack_packets_;
  }
}

// A run goes on within the tolerance, so a held packet may carry a T0 garbled by up to that much
// (after a lost packet, nothing else tells it apart).  A sensor's packets follow each other
// without gaps, so the packet that confirms the run places the ones before it: each begins a whole
// number of its spans (the nearest) before the next one.  For genuine packets that is their own T0.
void StreamTimeline::ChainBack(const Packet& last) {
  std::uint32_t next = last.t0;
  for (int i = run_.count - 1; i >= 0; --i) {
    const auto span = static_cast<std::int64_t>(run_.spans[i]);
    std::int64_t whole = 1;
    if (span > 0) whole = std::max<std::int64_t>(1, (Distance(run_.t0[i], next) + span / 2) / span);
    next -= static_cast<std::uint32_t>(whole * span);
    run_.t0[i] = next;
  }
  if (run_.count > 0) run_.first = run_.t0[0];
}

void StreamTimeline::ReplayRun(Decision& decision) const {
  decision.replay = run_.count;
  for (int i = 0; i < run_.count; ++i) decision.held_t0[i] = run_.t0[i] + offset_;
}

StreamTimeline::Decision StreamTimeline::Confirm(Decision decision, const Packet& packet,
                                                 std::uint32_t rec_clock, std::uint32_t grid_step) {
  ChainBack(packet);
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
  bool stale =
      foreign_known_ && GoesOn(foreign_.next, foreign_.span, packet.t0, tolerance, /*lossy=*/true);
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
    decision.dropped_slots = HeldSlots();
    started_ = true;
    decision.record = true;
    decision.t0 = packet.t0;
    Accept(packet.t0, packet.span);
    return decision;
  }
  // A late first sample: plausible up to kMaxFirstDelay, or a few spans later when the packets
  // before it were lost; taken once the next packet continues it.
  const std::int64_t latest = std::min<std::int64_t>(
      kMaxFirstDelay + static_cast<std::int64_t>(kConfirmSpans * packet.span),
      std::int64_t{kMaxFillSteps} * grid_step);
  const bool continues =
      (run_.count > 0 && GoesOn(run_.next, run_.span, packet.t0, tolerance, false, run_slack_)) ||
      (stray_.count > 0 && GoesOn(stray_.next, stray_.span, packet.t0, tolerance, false));
  if (continues || (from_start > 0 && from_start <= latest)) {
    return Extend(packet, kConfirmFirst, rec_clock, grid_step, /*started=*/false);
  }
  // Implausible for a first packet: taken only as a stream that goes on over kLateStartSpan.
  AddRunSlack(packet.span);  // it may have been one of a late first run's, garbled
  if (late_.count == 0 || !GoesOn(late_.next, late_.span, packet.t0, tolerance, true)) {
    late_.count = 1;
    late_.first = packet.t0;
  }
  late_.next = End(packet.t0, packet.span);
  late_.span = packet.span;
  if (Distance(late_.first, packet.t0) >= kLateStartSpan) return StartLate(packet, rec_clock);
  Decision decision;
  decision.dropped = true;
  return decision;
}

StreamTimeline::Decision StreamTimeline::ConfirmStart(Decision decision, const Packet& packet,
                                                      std::uint32_t rec_clock,
                                                      std::uint32_t grid_step) {
  ChainBack(packet);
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

StreamTimeline::Decision StreamTimeline::StartLate(const Packet& packet, std::uint32_t rec_clock) {
  Decision decision;
  decision.dropped_slots = HeldSlots();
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
