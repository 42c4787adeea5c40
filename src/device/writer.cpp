// wr_thread: writes the oldest queued command as one frame per wake-up and traces it.
#include <array>
#include <cstring>

#include "device/dev.h"
#include "log/console.h"
#include "log/log.h"
#include "protocol/wire_format.h"

namespace acqd {
namespace {

constexpr std::size_t kTraceBuffer = 1000;
constexpr std::uint8_t kLastSequence = 254;

// Takes the sequence number for the next frame and advances it: 1, 2, ..., 254, 1, ...
std::uint8_t TakeSequence(Dev& dev) {
  const std::uint8_t sequence = dev.TxSequence;
  dev.TxSequence = sequence >= kLastSequence ? 1 : static_cast<std::uint8_t>(sequence + 1);
  return sequence;
}

// "To UIN <uin>-<written> bytes: " and one "%X " per frame byte taken as a signed byte (0x80 to
// 0xFF show as FFFFFF80 to FFFFFFFF), at level 1.  The line stops at the last byte group that fits
// the 1000-byte buffer.
void TraceWrite(const Dev& dev, const std::uint8_t* frame, std::size_t length, DWORD written) {
  char line[kTraceBuffer];
  const int prefix = FormatText(line, sizeof line, "To UIN %i-%i bytes: ",
                                static_cast<int>(dev.Sensor.Uin()), static_cast<int>(written));
  std::size_t used = prefix < 0 ? 0 : static_cast<std::size_t>(prefix);
  for (std::size_t i = 0; i < length; ++i) {
    const auto as_signed = static_cast<int>(static_cast<std::int8_t>(frame[i]));
    char group[12];
    const int n = FormatText(group, sizeof group, "%X ", static_cast<unsigned>(as_signed));
    if (n < 0 || used + static_cast<std::size_t>(n) >= sizeof line) break;
    std::memcpy(line + used, group, static_cast<std::size_t>(n));
    used += static_cast<std::size_t>(n);
  }
  WriteLog(line, used, 1);
}

// Releases the block in slot 0 and moves the others down by one.
void ReleaseOldest(Dev& dev) {
  dev.WriteBuffers[0].reset();
  if (!dev.WriteBuffers[1]) return;
  for (int slot = 1; slot < WR_BUFFERS; ++slot) {
    dev.WriteBuffers[slot - 1] = std::move(dev.WriteBuffers[slot]);
  }
}

// Sends the command in slot 0 (BufferLock held).  A command counts as done whatever FT_Write
// reports; only an exception leaves it in place for the next wake-up.
void WriteOldest(Dev& dev) {
  try {
    const CommandBlock& block = *dev.WriteBuffers[0];
    if (!IsCompleteCommand(block)) {
      // A block shorter than its own length byte says would be sent with bytes it does not hold.
      WriteLog("Command block is too short", 0);
    } else {
      std::array<std::uint8_t, wire::kMaxFrame> frame;
      const std::size_t length = wire::BuildFrame(TakeSequence(dev), block.data(), frame.data());
      DWORD written = 0;
      if (FT_Write(dev.Handle, frame.data(), static_cast<DWORD>(length), &written) != FT_OK) {
        ConsoleOut.Write("FT_Write is not OK\n");
      }
      TraceWrite(dev, frame.data(), length, written);
      dev.TracedReads = 0;  // the reply is traced again
    }
    ReleaseOldest(dev);
  } catch (...) {
    WriteLog("Catch write", 0);
  }
}

}  // namespace

void wr_thread(Dev* dev) {
  ConsoleOut.Write("wr_thread started\n");
  while (!dev->Terminate) {
    dev->TxEvent.Wait();
    std::lock_guard<std::mutex> hold(dev->BufferLock);
    if (dev->WriteBuffers[0]) WriteOldest(*dev);
  }
  WriteLog("wr_thread terminated", 0);
}

}  // namespace acqd
