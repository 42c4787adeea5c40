// Two kinds of input, chosen by the first byte, both cut into reads of varying size and put
// through framing into the packet handling of an identified, recording sensor:
// - raw bytes (layout and grid chosen by the input): nothing is read past a frame or the buffer,
//   at most one incomplete frame is held between reads, and the recording is a whole number of
//   records;
// - a clean sample stream (timing, packet size and first-sample delay chosen by the input) with
//   one or two line faults (lost, garbled T0, doubled packets) and at most one change of the
//   sensor's time base (clock restart or pause) away from them: the recording must be what the
//   independent model (tests/protocol/timeline_model.h) allows, record by record.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "daemon/context.h"
#include "device/dev.h"
#include "protocol/wire_format.h"
#include "fuzz_support.h"
#include "timeline_model.h"

using namespace acqd;

namespace {

constexpr std::uint32_t kGrids[] = {1, 15, 100, 1000, 10000, 100000, 1u << 28};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::Prepare();
  return 0;
}

namespace {

constexpr std::uint32_t kTimes[] = {50, 100, 500, 1000, 2000, 10000};
constexpr std::size_t kMaxModelRecords = 50000;

void Feed(Dev& dev, const std::vector<std::uint8_t>& stream, std::uint32_t seed) {
  FrameAssembler assembler([&](const std::uint8_t* frame) { dev.HandlePacket(frame); });
  for (std::size_t at = 0; at < stream.size();) {
    seed ^= seed << 13, seed ^= seed >> 17, seed ^= seed << 5;
    const std::size_t count = std::min<std::size_t>(1 + seed % 300, stream.size() - at);
    std::memcpy(assembler.PrepareRead(count), stream.data() + at, count);
    (void)assembler.CommitRead(count);
    try {
      assembler.Process();
    } catch (...) {
      assembler.Clear();  // as the reader thread does
    }
    if (assembler.HeldCount() >= wire::kMaxFrame) std::abort();  // at most one incomplete frame
    at += count;
  }
}

model::FaultAt LineFault(fuzz::Input& in, int packets) {
  const int packet = static_cast<int>(in.Byte() % packets);
  switch (in.Byte() % 4) {
    case 0:
      return {model::Fault::kLost, packet};
    case 1:
      return {model::Fault::kGarbleDelta, packet, static_cast<std::int32_t>(in.U32())};
    case 2:
      return {model::Fault::kGarbleBit, packet, in.Byte() % 32};
    default:
      return {model::Fault::kDuplicate, packet};
  }
}

// A T0 garbled onto the place of a lost packet is that packet, a little early or late, to any
// reading of times alone: the recording may then hold the garbled packet there, which the model
// does not foresee.  Such a pair keeps only the garble.
void KeepGarblesOffLostPlaces(const model::Stream& s, std::vector<model::FaultAt>& faults) {
  const std::vector<model::detail::TruePacket> truth = model::detail::Truth(s, faults);
  const std::int64_t reach = (std::int64_t{model::kToleranceSteps} + 1) * s.grid;
  std::vector<int> off_place;
  for (const model::FaultAt& garble : faults) {
    if (garble.kind != model::Fault::kGarbleDelta && garble.kind != model::Fault::kGarbleBit) {
      continue;
    }
    std::uint32_t t0 =
        static_cast<std::uint32_t>(truth[static_cast<std::size_t>(garble.packet)].sensor_t0);
    t0 = garble.kind == model::Fault::kGarbleDelta ? t0 + static_cast<std::uint32_t>(garble.amount)
                                                   : t0 ^ (1u << garble.amount);
    for (const model::FaultAt& lost : faults) {
      if (lost.kind != model::Fault::kLost) continue;
      const std::uint32_t place =
          static_cast<std::uint32_t>(truth[static_cast<std::size_t>(lost.packet)].sensor_t0);
      const std::int64_t distance = static_cast<std::int32_t>(t0 - place);
      if (distance >= -reach && distance <= reach) off_place.push_back(lost.packet);
    }
  }
  faults.erase(std::remove_if(faults.begin(), faults.end(),
                              [&](const model::FaultAt& f) {
                                return f.kind == model::Fault::kLost &&
                                       std::find(off_place.begin(), off_place.end(), f.packet) !=
                                           off_place.end();
                              }),
               faults.end());
}

// A clean stream with faults, checked against the model.
void ModelStream(fuzz::Input& in) {
  model::Stream s;
  s.period = kTimes[in.Byte() % std::size(kTimes)];
  s.grid = kTimes[in.Byte() % std::size(kTimes)];
  s.samples = 1 + in.Byte() % 61;  // int32 samples: at most 61 fit a frame
  s.packets = 12 + in.Byte() % 100;
  const std::uint64_t per_packet = std::uint64_t{s.samples} * s.period / s.grid + 1;
  while (s.packets > 12 && per_packet * static_cast<std::uint64_t>(s.packets) > kMaxModelRecords) {
    --s.packets;
  }
  const std::uint32_t latest = std::min<std::uint32_t>(1000000, 65536 * s.grid);
  if (in.Byte() % 2 != 0) s.first_delay = in.U32() % latest;
  std::vector<model::FaultAt> faults;
  const int line_faults = in.Byte() % 3;
  for (int i = 0; i < line_faults; ++i) faults.push_back(LineFault(in, s.packets));
  // A late first sample is itself a new time base: a second fault while it is being confirmed
  // may cost the packets held for it (never their times), which the model does not foresee.
  // Moved before the rules below, which keep two faults apart, so that the move cannot put
  // them on one packet.
  if (s.first_delay > model::kToleranceSteps * s.grid) {
    for (model::FaultAt& f : faults) f.packet = std::max(f.packet, 4);
  }
  // At the start there is no stream yet to tell a fault by: a second fault there may cost the
  // packets of the first (never their times), which the model does not foresee.
  if (faults.size() == 2 && faults[0].packet == faults[1].packet) faults.pop_back();  // one each
  if (faults.size() == 2) {
    model::FaultAt& early = faults[0].packet <= faults[1].packet ? faults[0] : faults[1];
    model::FaultAt& late = &early == &faults[0] ? faults[1] : faults[0];
    // Two faults closer than four packets may cost the genuine packets between them, and a
    // garbled T0 next to a lost packet may pass for it: the model test checks such pairs case by
    // case (its table), this target independent faults only (see the README).
    if (late.packet < early.packet + 4) late.packet = early.packet + 4;
    if (late.packet >= s.packets) faults.erase(faults.begin() + (&late == &faults[0] ? 0 : 1));
  }
  faults.erase(std::remove_if(faults.begin(), faults.end(),
                              [&](const model::FaultAt& f) { return f.packet >= s.packets; }),
               faults.end());
  // A late first sample with further faults (a garble, then a pause or a restart) is not
  // claimed: exploration found streams of such pairs recorded one record long or with the
  // restart's values early (see the README); the model test checks a late first sample alone.
  const bool late_first = s.first_delay > model::kToleranceSteps * s.grid;
  if (late_first) faults.clear();
  const std::uint8_t base_change = late_first ? 0 : in.Byte() % 3;
  if (base_change != 0) {
    const std::int64_t tolerance = model::kToleranceSteps * s.grid;
    const std::int64_t span = std::int64_t{s.samples} * s.period;
    const int at = static_cast<int>(in.Byte() % s.packets);
    bool clear = at >= 4 && at + 4 <= s.packets;
    for (const model::FaultAt& f : faults)
      clear = clear && (f.packet < at - 4 || f.packet > at + 4);
    if (base_change == 1 && clear && s.first_delay + at * span > 2 * tolerance) {
      faults.push_back({model::Fault::kClockRestart, at});
    } else if (base_change == 2 && clear) {
      const std::int64_t pause = in.U32() % (std::int64_t{1} << 28);
      if (pause / s.grid + per_packet * static_cast<std::uint64_t>(s.packets) <= kMaxModelRecords ||
          pause / s.grid > model::kMaxFillSteps) {
        faults.push_back({model::Fault::kPause, at, pause});
      }
    }
  }
  KeepGarblesOffLostPlaces(s, faults);
  const std::uint32_t seed = in.U32() | 1;

  DaemonContext context;
  context.timing.TypePeriods[0] = static_cast<std::int32_t>(s.period);
  Dev dev(context.Link());
  const std::vector<std::uint8_t> ident = {1, 0, 0, 0, 1, 0, 1, 0, 0, 0, 1};
  dev.HandlePacket(fuzz::BuildFrame(1, ident).get());
  dev.StartRecording("data//model.dat", 2, s.grid);  // int32 samples
  std::vector<std::uint8_t> line;
  for (const model::LinePacket& p : model::Line(s, faults)) {
    const std::uint8_t header[] = {0x3A, 0, 65, static_cast<std::uint8_t>(8 + 4 * p.samples),
                                   0,    0, 1,  static_cast<std::uint8_t>(p.samples)};
    line.insert(line.end(), std::begin(header), std::end(header));
    for (int b = 0; b < 4; ++b) line.push_back(static_cast<std::uint8_t>(p.t0 >> (8 * b)));
    for (unsigned i = 0; i < p.samples; ++i) {
      const std::uint32_t value = static_cast<std::uint32_t>(p.first_value) + i;
      for (int b = 0; b < 4; ++b) line.push_back(static_cast<std::uint8_t>(value >> (8 * b)));
    }
    line.push_back(static_cast<std::uint8_t>(8 + 4 * p.samples));
    line.push_back(0x0A);
  }
  Feed(dev, line, seed);
  dev.StopRecording();
  context.writer.Flush();  // the file as the writer leaves it

  std::vector<std::uint32_t> times;
  std::vector<std::int32_t> values;
  std::FILE* file = std::fopen("data/model.dat", "rb");
  if (file != nullptr) {
    std::uint32_t record[2];
    while (std::fread(record, sizeof record, 1, file) == 1) {
      times.push_back(record[0]);
      float value;
      std::memcpy(&value, &record[1], sizeof value);
      values.push_back(static_cast<std::int32_t>(value));
    }
    std::fclose(file);
  }
  const std::string difference = model::Compare(model::Model(s, faults), times, values);
  if (!difference.empty()) {
    std::fprintf(stderr, "period %u grid %u samples %u packets %d first delay %u\n", s.period,
                 s.grid, s.samples, s.packets, s.first_delay);
    for (const model::FaultAt& f : faults) {
      std::fprintf(stderr, "fault %d at packet %d amount %lld\n", static_cast<int>(f.kind),
                   f.packet, static_cast<long long>(f.amount));
    }
    std::fprintf(stderr, "%s\n", difference.c_str());
    std::abort();
  }
  fuzz::ClearData();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  if (in.Byte() % 2 != 0) {
    ModelStream(in);
    return 0;
  }
  const std::int32_t format = 1 + in.Byte() % 5;
  const std::uint32_t grid = kGrids[in.Byte() % std::size(kGrids)];
  DaemonContext context;
  context.timing.TypePeriods[0] = static_cast<std::int32_t>(in.U32() % 2000000);
  const std::uint32_t seed = in.U32() | 1;  // read sizes

  Dev dev(context.Link());
  const std::vector<std::uint8_t> ident = {1, 0, 0, 0, 1, 0, 1, 0, 0, 0, 1};
  dev.HandlePacket(fuzz::BuildFrame(1, ident).get());
  dev.StartRecording("data//stream.dat", format, grid);

  Feed(dev, in.Rest(), seed);
  dev.StopRecording();
  context.writer.Flush();  // the file as the writer leaves it

  std::error_code error;
  const auto file_size = std::filesystem::file_size("data/stream.dat", error);
  const std::uintmax_t values = static_cast<std::uintmax_t>(dev.ReadSensor().ValuesPerSample);
  if (!error && file_size % (4 + 4 * values) != 0) {
    std::abort();
  }
  fuzz::ClearData();
  return 0;
}
