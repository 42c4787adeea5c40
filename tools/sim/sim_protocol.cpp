/*
 * Builds the bytes a simulated sensor sends and recognises the commands it receives. Layout
 * helpers map names and give per-layout sample limits. WaveValue gives a deterministic waveform,
 * which MeasurementPayload packs as little-endian integers or, for str32, as run-length pairs of
 * two series. GarblePlan picks the packets whose T0 GarbledT0 alters. Classify sorts an incoming
 * block as identify, start, stop or other, and FrameScanner cuts incoming bytes into whole frames
 * through a FrameAssembler.
 */
#include "sim_protocol.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string_view>
#include <system_error>
#include <utility>

namespace acqd::sim {
namespace {

constexpr int kStr32SeriesLength = 200;
constexpr int kStr32RunLength = 4;
constexpr int kMaxRunCount = 127;  // counts are signed bytes

// Little-endian: the low byte goes first, as in PutU32.
void PutU16(std::string& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>(value >> 8));
}

void PutU32(std::string& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8)
    out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

// Run-length pairs (value, count) of `entries`.
std::vector<std::pair<std::int8_t, std::int8_t>> RunLengths(
    const std::vector<std::int32_t>& entries) {
  // Merges equal neighbours into (value, count) pairs and starts a new pair once a count reaches
  // 127. Values are narrowed to int8, which holds the str32 wave's -100 .. 99; for example 5, 5,
  // 5, 7 gives (5, 3), (7, 1).
  std::vector<std::pair<std::int8_t, std::int8_t>> pairs;
  for (const std::int32_t entry : entries) {
    if (!pairs.empty() && pairs.back().first == entry && pairs.back().second < kMaxRunCount) {
      ++pairs.back().second;
    } else {
      pairs.emplace_back(static_cast<std::int8_t>(entry), 1);
    }
  }
  return pairs;
}

}  // namespace

// Leaves *layout untouched on an unknown name.
bool ParseLayout(const std::string& text, Layout* layout) {
  static const std::pair<const char*, Layout> kNames[] = {{"int16", Layout::kInt16},
                                                          {"int32", Layout::kInt32},
                                                          {"str32", Layout::kStr32},
                                                          {"2i32", Layout::k2i32},
                                                          {"3i32", Layout::k3i32}};
  for (const auto& [name, value] : kNames) {
    if (text == name) {
      *layout = value;
      return true;
    }
  }
  return false;
}

const char* LayoutName(Layout layout) {
  switch (layout) {
    case Layout::kInt16:
      return "int16";
    case Layout::kInt32:
      return "int32";
    case Layout::kStr32:
      return "str32";
    case Layout::k2i32:
      return "2i32";
    case Layout::k3i32:
      return "3i32";
  }
  return "?";
}

int ValuesPerSample(Layout layout) {
  switch (layout) {
    case Layout::kInt16:
    case Layout::kInt32:
      return 1;
    case Layout::kStr32:
    case Layout::k2i32:
      return 2;
    case Layout::k3i32:
      return 3;
  }
  return 1;
}

// The 8 subtracted is the header MeasurementPayload writes before the samples (a u16, data type,
// count and the u32 t0); the rest is divided by the bytes one sample takes.
int MaxSamples(Layout layout) {
  switch (layout) {
    case Layout::kInt16:
      return (wire::kMaxPayload - 8) / 2;
    case Layout::kInt32:
      return (wire::kMaxPayload - 8) / 4;
    case Layout::kStr32:
      return kStr32SeriesLength;  // runs of 4 keep the pairs within 255 bytes
    case Layout::k2i32:
      return (wire::kMaxPayload - 8) / 8;
    case Layout::k3i32:
      return (wire::kMaxPayload - 8) / 12;
  }
  return 1;
}

// Apart from str32, a sawtooth from offset - 10000 to offset + 9999 that repeats every 20000
// samples, with series j 1000 samples ahead: k = 0, j = 1, offset 0 gives -9000. str32 ignores
// offset, holds each value for 4 samples and spans -100 .. 99: k = 7, j = 1 gives (1 + 50) mod 200
// - 100 = -49.
std::int32_t WaveValue(Layout layout, std::int32_t offset, std::uint64_t k, int j) {
  if (layout == Layout::kStr32) {
    return static_cast<std::int32_t>((k / kStr32RunLength + 50 * static_cast<std::uint64_t>(j)) %
                                     200) -
           100;
  }
  return offset + static_cast<std::int32_t>((k + 1000 * static_cast<std::uint64_t>(j)) % 20000) -
         10000;
}

std::string BuildFrame(std::uint8_t sequence, std::uint8_t code, const std::string& payload) {
  const auto frame = wire::BuildFrame(
      sequence, code, reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
  return std::string(frame.begin(), frame.end());
}

// 11 bytes: uin, type and sub_type little-endian, a zero u16, then the one-byte sensor id.
std::string IdentificationPayload(std::uint32_t uin, std::uint16_t type, std::uint16_t sub_type,
                                  std::uint8_t sensor_id) {
  std::string payload;
  PutU32(payload, uin);
  PutU16(payload, type);
  PutU16(payload, sub_type);
  PutU16(payload, 0);
  payload.push_back(static_cast<char>(sensor_id));
  return payload;
}

// `every` counts packets from 1, so every = 3 garbles packets 2, 5, 8 and so on; the binary search
// relies on ParseGarblePlan having sorted the list.
bool GarblePlan::Garbles(std::uint64_t packet) const {
  if (every != 0 && (packet + 1) % every == 0) return true;
  return std::binary_search(packets.begin(), packets.end(), packet);
}

// Writes *plan only on success. %N takes N from 1 to 2^32 - 1. A list needs a number between every
// pair of '/', so empty text, "3/" and "3//4" fail. Duplicates are removed: "7/2/7" becomes 2, 7.
bool ParseGarblePlan(const std::string& text, GarblePlan* plan) {
  GarblePlan parsed;
  const auto number = [](std::string_view digits, std::uint64_t* value) {
    const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), *value);
    return !digits.empty() && result.ec == std::errc() &&
           result.ptr == digits.data() + digits.size();
  };
  if (!text.empty() && text[0] == '%') {
    std::uint64_t every = 0;
    if (!number(std::string_view(text).substr(1), &every) || every == 0 || every > 0xFFFFFFFFu) {
      return false;
    }
    parsed.every = static_cast<std::uint32_t>(every);
  } else {
    std::size_t at = 0;
    while (at <= text.size()) {
      std::size_t slash = text.find('/', at);
      if (slash == std::string::npos) slash = text.size();
      std::uint64_t packet = 0;
      if (!number(std::string_view(text).substr(at, slash - at), &packet)) return false;
      parsed.packets.push_back(packet);
      at = slash + 1;
    }
    std::sort(parsed.packets.begin(), parsed.packets.end());
    parsed.packets.erase(std::unique(parsed.packets.begin(), parsed.packets.end()),
                         parsed.packets.end());
  }
  *plan = std::move(parsed);
  return true;
}

// Even nth adds kGarbleAheadUs and odd nth adds kGarbleHighUs; the sum wraps modulo 2^32.
std::uint32_t GarbledT0(std::uint32_t t0, std::uint64_t nth) {
  return t0 + (nth % 2 == 0 ? kGarbleAheadUs : kGarbleHighUs);
}

// Writes 8 header bytes: a zero u16, data type, count and t0. str32 then writes the two series'
// pair counts, a zero u16, and the pairs of series 0 followed by those of series 1. Other layouts
// write each sample's values in series order, as u16 for int16 and u32 otherwise. count is stored
// in one byte, so it must stay within 255.
std::string MeasurementPayload(const PacketSamples& s) {
  std::string payload;
  PutU16(payload, 0);
  payload.push_back(static_cast<char>(s.data_type));
  payload.push_back(static_cast<char>(s.count));
  PutU32(payload, s.t0);
  if (s.layout == Layout::kStr32) {
    std::vector<std::int32_t> series[2];
    for (int i = 0; i < s.count; ++i) {
      for (int j = 0; j < 2; ++j)
        series[j].push_back(WaveValue(s.layout, s.offset, s.first + i, j));
    }
    const auto first = RunLengths(series[0]);
    const auto second = RunLengths(series[1]);
    payload.push_back(static_cast<char>(first.size()));
    payload.push_back(static_cast<char>(second.size()));
    PutU16(payload, 0);
    for (const auto* pairs : {&first, &second}) {
      for (const auto& [value, count] : *pairs) {
        payload.push_back(static_cast<char>(value));
        payload.push_back(static_cast<char>(count));
      }
    }
    return payload;
  }
  const int values = ValuesPerSample(s.layout);
  for (int i = 0; i < s.count; ++i) {
    for (int j = 0; j < values; ++j) {
      const std::int32_t value = WaveValue(s.layout, s.offset, s.first + i, j);
      if (s.layout == Layout::kInt16) {
        // Only the low 16 bits are kept; Complete limits the int16 offset so every value fits.
        PutU16(payload, static_cast<std::uint16_t>(value));
      } else {
        PutU32(payload, static_cast<std::uint32_t>(value));
      }
    }
  }
  return payload;
}

// A block is code, length, then length bytes; anything shorter is kOther. A start needs at least 3
// payload bytes and reads the data type from the third, block[4], as in 53 03 01 01 <type>. A stop
// must match one of two exact byte sequences. *data_type is written only for kStart.
CommandKind Classify(const std::uint8_t* block, std::size_t size, std::uint8_t* data_type) {
  if (size < 2) return CommandKind::kOther;
  const std::uint8_t code = block[0];
  const std::uint8_t length = block[1];
  if (size < static_cast<std::size_t>(length) + 2) return CommandKind::kOther;
  if (code == kIdentifyCode) return CommandKind::kIdentify;
  if (code == kStartCode && length >= 3) {
    *data_type = block[4];
    return CommandKind::kStart;
  }
  if (code == kStopCode) {
    static const std::uint8_t kLong[] = {0x43, 3, 1, 1, 3};
    static const std::uint8_t kShort[] = {0x43, 1, 0};
    if ((length == 3 && std::memcmp(block, kLong, sizeof kLong) == 0) ||
        (length == 1 && std::memcmp(block, kShort, sizeof kShort) == 0)) {
      return CommandKind::kStop;
    }
  }
  return CommandKind::kOther;
}

FrameScanner::FrameScanner()
    : assembler_([this](const std::uint8_t* frame) {
        frames_.emplace_back(reinterpret_cast<const char*>(frame), wire::FrameSize(frame));
      }) {}

// Hands the bytes over in pieces of at most FrameAssembler::kMaxRead and processes after each
// piece. Then it returns the frames found during this call and empties frames_ by swapping.
std::vector<std::string> FrameScanner::Feed(const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const std::size_t chunk = std::min(size, FrameAssembler::kMaxRead);
    std::memcpy(assembler_.PrepareRead(chunk), data, chunk);
    (void)assembler_.CommitRead(chunk);  // the sensor side drops a flood silently
    assembler_.Process();
    data += chunk;
    size -= chunk;
  }
  std::vector<std::string> frames;
  frames.swap(frames_);
  return frames;
}

}  // namespace acqd::sim
