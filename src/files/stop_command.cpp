/*
 * Builds the stop command as a zero-filled 6-byte block. Its leading bytes take one of two forms,
 * chosen by formatKnown, and the remaining bytes stay 0.
 */
#include "files/stop_command.h"

namespace acqd {
namespace {

constexpr std::uint8_t kStopCode = 0x43;  // 'C'
constexpr std::size_t kStopBlockSize = 6;

}  // namespace

std::unique_ptr<CommandBlock> MakeStopCommand(bool formatKnown) {
  auto block = std::make_unique<CommandBlock>(kStopBlockSize, 0);
  CommandBlock& bytes = *block;
  bytes[0] = kStopCode;
  if (formatKnown) {
    bytes[1] = 3;
    bytes[2] = 0x01;
    bytes[3] = 0x01;
    bytes[4] = 0x03;
  } else {
    bytes[1] = 1;
    bytes[2] = 0x00;
  }
  return block;
}

}  // namespace acqd
