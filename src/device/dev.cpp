#include "device/dev.h"

#include <chrono>
#include <cstdint>
#include <system_error>

#include "log/log.h"

namespace acqd {
namespace {

constexpr auto kTerminateGrace = std::chrono::milliseconds(100);
constexpr ULONG kTimeoutMs = 1000;

unsigned HandleValue(FT_HANDLE handle) {
  return static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(handle));
}

// Starts `procedure` on `dev` into `thread` and counts it as running until it returns.  A thread
// that cannot be started is left out: `thread` stays empty and the Dev works without it.
void StartThread(Dev& dev, std::thread& thread, void (*procedure)(Dev*)) {
  {
    std::lock_guard<std::mutex> hold(dev.ThreadsLock);
    ++dev.RunningThreads;
  }
  const auto ended = [&dev] {
    std::lock_guard<std::mutex> hold(dev.ThreadsLock);
    --dev.RunningThreads;
    dev.ThreadEnded.notify_all();
  };
  try {
    thread = std::thread([&dev, procedure, ended] {
      procedure(&dev);
      ended();
    });
  } catch (const std::system_error&) {
    ended();
  }
}

}  // namespace

Dev::Dev() = default;

Dev::~Dev() { DevTerminate(); }

FT_STATUS Dev::DevInit() {
  // Both threads first wait on their events, so they do nothing until the converter is set up.
  StartThread(*this, WriterThread, wr_thread);
  StartThread(*this, ReaderThread, rd_thread);

  const FT_STATUS opened = FT_OpenEx(SerialNumber, FT_OPEN_BY_SERIAL_NUMBER, &Handle);
  char text[200];
  const int length = FormatText(text, sizeof text, " Handle=0x%x\n", HandleValue(Handle));
  WriteLog(text, length < 0 ? 0 : static_cast<std::size_t>(length), 3);
  if (opened != FT_OK) return opened;

  FT_SetLowLatency(Handle);  // best effort, status ignored
  FT_STATUS status;
  if ((status = FT_ResetDevice(Handle)) != FT_OK) return status;
  if ((status = FT_SetDataCharacteristics(Handle, FT_BITS_8, FT_STOP_BITS_1, FT_PARITY_NONE)) !=
      FT_OK)
    return status;
  if ((status = FT_SetFlowControl(Handle, FT_FLOW_RTS_CTS, 0, 0)) != FT_OK) return status;
  if ((status = FT_SetTimeouts(Handle, kTimeoutMs, kTimeoutMs)) != FT_OK) return status;
  if ((status = FT_Purge(Handle, FT_PURGE_RX | FT_PURGE_TX)) != FT_OK) return status;
  return FT_SetEventNotification(Handle, FT_EVENT_RXCHAR, &RxEvent);
}

void Dev::DevTerminate() {
  if (Terminate.exchange(true)) return;  // already torn down
  RxEvent.Set();
  TxEvent.Set();
  {
    // The grace in which the threads end by themselves; the writer may still send the oldest
    // queued command in it.  It ends early once both have ended.
    std::unique_lock<std::mutex> hold(ThreadsLock);
    ThreadEnded.wait_for(hold, kTerminateGrace, [this] { return RunningThreads == 0; });
  }
  // Closing also wakes a writer blocked in FT_Write, which then ends its pass with an error; the
  // status is not acted on (a converter that was never opened gives an invalid-handle status).
  FT_Close(Handle);
  if (WriterThread.joinable()) WriterThread.join();
  if (ReaderThread.joinable()) ReaderThread.join();
  WriteLog("DEV Terminated", 14, 4);
  EndRecordingForGood();  // nothing recorded is lost with the converter, or it is logged
}

int Dev::DevSend(std::unique_ptr<CommandBlock>& block) {
  if (!block) return 1;  // nothing to send; a null slot would read as free
  std::lock_guard<std::mutex> hold(BufferLock);
  for (auto& slot : WriteBuffers) {
    if (!slot) {
      slot = std::move(block);
      TxEvent.Set();
      return 0;
    }
  }
  WriteLog("WR_BUFFERS is exceeded", 22, 0);
  return 1;
}

}  // namespace acqd
