// StreamTimeline: the one answer to "does this measurement packet's T0 belong to the stream being
// recorded?", for one recording.
//
// The protocol has no checksum, so T0 can arrive garbled inside a valid frame; the sensor's clock
// can also start again (reset, brown-out), packets of an earlier stream can still be on the line
// after a new start, and the stream can pause for any length of time.  The timeline tells these
// apart by continuity: a packet continues the stream when its T0 lies within kToleranceSteps grid
// steps of where the previous accepted packet ended (T0 + N * sample period).  A packet that does
// not is set aside; only the next packet decides what it was:
//   - it continues the stream: the set-aside packet was garbled and is dropped (at most that
//     packet is lost, no record is invented for it);
//   - it continues the set-aside packet (or lies at most kConfirmSpans of its spans after it, as
//     on a line that loses packets): the stream really moved.  Forward (a gap): the held
//     packet is recorded first, the gap up to it filled as usual when it is at most kMaxFillSteps
//     grid steps long, otherwise the recording clock jumps to the first grid time at or after it,
//     leaving a gap in the record times.  Backward (the sensor's clock started again): the held
//     packet's first sample is mapped onto the next grid time and the new time base is followed
//     from there, so record times never go backwards;
//   - neither: it is set aside in place of the earlier one.
// A packet behind the stream is also recorded at once, as every packet behind the recording
// clock is: its samples change the held values and make no record where they lie behind it.
//
// The start of a recording: the sensor's clock starts at 0 with the start command, so the first
// packet must lie within kToleranceSteps grid steps of the recording clock.  Anything else is a
// packet of an earlier stream still on the line, and is dropped.  A sensor whose stream does not
// begin there at all is taken once its packets have continued each other over kLateStartSpan
// microseconds of its clock: the packet that completes that span is mapped onto the recording
// clock, and everything before it is dropped.
//
// All times are 32-bit microsecond counts compared by their signed difference, so a stream runs
// on across the wrap at 2^32.  Sensor time + Offset() is recording time.
//
// Pure: no I/O, no logging, no globals.  The caller keeps the copy of a held packet (it decides
// only on times) and records packets in the order the decisions say.  Not thread-safe: it is
// state of one recording, used under that recording's lock.
#pragma once

#include <cstdint>

namespace acqd {

class StreamTimeline {
 public:
  static constexpr std::uint32_t kToleranceSteps = 32;
  static constexpr std::uint32_t kMaxFillSteps = 1u << 16;
  static constexpr std::uint32_t kLateStartSpan = 1000000;
  // A packet confirms the held one also when it lies up to this many of the held packet's spans
  // after it (packets lost in between).
  static constexpr std::uint32_t kConfirmSpans = 8;

  // What the caller knows of a packet before recording it.
  struct Packet {
    std::uint32_t t0;    // as received
    std::uint64_t span;  // N * sample period, microseconds
  };

  enum class Event {
    kNone,
    kLongGap,       // a gap too long to fill: the recording clock jumped; `length` = the gap
    kClockRestart,  // the sensor's time base moved backwards; `length` = how far
    kLateStart,     // a stream that did not begin at the recording's start was taken
  };

  struct Decision {
    // Before this packet: record the held packet at `held_t0` (recording time), first setting the
    // recording clock to `clock` when `move_clock` is set.  The held copy is used up.
    bool replay_held = false;
    std::uint32_t held_t0 = 0;
    bool move_clock = false;
    std::uint32_t clock = 0;
    // Record this packet at `t0` (recording time).
    bool record = false;
    std::uint32_t t0 = 0;
    // Keep a copy of this packet in place of any held one: the next packet decides about it.
    bool hold = false;
    // A held packet that was never recorded is thrown away (it did not begin a new time base).
    bool held_dropped = false;
    // This packet is dropped: neither recorded nor held (an earlier stream, after a start).
    bool dropped = false;
    Event event = Event::kNone;
    std::uint32_t length = 0;
  };

  // A recording starts: no packet is part of it yet and nothing is held.
  void Reset();

  // Where `packet` belongs, given the recording clock (the next grid time to be recorded) and the
  // grid step (not 0).  Updates the timeline as if the caller follows the decision.
  Decision Place(const Packet& packet, std::uint32_t rec_clock, std::uint32_t grid_step);

  // Sensor time + Offset() = recording time.
  std::uint32_t Offset() const { return offset_; }
  bool Started() const { return started_; }

 private:
  struct Run {  // consecutive packets in sensor time
    std::uint32_t first = 0;
    std::uint32_t next = 0;  // where the run's next packet should begin
  };

  Decision Start(const Packet& packet, std::uint32_t rec_clock, std::uint32_t grid_step);
  Decision Confirm(const Packet& packet, std::uint32_t rec_clock, std::uint32_t grid_step);
  void Accept(std::uint32_t recording_t0, std::uint64_t span);

  bool started_ = false;
  std::uint32_t offset_ = 0;
  std::uint32_t expected_ = 0;  // recording time where the next packet should begin
  bool holding_ = false;
  bool held_recorded_ = false;  // the held packet lay behind and was recorded at once
  Run held_;                   // the held packet (before a start: the run of dropped packets)
  bool late_run_ = false;
};

}  // namespace acqd
