/*
 * Turns a command text into a block: skips 8 characters, then reads each character pair as one hex
 * byte.
 */
#include "files/command_text.h"

#include <cstdlib>

namespace acqd {

CommandBlock DecodeCommandText(std::string_view text) {
  if (text.size() < kCommandTextSkipped) throw CommandTextError();
  // Example: 11 characters give (11 − 8) / 2 = 1 byte, and the last character is dropped.
  const std::size_t count = (text.size() - kCommandTextSkipped) / 2;
  CommandBlock block(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = kCommandTextSkipped + 2 * i;
    const char pair[3] = {text[at], text[at + 1], '\0'};
    block[i] = static_cast<std::uint8_t>(std::strtol(pair, nullptr, 16));
  }
  return block;
}

}  // namespace acqd
