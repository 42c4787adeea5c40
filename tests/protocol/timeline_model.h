// An independent model of what a recording must hold, for a sensor whose sample k carries the
// value first_value + k, given the packets it sent and the faults the line applied.
//
// It is written from the rules of the recording, not from the daemon's code: a record's time is
// where its sample was taken on the sensor's clock (which starts at 0 with the start), every grid
// time from 0 to the last sample gets one record, a record inside a packet carries the first
// sample at or after its time, and a grid time between two packets carries the values held from
// the earlier one or (once the buffer passed its flush threshold) the later one's first sample.
// A gap longer than kMaxFillSteps grid steps is left out of the record times, which go on at the
// first grid time at or after the stream; a sensor clock that starts again goes on at the next
// grid time.
//
// What a fault may cost: the records at the times of a lost or garbled packet may carry other
// values (those held before it, the first of the next good packet, or, for a garble within the
// tolerance of the stream, the packet's own values up to that distance into the next packet),
// and the last few packets of a stream may not be recorded yet (while such a garble near the end
// may have made records up to that distance past it) (a run of packets still waits
// for the packets that confirm it).  No record may be shifted, added or left out before that.
//
// Header-only, no test framework, so the fuzz target uses it as its oracle too.
#pragma once

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace acqd::model {

constexpr std::int64_t kMaxFillSteps = 65536;
constexpr std::int64_t kToleranceSteps = 32;
// Packets at the end of a stream that may still be waiting for confirmation.
constexpr int kPendingPackets = 3;

struct Stream {
  std::uint32_t period = 1000;  // sample period, microseconds
  std::uint32_t grid = 1000;    // grid step
  unsigned samples = 10;        // per packet
  int packets = 60;
  std::uint32_t first_delay = 0;  // the first sample's time after the start
  std::int32_t first_value = 1;
};

enum class Fault {
  kLost,          // the packet never arrives
  kGarbleDelta,   // its T0 arrives off by `amount` microseconds
  kGarbleBit,     // its T0 arrives with bit `amount` flipped
  kDuplicate,     // it arrives twice
  kClockRestart,  // the sensor's clock starts again at 0 with this packet
  kPause,         // the sensor pauses `amount` microseconds before this packet
};

struct FaultAt {
  Fault kind;
  int packet;
  std::int64_t amount = 0;
};

// A packet as it goes on the line.
struct LinePacket {
  std::uint32_t t0;
  unsigned samples;
  std::int32_t first_value;
};

struct ExpectedRecord {
  std::uint32_t time;
  std::set<std::int32_t> allowed;
};

struct Expected {
  std::vector<ExpectedRecord> records;
  std::size_t min_records = 0;
};

namespace detail {

struct TruePacket {
  std::int64_t sensor_t0;  // unrolled
  bool restart = false;
  bool faulted = false;
  std::int64_t spill = 0;  // grid steps its values may reach into the next packet
};

inline bool Has(const std::vector<FaultAt>& faults, Fault kind, int packet, std::int64_t* amount) {
  for (const FaultAt& f : faults) {
    if (f.kind == kind && f.packet == packet) {
      if (amount != nullptr) *amount = f.amount;
      return true;
    }
  }
  return false;
}

inline std::vector<TruePacket> Truth(const Stream& s, const std::vector<FaultAt>& faults) {
  std::vector<TruePacket> packets(static_cast<std::size_t>(s.packets));
  const std::int64_t span = std::int64_t{s.samples} * s.period;
  const std::int64_t tolerance = kToleranceSteps * s.grid;
  std::int64_t t = s.first_delay;
  for (int j = 0; j < s.packets; ++j) {
    TruePacket& p = packets[static_cast<std::size_t>(j)];
    std::int64_t amount = 0;
    if (j > 0) t += span;
    if (Has(faults, Fault::kPause, j, &amount)) t += amount;
    if (Has(faults, Fault::kClockRestart, j, nullptr)) {
      t = 0;
      p.restart = true;
    }
    p.sensor_t0 = t;
    p.faulted = Has(faults, Fault::kLost, j, nullptr);
    std::int64_t delta = 0;
    if (Has(faults, Fault::kGarbleDelta, j, &delta) || Has(faults, Fault::kGarbleBit, j, &amount)) {
      if (Has(faults, Fault::kGarbleBit, j, &amount)) {
        const std::uint32_t sent = static_cast<std::uint32_t>(t);
        delta = static_cast<std::int32_t>((sent ^ (1u << amount)) - sent);
      }
      p.faulted = true;
      const std::int64_t off = delta < 0 ? -delta : delta;
      if (off <= tolerance && !Has(faults, Fault::kLost, j, nullptr)) {
        p.spill = (off + s.grid - 1) / s.grid + 1;
      }
    }
  }
  return packets;
}

}  // namespace detail

// The packets on the line, in the order they arrive.
inline std::vector<LinePacket> Line(const Stream& s, const std::vector<FaultAt>& faults) {
  const std::vector<detail::TruePacket> truth = detail::Truth(s, faults);
  std::vector<LinePacket> line;
  for (int j = 0; j < s.packets; ++j) {
    const detail::TruePacket& p = truth[static_cast<std::size_t>(j)];
    if (detail::Has(faults, Fault::kLost, j, nullptr)) continue;
    std::uint32_t t0 = static_cast<std::uint32_t>(p.sensor_t0);
    std::int64_t amount = 0;
    if (detail::Has(faults, Fault::kGarbleDelta, j, &amount)) {
      t0 += static_cast<std::uint32_t>(amount);
    }
    if (detail::Has(faults, Fault::kGarbleBit, j, &amount)) t0 ^= 1u << amount;
    const LinePacket packet{t0, s.samples,
                            s.first_value + static_cast<std::int32_t>(j * s.samples)};
    line.push_back(packet);
    if (detail::Has(faults, Fault::kDuplicate, j, nullptr)) line.push_back(packet);
  }
  return line;
}

// What the recording must hold.
inline Expected Model(const Stream& s, const std::vector<FaultAt>& faults) {
  const std::vector<detail::TruePacket> truth = detail::Truth(s, faults);
  Expected out;
  std::vector<int> owner;  // packet each record belongs to
  const std::int64_t grid = s.grid;
  std::int64_t clock = 0;
  std::int64_t base = 0;  // recording time of sensor time 0
  std::int32_t held = 0;  // a recording starts with the value 0
  std::int64_t last_sample = -1;
  const auto emit = [&](std::set<std::int32_t> allowed, int j) {
    out.records.push_back({static_cast<std::uint32_t>(clock), std::move(allowed)});
    owner.push_back(j);
    clock += grid;
  };
  for (int j = 0; j < s.packets; ++j) {
    const detail::TruePacket& p = truth[static_cast<std::size_t>(j)];
    if (p.restart) base = (last_sample / grid + 1) * grid - p.sensor_t0;  // the next grid time
    const std::int64_t t0 = base + p.sensor_t0;
    const std::int32_t first = s.first_value + static_cast<std::int32_t>(j * s.samples);
    if (t0 - clock > kMaxFillSteps * grid) clock = (t0 + grid - 1) / grid * grid;
    while (clock < t0) emit({held, first}, j);
    for (unsigned i = 0; i < s.samples; ++i) {
      const std::int64_t time = t0 + std::int64_t{i} * s.period;
      while (clock <= time) emit({first + static_cast<std::int32_t>(i)}, j);
      last_sample = time;
    }
    if (s.samples > 0) held = first + static_cast<std::int32_t>(s.samples - 1);
  }

  // What faults may change.
  // The value held from the packets recorded before j (a garble within the tolerance is).
  const auto good_before = [&](int j) {
    for (int k = j - 1; k >= 0; --k) {
      const detail::TruePacket& p = truth[static_cast<std::size_t>(k)];
      if (!p.faulted || p.spill > 0) {
        return s.first_value + static_cast<std::int32_t>((k + 1) * s.samples) - 1;
      }
    }
    return std::int32_t{0};
  };
  const auto good_first_after = [&](int j) {
    for (int k = j + 1; k < s.packets; ++k) {
      if (!truth[static_cast<std::size_t>(k)].faulted) {
        return s.first_value + static_cast<std::int32_t>(k * s.samples);
      }
    }
    return std::int32_t{0};
  };
  for (std::size_t r = 0; r < out.records.size(); ++r) {
    const int j = owner[r];
    if (j >= s.packets) continue;  // past the stream: made by a spill below
    const detail::TruePacket& p = truth[static_cast<std::size_t>(j)];
    const std::int32_t first = s.first_value + static_cast<std::int32_t>(j * s.samples);
    std::set<std::int32_t>& allowed = out.records[r].allowed;
    if (allowed.size() == 2) allowed.insert(good_before(j));  // a gap record
    if (!p.faulted) continue;
    allowed.insert(good_before(j));
    allowed.insert(good_first_after(j));
    // A garble within the tolerance is recorded, so its values may be held before a gap or end it.
    if (j > 0 && truth[static_cast<std::size_t>(j) - 1].spill > 0) {
      allowed.insert(first - 1);
    }
    // A garble within the tolerance is recorded, so its first value may end a gap fill too.
    if (j + 1 < s.packets && truth[static_cast<std::size_t>(j) + 1].spill > 0) {
      allowed.insert(first + static_cast<std::int32_t>(s.samples));
    }
  }
  // A garble within the tolerance is recorded at its own (wrong) time: its values may stand in the
  // records from its true place on, that distance into the next packets and past the stream.
  for (int j = 0; j < s.packets; ++j) {
    const detail::TruePacket& p = truth[static_cast<std::size_t>(j)];
    if (p.spill == 0) continue;
    const std::int32_t first = s.first_value + static_cast<std::int32_t>(j * s.samples);
    std::size_t r = static_cast<std::size_t>(
        std::find_if(owner.begin(), owner.end(), [&](int o) { return o >= j; }) - owner.begin());
    std::int64_t spilled = 0;
    for (; spilled < p.spill || (r < owner.size() && owner[r] == j); ++r) {
      if (r == out.records.size()) {
        if (out.records.empty()) break;
        out.records.push_back({out.records.back().time + s.grid, {}});
        owner.push_back(s.packets);
      }
      if (owner[r] != j) ++spilled;
      for (unsigned i = 0; i < s.samples; ++i) {
        out.records[r].allowed.insert(first + static_cast<std::int32_t>(i));
      }
      out.records[r].allowed.insert(good_before(j));
    }
  }

  // Faults near the end lengthen what may still wait: each one delays a confirmation.
  int late_faults = 0;
  for (const FaultAt& f : faults) late_faults += f.packet >= s.packets - 2 * kPendingPackets;
  const int last_sure = s.packets - kPendingPackets - late_faults;
  out.min_records = static_cast<std::size_t>(
      std::count_if(owner.begin(), owner.end(), [&](int j) { return j < last_sure; }));
  return out;
}

// "" when `times` and `values` (one value per record) are what the model allows, else the first
// difference.
inline std::string Compare(const Expected& expected, const std::vector<std::uint32_t>& times,
                           const std::vector<std::int32_t>& values) {
  if (times.size() > expected.records.size()) {
    return "records beyond the stream: " + std::to_string(times.size()) + " made, " +
           std::to_string(expected.records.size()) + " possible";
  }
  for (std::size_t r = 0; r < times.size(); ++r) {
    const ExpectedRecord& e = expected.records[r];
    if (times[r] != e.time) {
      return "record " + std::to_string(r) + " at time " + std::to_string(times[r]) +
             ", should be " + std::to_string(e.time);
    }
    if (e.allowed.count(values[r]) == 0) {
      std::string allowed;
      for (const std::int32_t v : e.allowed) allowed += " " + std::to_string(v);
      return "record " + std::to_string(r) + " at time " + std::to_string(e.time) + " holds " +
             std::to_string(values[r]) + ", allowed:" + allowed;
    }
  }
  if (times.size() < expected.min_records) {
    return "records missing: " + std::to_string(times.size()) + " made, at least " +
           std::to_string(expected.min_records) + " due";
  }
  return "";
}

}  // namespace acqd::model
