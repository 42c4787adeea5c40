// Measurement packets (type 65): decoding the samples into CurValues and resampling them onto the
// recording grid, one record every minPeriod microseconds.
//
// Packet, offsets from the ':': data type s8 at 6, N u8 at 7, T0 u32 at 8 (microseconds on the
// recording's time base), samples from 12 by the sensor's Format:
//   int16  s16 at 12+2i            int32  s32 at 12+4i
//   2i32   s32 at 12+8i, 16+8i     3i32   s32 at 12+12i, 16+12i, 20+12i
//   str32  P s8 at 12, Q s8 at 13, pairs (value s8, count s8) from 16: P pairs of the first
//          series, then Q of the second; each series expands to 200 entries, 0 where no pair
//          reached.  A negative P or Q counts as 0 pairs, so the second series starts right after
//          the first one's max(P, 0) pairs.  Samples 200 and beyond take entry 0 of both series.
// A packet whose fields need more payload than its L gives is dropped before anything changes.
//
// Time: RecClock and the sample times are 32-bit microsecond counts that wrap after about 71.6
// minutes.  They are compared by their signed difference, so a recording runs on past the wrap
// with its grid unbroken: T0 is taken as at most 2^31 - 1 microseconds ahead of RecClock, and
// anything further counts as behind it.  Within one packet the times are kept relative to
// RecClock in 64 bits, so nothing wraps there.  A packet that would make more than
// kMaxRecordsPerPacket records is dropped whole: a single garbled T0 must not fill a file with
// megabytes of invented records, and the stream behind it goes on normally.
//
// Nothing here allocates: the series are local arrays and records go into the Dev's RecBuffer.
#include <algorithm>
#include <cstdint>

#include "core/globals.h"
#include "device/dev.h"
#include "log/log.h"
#include "protocol/data_format.h"
#include "protocol/frame_fields.h"

namespace acqd {
namespace {

constexpr unsigned kDataTypeAt = 6;
constexpr unsigned kCountAt = 7;
constexpr unsigned kT0At = 8;
constexpr unsigned kSamplesAt = 12;
constexpr unsigned kPairCountsAt = 12;                         // P, then Q
constexpr unsigned kPairsAt = 16;                               // after 2 bytes not interpreted
constexpr unsigned kHeaderPayload = frame::PayloadFor(kSamplesAt);     // 8
constexpr unsigned kStr32HeaderPayload = frame::PayloadFor(kPairsAt);  // 12
constexpr int kSeriesLength = 200;

constexpr std::int8_t kFirstDataType = 1;
constexpr std::int8_t kLastDataType = 19;
constexpr std::uint32_t kOutOfRangePeriod = 1000000;  // one second
constexpr std::uint32_t kFlushWindow = 100000;        // 100 ms of grid steps
constexpr std::uint32_t kOutOfRangeThreshold = 1;

struct Series {
  std::int8_t first[kSeriesLength];
  std::int8_t second[kSeriesLength];
};

// Expands `count` (value, repeat) pairs at `pairs` into `series`, cut at its last entry.
void Expand(const std::uint8_t* pairs, int count, std::int8_t (&series)[kSeriesLength]) {
  std::fill(std::begin(series), std::end(series), std::int8_t{0});
  int position = 0;
  for (int k = 0; k < count && position < kSeriesLength; ++k) {
    const std::int8_t value = frame::S8(pairs + 2 * k);
    for (int repeat = frame::S8(pairs + 2 * k + 1); repeat > 0 && position < kSeriesLength;
         --repeat) {
      series[position++] = value;
    }
  }
}

int PairCount(const std::uint8_t* at) { return std::max<int>(frame::S8(at), 0); }

// Payload bytes that the packet's fields need under `format`; reads P and Q only when the
// payload holds them.
unsigned NeededPayload(const std::uint8_t* frame, std::int32_t format, unsigned samples) {
  switch (format) {
    case kFormatInt16:
      return kHeaderPayload + 2 * samples;
    case kFormatInt32:
      return kHeaderPayload + 4 * samples;
    case kFormat2i32:
      return kHeaderPayload + 8 * samples;
    case kFormat3i32:
      return kHeaderPayload + 12 * samples;
    case kFormatStr32:
      if (frame::Length(frame) < kStr32HeaderPayload) return kStr32HeaderPayload;
      return kStr32HeaderPayload +
             2 * static_cast<unsigned>(PairCount(frame + kPairCountsAt) +
                                       PairCount(frame + kPairCountsAt + 1));
    default:
      return kHeaderPayload;  // no samples are decoded
  }
}

float ToFloat(std::int32_t value) { return static_cast<float>(value); }  // nearest, ties to even

}  // namespace

void Dev::HandleMeasurement(const std::uint8_t* frame) {
  if (!BaudConfirmed || !Recording) return;
  // minPeriod is shared by all sensors and may change meanwhile: one reading serves the whole
  // packet, and a 0 step (no recording was ever started) makes no records at all.
  const std::uint32_t gridStep = minPeriod.load();
  if (gridStep == 0) return;
  try {
    DecodeAndRecord(frame, gridStep);
  } catch (...) {
    WriteLog("Catch1", 6, 0);
  }
}

void Dev::DecodeAndRecord(const std::uint8_t* frame, std::uint32_t gridStep) {
  // L first: the data type, N and T0 lie in the payload, and a frame may end right after L.
  if (frame::Length(frame) < kHeaderPayload) {
    char why[100];
    FormatText(why, sizeof why, "L=%u is too short for its fields",
               static_cast<unsigned>(frame::Length(frame)));
    LogDroppedPacket(MalformedPackets, why, frame);
    return;
  }
  const std::int8_t dataType = frame::S8(frame + kDataTypeAt);
  const unsigned samples = frame[kCountAt];
  const std::int32_t format = Format;

  if (frame::Length(frame) < NeededPayload(frame, format, samples)) {
    char why[100];
    FormatText(why, sizeof why, "N=%u needs more payload than L=%u", samples,
               static_cast<unsigned>(frame::Length(frame)));
    LogDroppedPacket(MalformedPackets, why, frame);
    return;
  }

  std::uint32_t period = kOutOfRangePeriod;
  std::uint32_t threshold = kOutOfRangeThreshold;
  if (dataType >= kFirstDataType && dataType <= kLastDataType) {
    const std::int32_t entry = TypePeriods[static_cast<std::size_t>(dataType - 1)];
    period = entry > 0 ? static_cast<std::uint32_t>(entry) : gridStep;
    threshold = kFlushWindow / gridStep;
  }

  // Sample times relative to RecClock: sample i lies at first + i * period.
  const std::uint32_t t0 = frame::U32(frame + kT0At);
  const std::int64_t first = static_cast<std::int32_t>(t0 - RecClock);
  const std::int64_t last = first + static_cast<std::int64_t>(samples > 0 ? samples - 1 : 0) * period;
  const std::int64_t step = gridStep;
  const std::int64_t records =
      samples == 0 ? (first > 0 ? (first + step - 1) / step : 0) : (last >= 0 ? last / step + 1 : 0);
  if (records > kMaxRecordsPerPacket) {
    char why[200];
    FormatText(why, sizeof why, "T0=%u lies %lld records ahead of the recording clock %u", t0,
               static_cast<long long>(records), RecClock);
    LogDroppedPacket(FarAheadPackets, why, frame);
    return;
  }
  MalformedPackets = false;
  FarAheadPackets = false;

  FlushThreshold = threshold;
  RecFlushBlocked = false;

  Series series;
  if (format == kFormatStr32) {
    const int firstPairs = PairCount(frame + kPairCountsAt);
    Expand(frame + kPairsAt, firstPairs, series.first);
    Expand(frame + kPairsAt + 2 * firstPairs, PairCount(frame + kPairCountsAt + 1), series.second);
  }

  // Gap fill: the grid times before T0 carry the values held from the previous packet.  It ends
  // early once the buffer passes the flush threshold; sample 0 then covers the rest of the gap.
  std::int64_t clock = 0;  // RecClock relative to its value at the start of the packet
  while (clock < first) {
    AppendRecord();
    RecClock += gridStep;
    clock += step;
    if (RecFill > FlushThreshold) break;
  }

  // Every grid time at or before sample i and after sample i - 1 carries sample i's values.
  std::int64_t sampleTime = first;
  const std::uint8_t* data = frame + kSamplesAt;
  for (unsigned i = 0; i < samples; ++i) {
    switch (format) {
      case kFormatInt16:
        CurValues[0] = ToFloat(frame::S16(data + 2 * i));
        break;
      case kFormatInt32:
        CurValues[0] = ToFloat(frame::S32(data + 4 * i));
        break;
      case kFormatStr32: {
        const bool inSeries = i < static_cast<unsigned>(kSeriesLength);
        const std::int8_t a = inSeries ? series.first[i] : 0;
        const std::int8_t b = inSeries ? series.second[i] : 0;
        CurValues[0] = static_cast<float>(a);
        CurValues[1] = static_cast<float>(static_cast<double>(b) + 0.1);
        break;
      }
      case kFormat2i32:
        CurValues[0] = ToFloat(frame::S32(data + 8 * i));
        CurValues[1] = ToFloat(frame::S32(data + 8 * i + 4));
        break;
      case kFormat3i32:
        CurValues[0] = ToFloat(frame::S32(data + 12 * i));
        CurValues[1] = ToFloat(frame::S32(data + 12 * i + 4));
        CurValues[2] = ToFloat(frame::S32(data + 12 * i + 8));
        break;
      default:
        break;  // unknown layout: the held values stand
    }
    while (clock <= sampleTime) {
      AppendRecord();
      RecClock += gridStep;
      clock += step;
    }
    sampleTime += period;
  }

  CurDataChanged = true;
  FlushRecords(samples);
}

}  // namespace acqd
