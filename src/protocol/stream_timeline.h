// StreamTimeline: the one answer to "does this measurement packet's T0 belong to the stream being
// recorded, and at which recording time?", for one sensor.
//
// A record's time is where its sample was taken on the sensor's clock, which starts at 0 with
// "start" 1.  The protocol has no checksum, so T0 can arrive garbled inside a valid frame; packets
// get lost or doubled; the sensor's clock can start again (reset, brown-out); packets of the
// previous stream are still on the line for a while after a new start; the stream can pause for
// any length of time.  The timeline tells these apart by evidence, never by one packet alone:
//
//   1. The stream goes on.  A packet continues the stream when its T0 lies within kToleranceSteps
//      grid steps of where the stream's next packet is due: from where the last accepted packet
//      ended up to that plus the spans of the packets set aside since (they may have been genuine
//      packets with a garbled T0, so the next one is due after them).  It is recorded at once
//      (a small gap before it filled as usual), and whatever was set aside is dropped: that is
//      all a garbled, doubled or stray packet costs.  This test always comes first.
//   2. Anything else is set aside, and counts for a new time base only while the packets after
//      it continue it: kConfirmPackets in a row (the set-aside ones are held and recorded once
//      the run is confirmed, so a genuine move loses nothing).  A packet that continues neither
//      the stream nor the run is held beside the run as a stray (one at a time): the run may go
//      on past it, or it may begin a run of its own in place of the run.  A run ahead of the stream
//      may skip up to kConfirmSpans whole spans of its packets (a line that loses packets); one
//      behind must continue exactly.  A packet that repeats one held is dropped.  So two equal
//      garbles in a row, or a doubled packet next to a lost one, never move the stream.
//   3. A confirmed run ahead of the stream is a gap: filled with the values held before it when
//      at most kMaxFillSteps grid steps long (reported with its length in grid steps when longer
//      than the tolerance), otherwise the recording clock jumps to the first grid time at or
//      after it.  A run behind the stream (the sensor's own count went back) is a clock restart:
//      its first sample takes the next grid time and the new time base is followed from there,
//      so record times never go back.  Forward or back is read from the sensor's own count: a
//      count that became smaller is a restart, unless the stream was about to wrap at 2^32 and
//      went on less than kMaxWrapGap beyond it.
//   4. The start.  The sensor's clock starts at 0, and the sensor may take a while to act on the
//      start: until then its previous stream goes on.  The timeline remembers where that stream
//      was (while recording, and while nothing records, through Observe), and every packet that
//      continues it is dropped as stale; a packet that continues it and also lies within the
//      tolerance of the recording clock is taken for whichever it lies nearer.  A first T0 within
//      the tolerance of the recording clock is taken at once.  A first T0 later than that but at
//      most kMaxFirstDelay ahead (plus kConfirmSpans of its spans, for packets before it lost on
//      the line; at most kMaxFillSteps grid steps) is a valid late first sample: it is taken once
//      the next packet continues it exactly, the grid times before it filled from the
//      recording's start with the held values (so a recording always begins at time 0).  Any
//      other first T0 (behind the recording clock, or further ahead) is dropped, and a stream of
//      such packets that continues itself over kLateStartSpan microseconds of its clock is then
//      taken: the packet that completes that span is mapped onto the recording clock (logged).
//
// All times are 32-bit microsecond counts compared with stream_time::Distance, as the Resampler
// does.  Sensor time + Offset() is recording time.
//
// Pure: no I/O, no logging, no globals.  The caller keeps the copies of the held packets in
// kHeldSlots slots (it decides only on times) and applies each decision in the order it states.
// Not thread-safe: it is state of one sensor, used under that sensor's lock.
#pragma once

#include <cstdint>

namespace acqd {

class StreamTimeline {
 public:
  static constexpr std::uint32_t kToleranceSteps = 32;
  static constexpr std::uint32_t kMaxFillSteps = 1u << 16;
  // The latest plausible first sample after a start, microseconds.
  static constexpr std::uint32_t kMaxFirstDelay = 1000000;
  static constexpr std::uint32_t kLateStartSpan = 1000000;
  // A run ahead of the stream may go on this many of its spans after its last packet.
  static constexpr std::uint32_t kConfirmSpans = 8;
  // Packets in a row that confirm a new time base, and a late first packet.
  static constexpr int kConfirmPackets = 3;
  static constexpr int kConfirmFirst = 2;
  static constexpr int kMaxHeld = kConfirmPackets - 1;
  // Set-aside packets whose spans may push back where the stream's next packet is due.
  static constexpr int kMaxSlackPackets = 8;
  // A sensor count that went down across 2^32 is taken as the stream going on only this far.
  static constexpr std::uint32_t kMaxWrapGap = 1u << 30;

  // What the caller knows of a packet before recording it.
  struct Packet {
    std::uint32_t t0;    // as received
    std::uint64_t span;  // N * sample period, microseconds
  };

  enum class Event {
    kNone,
    kFilledGap,     // a confirmed gap beyond the tolerance was filled; `length` = grid steps
    kLongGap,       // a gap too long to fill: the recording clock jumped; `length` = the gap, us
    kClockRestart,  // the sensor's time base moved backwards; `length` = how far, us
    kLateStart,  // a stream that did not begin at the recording's start was taken; `length` = its
                 // T0
  };

  // Held copies live in slots: the run's packets in 0 .. kMaxHeld - 1, one stray packet beside
  // the run in kStraySlot (a packet that continues neither the stream nor the run: a garble in
  // the middle of a genuine run must not cost the run, and the stray may begin a run of its own).
  static constexpr int kStraySlot = kMaxHeld;
  static constexpr int kHeldSlots = kMaxHeld + 1;

  // The caller applies a decision in this order.
  struct Decision {
    // 1. The held copies in these slots (bit i: slot i) are thrown away, unrecorded.
    unsigned dropped_slots = 0;
    // 2. The stray's copy becomes the run's first (slot kStraySlot moves to slot 0).
    bool promote_stray = false;
    // 3. The recording clock is set to `clock` when `move_clock` is set; then the copies in
    //    slots 0 .. replay - 1 are recorded at `held_t0` (recording times) and let go.
    bool move_clock = false;
    std::uint32_t clock = 0;
    int replay = 0;
    std::uint32_t held_t0[kMaxHeld] = {};
    // 4. This packet is recorded at `t0` (recording time).
    bool record = false;
    std::uint32_t t0 = 0;
    // 5. A copy of this packet is kept in slot `hold_slot` (-1: none).
    int hold_slot = -1;
    // Neither recorded nor held; `stale`: it continues the stream from before the start;
    // `duplicate`: it repeats a packet held.
    bool dropped = false;
    bool stale = false;
    bool duplicate = false;
    Event event = Event::kNone;
    std::uint32_t length = 0;
  };

  // A recording starts: no packet is part of it yet and nothing is held.  Where the sensor's
  // stream was before is kept, to tell its late packets from the new stream.
  void Reset();

  // A packet while the sensor does not record: only where its stream is is noted.
  void Observe(const Packet& packet);

  // Where `packet` belongs, given the recording clock (the next grid time to be recorded) and the
  // grid step (not 0).  Updates the timeline as if the caller follows the decision.
  Decision Place(const Packet& packet, std::uint32_t rec_clock, std::uint32_t grid_step);

  // Sensor time + Offset() = recording time.
  std::uint32_t Offset() const { return offset_; }
  bool Started() const { return started_; }

 private:
  struct Run {  // packets in a row, in sensor time
    int count = 0;
    std::uint32_t t0[kMaxHeld] = {};     // of the held ones
    std::uint64_t spans[kMaxHeld] = {};  // ... and their spans
    std::uint32_t first = 0;
    std::uint32_t next = 0;  // where the run's next packet should begin
    std::uint64_t span = 0;  // of its last packet
  };

  Decision Start(const Packet& packet, std::uint32_t rec_clock, std::uint32_t grid_step);
  Decision StartLate(const Packet& packet, std::uint32_t rec_clock);
  // A run with `packet` after it has reached the packets it needs: the stream moves to it.
  Decision Confirm(Decision decision, const Packet& packet, std::uint32_t rec_clock,
                   std::uint32_t grid_step);
  Decision ConfirmStart(Decision decision, const Packet& packet, std::uint32_t rec_clock,
                        std::uint32_t grid_step);
  // Sets `packet` aside, or confirms the run it completes (`needed` packets in a row).  `lossy`:
  // runs ahead of where the stream is due may skip packets.
  Decision Extend(const Packet& packet, int needed, std::uint32_t rec_clock,
                  std::uint32_t grid_step, bool started);
  bool Ahead(std::uint32_t sensor_t0) const;
  unsigned HeldSlots() const;
  bool IsHeld(std::uint32_t sensor_t0) const;
  bool ContinuesStream(std::uint32_t t0, std::int64_t tolerance) const;
  void AddRunSlack(std::uint64_t span);
  // The held packets placed back from `last`, the packet that confirms the run, by whole spans.
  void ChainBack(const Packet& last);
  void ReplayRun(Decision& decision) const;
  void Accept(std::uint32_t recording_t0, std::uint64_t span);

  bool started_ = false;
  std::uint32_t offset_ = 0;
  std::uint32_t expected_ = 0;  // recording time where the stream's next packet is due
  std::uint64_t last_span_ = 0;
  std::int64_t slack_ = 0;  // spans of the packets set aside since then
  int slack_packets_ = 0;
  Run run_;                     // the set-aside run, held by the caller
  Run stray_;                   // a set-aside packet beside it (count 0 or 1)
  std::int64_t run_slack_ = 0;  // spans of the packets set aside since the run's last one
  int run_slack_packets_ = 0;
  bool foreign_known_ = false;  // before the start: where the stream from before it is
  Run foreign_;
  Run late_;  // before the start: a run of implausible first packets
};

}  // namespace acqd
