// Command texts of the request file: how the controlling program spells a command block.
//
// A command text is 8 characters that are not interpreted, then one byte per pair of characters.
// Each pair is read by the C library's base-16 string-to-integer rules (strtol): the value of the
// hex digits it starts with, after an optional leading blank and sign (so "1g" is 1, " f" is 15,
// "-1" is -1), or 0 when it starts with none ("zz"); the byte is the low 8 bits of that value.
// An odd last character is ignored.
//
// Contract: pure functions, any thread.  DecodeCommandText throws CommandTextError for a text of
// fewer than 8 characters; the sensor settings section lets it end the request ("Catch comfile").
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string_view>

#include "protocol/wire_format.h"  // CommandBlock, IsCompleteCommand

namespace acqd {

class CommandTextError : public std::runtime_error {
 public:
  CommandTextError() : std::runtime_error("command text shorter than 8 characters") {}
};

inline constexpr std::size_t kCommandTextSkipped = 8;

CommandBlock DecodeCommandText(std::string_view text);

}  // namespace acqd
