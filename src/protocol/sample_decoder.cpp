#include "protocol/sample_decoder.h"

#include <algorithm>

#include "protocol/data_format.h"

namespace acqd {
namespace {

constexpr unsigned kDataTypeAt = 6;
constexpr unsigned kCountAt = 7;
constexpr unsigned kT0At = 8;
constexpr unsigned kSamplesAt = 12;
constexpr unsigned kPairCountsAt = 12;                             // P, then Q
constexpr unsigned kPairsAt = 16;                                  // after 2 bytes not interpreted
constexpr unsigned kHeaderPayload = wire::PayloadFor(kSamplesAt);  // 8
constexpr unsigned kStr32HeaderPayload = wire::PayloadFor(kPairsAt);  // 12
constexpr int kSeriesLength = 200;

using Series = std::int8_t[kSeriesLength];

// Expands `count` (value, repeat) pairs at `pairs` into `series`, cut at its last entry.
void Expand(const std::uint8_t* pairs, int count, Series& series) {
  std::fill(std::begin(series), std::end(series), std::int8_t{0});
  int position = 0;
  for (int k = 0; k < count && position < kSeriesLength; ++k) {
    const std::int8_t value = wire::S8(pairs + 2 * k);
    for (int repeat = wire::S8(pairs + 2 * k + 1); repeat > 0 && position < kSeriesLength;
         --repeat) {
      series[position++] = value;
    }
  }
}

int PairCount(const std::uint8_t* at) { return std::max<int>(wire::S8(at), 0); }

// Payload bytes that the packet's fields need under `format`; reads P and Q only when the payload
// holds them.
unsigned NeededPayload(const std::uint8_t* frame, std::int32_t format, unsigned samples) {
  if (format == kFormatStr32) {
    if (wire::Length(frame) < kStr32HeaderPayload) return kStr32HeaderPayload;
    return kStr32HeaderPayload + 2 * static_cast<unsigned>(PairCount(frame + kPairCountsAt) +
                                                           PairCount(frame + kPairCountsAt + 1));
  }
  const FormatLayout* layout = LayoutOf(format);
  if (layout == nullptr) return kHeaderPayload;  // no samples are decoded
  return kHeaderPayload + layout->sample_bytes * samples;
}

float ToFloat(std::int32_t value) { return static_cast<float>(value); }  // nearest, ties to even

// `values` s32 per sample, `stride` bytes apart.
void DecodeInt32(const std::uint8_t* data, DecodedPacket& packet, int values) {
  const unsigned stride = 4 * static_cast<unsigned>(values);
  for (unsigned i = 0; i < packet.count; ++i) {
    for (int v = 0; v < values; ++v) {
      packet.samples[i][v] = ToFloat(wire::S32(data + stride * i + 4 * static_cast<unsigned>(v)));
    }
  }
}

void DecodeStr32(const std::uint8_t* frame, DecodedPacket& packet) {
  Series first;
  Series second;
  const int first_pairs = PairCount(frame + kPairCountsAt);
  Expand(frame + kPairsAt, first_pairs, first);
  Expand(frame + kPairsAt + 2 * first_pairs, PairCount(frame + kPairCountsAt + 1), second);
  for (unsigned i = 0; i < packet.count; ++i) {
    const bool in_series = i < static_cast<unsigned>(kSeriesLength);
    const std::int8_t a = in_series ? first[i] : 0;
    const std::int8_t b = in_series ? second[i] : 0;
    packet.samples[i][0] = static_cast<float>(a);
    packet.samples[i][1] = static_cast<float>(static_cast<double>(b) + 0.1);
  }
}

}  // namespace

DecodeStatus DecodeSamples(const std::uint8_t* frame, std::int32_t format, DecodedPacket& packet) {
  // L first: a frame of 6 or 7 bytes ends before N (offset 7) and the data type (offset 6).
  if (wire::Length(frame) < kHeaderPayload) return DecodeStatus::kShortHeader;
  packet.count = frame[kCountAt];
  if (wire::Length(frame) < NeededPayload(frame, format, packet.count)) {
    return DecodeStatus::kShortPayload;
  }
  packet.data_type = wire::S8(frame + kDataTypeAt);
  packet.t0 = wire::U32(frame + kT0At);
  const std::uint8_t* data = frame + kSamplesAt;
  const FormatLayout* layout = LayoutOf(format);
  packet.values_per_sample = layout != nullptr ? layout->values : 0;  // 0: the held values stand
  switch (format) {
    case kFormatInt16:
      for (unsigned i = 0; i < packet.count; ++i) {
        packet.samples[i][0] = ToFloat(wire::S16(data + 2 * i));
      }
      break;
    // The counts as constants, so that each loop is compiled for its width.
    case kFormatInt32:
      DecodeInt32(data, packet, 1);
      break;
    case kFormat2i32:
      DecodeInt32(data, packet, 2);
      break;
    case kFormat3i32:
      DecodeInt32(data, packet, 3);
      break;
    case kFormatStr32:
      DecodeStr32(frame, packet);
      break;
    default:
      break;  // unknown layout: no samples
  }
  return DecodeStatus::kOk;
}

}  // namespace acqd
