// rd_thread: reads what the converter received, traces it within the trace limits, cuts it into
// frames and hands each complete frame to HandlePacket, on this thread.
#include "device/reader.h"

#include <algorithm>
#include <string>

#include "device/dev.h"
#include "log/log.h"
#include "protocol/wire_format.h"
#include "device/ftd2xx_calls.h"

namespace acqd {
namespace {

constexpr std::size_t kTraceBuffer = 500;

void Dispatch(Dev& dev, const std::uint8_t* frame) {
  dev.HandlePacket(frame);
  if (FrameTap* const tap = dev.Tap()) tap->Seen(dev, frame);
}

// "From UIN <uin>-<held> bytes: " and one "%X " per held byte, up to BytesTrace bytes, logged at
// level 1 while fewer than PacketsTrace reads have been traced since the last written frame.  The
// line stops at the last byte group that fits the 500-byte buffer.
void TraceRead(Dev& dev, const FrameAssembler& framer) {
  const TraceSwitches& trace = dev.Trace();
  if (dev.TracedReads() >= trace.PacketsTrace) return;
  const std::string prefix = "From UIN " + std::to_string(static_cast<int>(dev.Uin())) + "-" +
                             std::to_string(static_cast<int>(framer.HeldCount())) + " bytes: ";
  const std::size_t limit = trace.BytesTrace <= 0 ? 0 : static_cast<std::size_t>(trace.BytesTrace);
  const std::size_t dumped = std::min(framer.HeldCount(), limit);
  LogByteTrace(1, kTraceBuffer, prefix, framer.Held(), dumped, ByteStyle::kUnsigned);
  dev.CountTracedRead();
}

void ReportReadError(const Dev& dev) {
  LogF(1, "From UIN 0x%x-Error FT_Read", HandleValue(dev.Handle()));
}

// What the reader remembers between wake-ups.
struct ReaderMemory {
  // The status of the last FT_GetStatus, so that a streak of one failure is logged once.
  FT_STATUS last_status = FT_OK;
};

// How much is waiting to be read; 0 also when the converter cannot tell.  A failure is logged at
// the start of its streak, except FT_IO_ERROR: that is a converter gone, which the backend
// reports itself, once, and the registry then detaches.
DWORD WaitingBytes(Dev& dev, ReaderMemory& memory) {
  DWORD waiting = 0;
  DWORD queued_out = 0;
  DWORD events = 0;
  const FT_STATUS status = FT_GetStatus(dev.Handle(), &waiting, &queued_out, &events);
  if (status != FT_OK && status != FT_IO_ERROR && status != memory.last_status) {
    LogF(1, "From UIN 0x%x-Error FT_GetStatus (%s)", HandleValue(dev.Handle()),
         FtStatusName(status).c_str());
  }
  memory.last_status = status;
  return status == FT_OK ? waiting : 0;
}

// One wake-up: read what is waiting (once), trace, frame and dispatch.
void ReadOnce(Dev& dev, FrameAssembler& framer, ReaderMemory& memory) {
  const DWORD waiting = WaitingBytes(dev, memory);
  if (waiting == 0) return;
  const DWORD wanted = std::min<DWORD>(waiting, FrameAssembler::kMaxRead);
  std::uint8_t* into = framer.PrepareRead(wanted);
  DWORD got = 0;
  if (FT_Read(dev.Handle(), into, wanted, &got) != FT_OK) {
    ReportReadError(dev);  // the held bytes stay
    return;
  }
  try {
    if (framer.CommitRead(std::min(got, wanted))) WriteLog("AllReceived>60000", 0);
    TraceRead(dev, framer);
    framer.Process();
  } catch (...) {
    WriteLog("Catch2", 0);
    framer.Clear();
  }
}

}  // namespace

void rd_thread(Dev* dev) {
  WriteLog("rd_thread started", 4);
  // The receive buffer lives in the framer on this thread's stack: no allocation per read.
  FrameAssembler framer([dev](const std::uint8_t* frame) { Dispatch(*dev, frame); });
  ReaderMemory memory;
  while (!dev->Terminating()) {
    dev->WaitForReceived();
    ReadOnce(*dev, framer, memory);
  }
  WriteLog("rd_thread terminated", 4);
}

}  // namespace acqd
