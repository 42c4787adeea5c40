// Line faults a simulated sensor can be told to play, packet by packet, to test how a reader
// keeps a recording on the sensor's own times: packets lost on the line, packets whose T0
// arrives off by a given amount or with one bit flipped (the rest of the frame intact), and a
// sensor that acts on a start command only after a delay (its previous stream goes on until
// then).  Packets are numbered from 0 after each start, as for `garble`.
//
// Sensor settings (text form KEY=VALUE in --sensor, or JSON members of a sensor entry):
//   lose=P/P/...        these packets are never sent (logged: lose,SERIAL,T0, then their samples)
//   shift=P:DELTA/...   packet P goes out with T0 + DELTA (signed microseconds)
//   flip=P:BIT/...      packet P goes out with bit BIT (0..31) of its T0 flipped
//   react=MS            a start command takes effect MS milliseconds after it arrived
// A shifted or flipped packet is logged as garble,SERIAL,T0,SENT_T0 before its samples.
//
// Pure data and parsing; not thread-safe (the simulator is single-threaded).
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

namespace acqd::sim {

struct LineFaults {
  std::set<std::uint64_t> lose;
  std::map<std::uint64_t, std::int64_t> shift;
  std::map<std::uint64_t, unsigned> flip;
  std::uint32_t react_ms = 0;

  bool Loses(std::uint64_t packet) const { return lose.count(packet) != 0; }
  // The T0 that packet `packet` goes out with, for its true `t0`.
  std::uint32_t SentT0(std::uint64_t packet, std::uint32_t t0) const;
  bool Alters(std::uint64_t packet) const {
    return shift.count(packet) != 0 || flip.count(packet) != 0;
  }
};

// Applies one setting; false when `key` is none of the fault settings.  Throws
// std::invalid_argument with a message for the user when `value` is not valid for it.
bool SetLineFaultKey(LineFaults& faults, const std::string& key, const std::string& value);

}  // namespace acqd::sim
