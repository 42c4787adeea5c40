// rd_thread: reads what the converter received, traces it within the trace limits, cuts it into
// frames and hands each complete frame to HandlePacket, on this thread.
#include "device/reader.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "core/globals.h"
#include "device/dev.h"
#include "log/log.h"
#include "protocol/wire_format.h"

namespace acqd {
namespace {

constexpr std::size_t kTraceBuffer = 500;

std::atomic<FrameTap> frame_tap{nullptr};

unsigned HandleValue(FT_HANDLE handle) {
  return static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(handle));
}

void Dispatch(Dev& dev, const std::uint8_t* frame) {
  dev.HandlePacket(frame);
  if (const FrameTap tap = frame_tap.load(std::memory_order_acquire)) tap(&dev, frame);
}

// "From UIN <uin>-<held> bytes: " and one "%X " per held byte, up to BytesTrace bytes, logged at
// level 1 while fewer than PacketsTrace reads have been traced since the last written frame.  The
// line stops at the last byte group that fits the 500-byte buffer.
void TraceRead(Dev& dev, const FrameAssembler& framer) {
  if (dev.TracedReads.load() >= PacketsTrace) return;
  char line[kTraceBuffer];
  int length = FormatText(line, sizeof line, "From UIN %i-%i bytes: ",
                          static_cast<int>(dev.Sensor.Uin()), static_cast<int>(framer.HeldCount()));
  std::size_t used = length < 0 ? 0 : static_cast<std::size_t>(length);
  const std::size_t dumped =
      BytesTrace <= 0 ? 0 : std::min(framer.HeldCount(), static_cast<std::size_t>(BytesTrace));
  for (std::size_t i = 0; i < dumped; ++i) {
    char group[8];
    const int n = FormatText(group, sizeof group, "%X ", static_cast<unsigned>(framer.Held()[i]));
    if (n < 0 || used + static_cast<std::size_t>(n) >= sizeof line) break;
    std::memcpy(line + used, group, static_cast<std::size_t>(n));
    used += static_cast<std::size_t>(n);
  }
  WriteLog(line, used, 1);
  dev.TracedReads.fetch_add(1);
}

void ReportReadError(const Dev& dev) {
  char line[kTraceBuffer];
  const int length =
      FormatText(line, sizeof line, "From UIN 0x%x-Error FT_Read", HandleValue(dev.Handle));
  WriteLog(line, length < 0 ? 0 : static_cast<std::size_t>(length), 1);
}

// One wake-up: read what is waiting (once), trace, frame and dispatch.
void ReadOnce(Dev& dev, FrameAssembler& framer) {
  DWORD waiting = 0;
  DWORD queued_out = 0;
  DWORD events = 0;
  FT_GetStatus(dev.Handle, &waiting, &queued_out, &events);  // status not examined
  if (waiting == 0) return;
  const DWORD wanted = std::min<DWORD>(waiting, FrameAssembler::kMaxRead);
  std::uint8_t* into = framer.PrepareRead(wanted);
  DWORD got = 0;
  if (FT_Read(dev.Handle, into, wanted, &got) != FT_OK) {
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

void SetFrameTap(FrameTap tap) { frame_tap.store(tap, std::memory_order_release); }

void rd_thread(Dev* dev) {
  WriteLog("rd_thread started", 4);
  // The receive buffer lives in the framer on this thread's stack: no allocation per read.
  FrameAssembler framer([dev](const std::uint8_t* frame) { Dispatch(*dev, frame); });
  while (!dev->Terminate) {
    dev->RxEvent.Wait();
    ReadOnce(*dev, framer);
  }
  WriteLog("rd_thread terminated", 4);
}

}  // namespace acqd
