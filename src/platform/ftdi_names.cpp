/*
 * Text parsing for FTDI port names: it splits an FTDIBUS device instance ID into vendor, product,
 * serial and channel, picks the serial name to report for each port in a set, and checks the
 * --com-ports list. The helpers consume a string_view from the front and advance it only on
 * success, so ParseFtdiInstanceId chains them and stops at the first mismatch. FtdiReportedSerials
 * needs the whole set at once, because a port's name depends on how many ports share its serial.
 */
#include "platform/ftdi_names.h"

#include <algorithm>
#include <cctype>
#include <map>

namespace acqd {
namespace {

// Lengths must match first. Bytes go through unsigned char so toupper never sees a negative value.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(a[i])) !=
        std::toupper(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Takes `prefix` (any case) off the front of `text`; false when it is not there.
bool TakePrefix(std::string_view& text, std::string_view prefix) {
  if (text.size() < prefix.size() || !EqualsIgnoringCase(text.substr(0, prefix.size()), prefix)) {
    return false;
  }
  text.remove_prefix(prefix.size());
  return true;
}

// Exactly four hex digits off the front of `text`.
std::optional<unsigned> TakeHex4(std::string_view& text) {
  // Digits are read most significant first: "0403" gives ((0*16+0)*16+4)*16+3 = 1027. On a non-hex
  // digit the view is left where it was.
  if (text.size() < 4) return std::nullopt;
  unsigned value = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = text[static_cast<std::size_t>(i)];
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    value = value * 16 + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(c))
                                                   ? c - '0'
                                                   : std::toupper(c) - 'A' + 10);
  }
  text.remove_prefix(4);
  return value;
}

}  // namespace

std::optional<FtdiInstanceId> ParseFtdiInstanceId(std::string_view id) {
  FtdiInstanceId parsed;
  if (!TakePrefix(id, "FTDIBUS\\VID_")) return std::nullopt;
  const auto vendor = TakeHex4(id);
  if (!vendor || !TakePrefix(id, "+PID_")) return std::nullopt;
  const auto product = TakeHex4(id);
  if (!product || !TakePrefix(id, "+")) return std::nullopt;
  // What remains must be serial and channel, then a backslash, then at least one more character:
  // "A50285BIA\0000" gives end 9.
  const std::size_t end = id.find('\\');
  if (end == std::string_view::npos || end + 1 >= id.size()) return std::nullopt;
  const std::string_view serial_and_channel = id.substr(0, end);
  // At least one character of serial number and the channel letter; only letters and digits
  // (a location-made ID has '&').
  if (serial_and_channel.size() < 2) return std::nullopt;
  for (const char c : serial_and_channel) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return std::nullopt;
  }
  // The last character is the channel, upper-cased so 'b' is stored as 'B'. The serial before it
  // keeps its case.
  const char channel =
      static_cast<char>(std::toupper(static_cast<unsigned char>(serial_and_channel.back())));
  if (channel < 'A' || channel > 'H') return std::nullopt;
  parsed.vendor_id = *vendor;
  parsed.product_id = *product;
  parsed.usb_serial = std::string(serial_and_channel.substr(0, serial_and_channel.size() - 1));
  parsed.channel = channel;
  return parsed;
}

std::vector<std::string> FtdiReportedSerials(const std::vector<FtdiInstanceId>& ports) {
  std::map<std::string, int> ports_per_serial;
  for (const FtdiInstanceId& port : ports) ++ports_per_serial[port.usb_serial];
  std::vector<std::string> reported;
  reported.reserve(ports.size());
  for (const FtdiInstanceId& port : ports) {
    // Only a channel-A port whose serial no other port shares keeps the bare serial. Both ports of
    // a dual chip, and a lone port on channel B, get the letter appended.
    const bool single = ports_per_serial[port.usb_serial] == 1 && port.channel == 'A';
    reported.push_back(single ? port.usb_serial : port.usb_serial + port.channel);
  }
  return reported;
}

std::optional<std::vector<std::string>> ParseComPortList(std::string_view text, std::string* bad) {
  std::vector<std::string> names;
  for (;;) {
    const std::size_t comma = text.find(',');
    std::string_view part = text.substr(0, comma);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    if (!part.empty()) {
      std::string name;
      for (const char c : part) {
        name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      }
      // Everything after "COM" must be one to three digits without a leading zero. So "COM007" and
      // "COM" fail, and stoi never sees more than three digits.
      const std::string_view digits =
          std::string_view(name).substr(std::min<std::size_t>(3, name.size()));
      const bool all_digits = !digits.empty() && digits.size() <= 3 && digits.front() != '0' &&
                              std::all_of(digits.begin(), digits.end(), [](char c) {
                                return std::isdigit(static_cast<unsigned char>(c)) != 0;
                              });
      // The checks run left to right, so stoi is reached only for valid digits. "COM257" fails
      // here, which leaves 1 to 256. `bad` gets the trimmed part in its own case.
      if (!name.starts_with("COM") || !all_digits || std::stoi(std::string(digits)) > 256) {
        if (bad != nullptr) *bad = std::string(part);
        return std::nullopt;
      }
      // Duplicates are compared after upper-casing, so "com5, COM5" keeps one name, in the order
      // first seen.
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return names;
}

}  // namespace acqd
