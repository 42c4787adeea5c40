#include "device/dev.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "log/log.h"
#include "device/ftd2xx_calls.h"

namespace acqd {
namespace {

constexpr auto kTerminateGrace = std::chrono::milliseconds(100);
constexpr ULONG kTimeoutMs = 1000;
constexpr std::uint8_t kLastSequence = 254;

}  // namespace

Dev::Dev(const DevLink& link)
    : trace_(link.trace), tap_(link.tap), sensor_(link.timing, link.changes, link.writer) {}

Dev::~Dev() { DevTerminate(); }

// False when the thread cannot be started (logged): `thread` then stays empty.
bool Dev::StartThread(std::thread& thread, void (*procedure)(Dev*)) {
  {
    MutexLock hold(threads_lock_);
    ++running_threads_;
  }
  const auto ended = [this] {
    MutexLock hold(threads_lock_);
    --running_threads_;
    thread_ended_.notify_all();
  };
  try {
    thread = std::thread([this, procedure, ended] {
      procedure(this);
      ended();
    });
  } catch (const std::system_error& error) {
    ended();
    LogF(0, "Converter %s: a thread cannot be started (%s)", serial_number_, error.what());
    return false;
  }
  return true;
}

FT_STATUS Dev::DevInit() {
  // Both threads first wait on their events, so they do nothing until the converter is set up.
  // Without either the converter would be open but deaf or mute: the open fails instead, and
  // the registry tries again later.
  if (!StartThread(writer_thread_, wr_thread) || !StartThread(reader_thread_, rd_thread)) {
    return FT_INSUFFICIENT_RESOURCES;
  }

  const FT_STATUS opened = FT_OpenEx(serial_number_, FT_OPEN_BY_SERIAL_NUMBER, &handle_);
  LogF(3, " Handle=0x%x\n", HandleValue(handle_));
  if (opened != FT_OK) return opened;

  // Best effort, its result ignored on purpose: without it the converter still works, its bytes
  // arrive in bigger, later batches.  A pseudo-terminal (every simulated sensor) has no latency
  // timer, so a line here would be printed for each of them and tell nothing.
  (void)FT_SetLowLatency(handle_);
  FT_STATUS status;
  if ((status = FT_ResetDevice(handle_)) != FT_OK) return status;
  if ((status = FT_SetDataCharacteristics(handle_, FT_BITS_8, FT_STOP_BITS_1, FT_PARITY_NONE)) !=
      FT_OK)
    return status;
  if ((status = FT_SetFlowControl(handle_, FT_FLOW_RTS_CTS, 0, 0)) != FT_OK) return status;
  if ((status = FT_SetTimeouts(handle_, kTimeoutMs, kTimeoutMs)) != FT_OK) return status;
  if ((status = FT_Purge(handle_, FT_PURGE_RX | FT_PURGE_TX)) != FT_OK) return status;
  return FT_SetEventNotification(handle_, FT_EVENT_RXCHAR, &rx_event_);
}

void Dev::DevTerminate() {
  if (terminate_.exchange(true)) return;  // already torn down
  rx_event_.Set();
  tx_event_.Set();
  {
    // The grace in which the threads end by themselves; the writer may still send the oldest
    // queued command in it.  It ends early once both have ended.
    const auto deadline = std::chrono::steady_clock::now() + kTerminateGrace;
    UniqueMutexLock hold(threads_lock_);
    while (running_threads_ != 0 &&
           thread_ended_.wait_until(hold.native(), deadline) != std::cv_status::timeout) {
    }
  }
  // Closing also wakes a writer blocked in FT_Write, which then ends its pass with an error.  A
  // converter never opened gives an invalid-handle status, one gone FT_IO_ERROR (reported when
  // it went); anything else is logged, though the handle is given up either way.
  if (const FT_STATUS closed = FT_Close(handle_);
      closed != FT_OK && closed != FT_IO_ERROR && handle_ != nullptr) {
    LogF(1, "Converter %s: FT_Close failed (%s)", serial_number_, FtStatusName(closed).c_str());
  }
  if (writer_thread_.joinable()) writer_thread_.join();
  if (reader_thread_.joinable()) reader_thread_.join();
  WriteLog("DEV Terminated", 4);
  EndRecordingForGood();  // nothing recorded is lost with the converter, or it is logged
}

int Dev::DevSend(std::unique_ptr<CommandBlock>& block) {
  if (!block) return 1;  // nothing to send; a null slot would read as free
  MutexLock hold(buffer_lock_);
  // Indexed rather than a range-for: clang's lock checking does not follow the reference that a
  // range-for binds to the array.
  for (int slot = 0; slot < WR_BUFFERS; ++slot) {
    if (!write_buffers_[slot]) {
      write_buffers_[slot] = std::move(block);
      tx_event_.Set();
      return 0;
    }
  }
  WriteLog("WR_BUFFERS is exceeded", 0);
  return 1;
}

void Dev::SetSerialNumber(std::string_view serial) {
  const std::size_t copied = std::min(serial.size(), sizeof serial_number_ - 1);
  std::memcpy(serial_number_, serial.data(), copied);
  serial_number_[copied] = '\0';
}

void Dev::ReleaseOldestCommand() {
  write_buffers_[0].reset();
  if (!write_buffers_[1]) return;
  for (int slot = 1; slot < WR_BUFFERS; ++slot) {
    write_buffers_[slot - 1] = std::move(write_buffers_[slot]);
  }
}

std::uint8_t Dev::TakeSequence() {
  const std::uint8_t sequence = tx_sequence_;
  tx_sequence_ = sequence >= kLastSequence ? 1 : static_cast<std::uint8_t>(sequence + 1);
  return sequence;
}

}  // namespace acqd
