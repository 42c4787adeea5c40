/*
 * Parses the lose, shift, flip and react sensor settings into a LineFaults, and computes the T0 a
 * shifted or flipped packet goes out with. Lists are '/'-separated, shift and flip items are
 * PACKET:AMOUNT, and any bad item throws std::invalid_argument.
 */
#include "sim_faults.h"

#include <charconv>
#include <stdexcept>
#include <string_view>

namespace acqd::sim {
namespace {

// Unlike sim_config's Number, this parses straight into T, so an unsigned T rejects a leading '-'
// and the bounds are in T; empty text is rejected explicitly.
template <typename T>
T NumberOf(std::string_view text, const std::string& key, T low, T high) {
  T value{};
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || result.ec != std::errc() || result.ptr != text.data() + text.size() ||
      value < low || value > high) {
    throw std::invalid_argument(key + ": '" + std::string(text) + "' is not a number from " +
                                std::to_string(low) + " to " + std::to_string(high));
  }
  return value;
}

// Calls `item` with each '/'-separated part of `text`.
template <typename F>
void EachItem(const std::string& text, F item) {
  // Unlike the comma splitting of sensor text, nothing is skipped: empty text or a trailing '/'
  // passes an empty item, which every caller's parsing rejects.
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t slash = text.find('/', at);
    if (slash == std::string::npos) slash = text.size();
    item(std::string_view(text).substr(at, slash - at));
    at = slash + 1;
  }
}

// "P:AMOUNT" split in two.
std::pair<std::string_view, std::string_view> PacketAndAmount(std::string_view item,
                                                              const std::string& key) {
  const std::size_t colon = item.find(':');
  if (colon == std::string_view::npos) {
    throw std::invalid_argument(key + ": '" + std::string(item) + "' is not PACKET:AMOUNT");
  }
  return {item.substr(0, colon), item.substr(colon + 1)};
}

// Packet numbers are kept within the 32-bit range though stored as uint64.
constexpr std::uint64_t kMaxPacket = 0xFFFFFFFFu;

}  // namespace

// Shift comes first, then flip. The delta is added modulo 2^32 through the uint64 cast, so a
// negative shift wraps: t0 = 100 with shift -200 gives 4294967196, and flipping bit 3 of 8 gives
// 0.
std::uint32_t LineFaults::SentT0(std::uint64_t packet, std::uint32_t t0) const {
  if (const auto shifted = shift.find(packet); shifted != shift.end()) {
    t0 += static_cast<std::uint32_t>(static_cast<std::uint64_t>(shifted->second));
  }
  if (const auto flipped = flip.find(packet); flipped != flip.end()) t0 ^= 1u << flipped->second;
  return t0;
}

bool SetLineFaultKey(LineFaults& faults, const std::string& key, const std::string& value) {
  // Repeated lose items add up; a packet repeated in shift or flip keeps its last amount.
  if (key == "lose") {
    EachItem(value, [&](std::string_view item) {
      faults.lose.insert(NumberOf<std::uint64_t>(item, key, 0, kMaxPacket));
    });
  } else if (key == "shift") {
    EachItem(value, [&](std::string_view item) {
      const auto [packet, delta] = PacketAndAmount(item, key);
      faults.shift[NumberOf<std::uint64_t>(packet, key, 0, kMaxPacket)] =
          NumberOf<std::int64_t>(delta, key, -0xFFFFFFFFll, 0xFFFFFFFFll);
    });
  } else if (key == "flip") {
    EachItem(value, [&](std::string_view item) {
      const auto [packet, bit] = PacketAndAmount(item, key);
      faults.flip[NumberOf<std::uint64_t>(packet, key, 0, kMaxPacket)] =
          NumberOf<unsigned>(bit, key, 0, 31);
    });
  } else if (key == "react") {
    faults.react_ms = NumberOf<std::uint32_t>(value, key, 0, 60000);
  } else {
    return false;
  }
  return true;
}

}  // namespace acqd::sim
