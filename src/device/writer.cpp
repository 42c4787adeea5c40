// wr_thread: writes the oldest queued command as one frame per wake-up and traces it.
#include <array>
#include <string>

#include "device/dev.h"
#include "log/console.h"
#include "log/log.h"
#include "protocol/wire_format.h"
#include "device/ftd2xx_calls.h"

namespace acqd {
namespace {

constexpr std::size_t kTraceBuffer = 1000;

// "To UIN <uin>-<written> bytes: " and one "%X " per frame byte taken as a signed byte (0x80 to
// 0xFF show as FFFFFF80 to FFFFFFFF), at level 1.  The line stops at the last byte group that fits
// the 1000-byte buffer.
void TraceWrite(const Dev& dev, const std::uint8_t* frame, std::size_t length, DWORD written) {
  const std::string prefix = "To UIN " + std::to_string(static_cast<int>(dev.Uin())) + "-" +
                             std::to_string(static_cast<int>(written)) + " bytes: ";
  LogByteTrace(1, kTraceBuffer, prefix, frame, length, ByteStyle::kSigned);
}

// Sends the command in slot 0 (BufferLock held).  A command counts as done whatever FT_Write
// reports; only an exception leaves it in place for the next wake-up.
void WriteOldest(Dev& dev) REQUIRES(dev.BufferLock()) {
  try {
    const CommandBlock& block = *dev.OldestCommand();
    if (!IsCompleteCommand(block)) {
      // A block shorter than its own length byte says would be sent with bytes it does not hold.
      WriteLog("Command block is too short", 0);
    } else {
      std::array<std::uint8_t, wire::kMaxFrame> frame;
      const std::size_t length = wire::BuildFrame(dev.TakeSequence(), block.data(), frame.data());
      DWORD written = 0;
      if (FT_Write(dev.Handle(), frame.data(), static_cast<DWORD>(length), &written) != FT_OK) {
        ConsoleOut.Write("FT_Write is not OK\n");
      }
      TraceWrite(dev, frame.data(), length, written);
      dev.ResetTracedReads();  // the reply is traced again
    }
    dev.ReleaseOldestCommand();
  } catch (...) {
    WriteLog("Catch write", 0);
  }
}

}  // namespace

void wr_thread(Dev* dev) {
  ConsoleOut.Write("wr_thread started\n");
  while (!dev->Terminating()) {
    dev->WaitForCommand();
    MutexLock hold(dev->BufferLock());
    if (dev->OldestCommand() != nullptr) WriteOldest(*dev);
  }
  WriteLog("wr_thread terminated", 0);
}

}  // namespace acqd
