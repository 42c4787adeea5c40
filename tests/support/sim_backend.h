// SimBackend: an in-process bus of simulated converters behind the FT_* calls, for tests.
//
// Contract:
// - Install it with InstallSimBackend(), which hands a fresh bus to SetFtBackend() (the ftd2xx
//   layer owns it) and returns it; SetFtBackend(nullptr) removes it.  Destroy every Dev first.
// - The test side plugs and unplugs converters by serial number, feeds bytes that a converter
//   "receives" (setting the receive event that FT_SetEventNotification registered, as the vendor
//   library does), reads back every frame written with FT_Write (and waits for them with a
//   deadline), makes any call fail with a chosen status, and makes FT_Write block until its
//   write time-out.
// - Converters: a serial number can be open on one handle at a time.  Handles are opaque, never 0
//   and never reused in the process (a stale handle can never reach a later converter).
//   FT_GetDeviceInfoList lists the converters plugged when FT_CreateDeviceInfoList ran, in plug
//   order, each with the handle this process holds on it or 0.  The caller's array must hold as
//   many records as that FT_CreateDeviceInfoList reported.
// - Calls on a handle: an unknown or closed handle gives FT_INVALID_HANDLE, an unplugged
//   converter FT_IO_ERROR (FT_Close still closes it).  FT_Read never blocks: it returns at most
//   the bytes waiting.  A blocked FT_Write ends with FT_OK and 0 bytes written at its time-out
//   (FT_SetTimeouts; 0 = none), with FT_IO_ERROR as soon as the handle is closed or the
//   converter unplugged, or normally once BlockWrites(serial, false) releases it.
// - An injected failure makes the call return the chosen status at once without effect, except
//   FT_Close, which still closes (so nothing waits on or signals a dead handle) and then reports
//   it.  Failures stay until cleared.
// - Threads: every call may come from any thread, on one handle from several threads at once,
//   and FT_Close may come while another thread is inside a call on that handle.  Each open
//   converter is shared (shared_ptr) between the handle table and the calls in progress, so a
//   close never frees what a call is using.  After FT_Close returns, the registered event is
//   never touched again.  Lock order: bus lock, then a converter's lock, then the event's.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/ftd2xx.h"

namespace acqd {

// The calls of the FtBackend interface, for failure injection and call counting.
enum class SimCall {
  kCreateDeviceInfoList,
  kGetDeviceInfoList,
  kOpenEx,
  kSetLowLatency,
  kResetDevice,
  kSetDataCharacteristics,
  kSetFlowControl,
  kSetTimeouts,
  kPurge,
  kSetEventNotification,
  kGetDriverVersion,
  kSetBaudRate,
  kGetStatus,
  kRead,
  kWrite,
  kClose,
  kCount,
};

// The call's name without the "FT_" prefix, as it appears in CallLog ("SetFlowControl").
const char* SimCallName(SimCall call);

class SimBackend final : public FtBackend {
 public:
  static constexpr DWORD kDefaultDriverVersion = 0x00021240;

  SimBackend();
  ~SimBackend() override;
  SimBackend(const SimBackend&) = delete;
  SimBackend& operator=(const SimBackend&) = delete;

  // --- Test API -------------------------------------------------------------------------------

  // Attaches a new converter; false if one with that serial number is plugged already.
  bool Plug(const std::string& serial);
  // Detaches it; an open handle on it stays until FT_Close, its calls failing.  False if absent.
  bool Unplug(const std::string& serial);
  // The converter receives `bytes`: they wait for FT_Read and the registered event is set.
  // False if no converter with that serial number is plugged.
  bool Feed(const std::string& serial, const std::vector<std::uint8_t>& bytes);
  // Bytes received and not yet read.
  std::size_t PendingRx(const std::string& serial) const;
  // Every frame written to the converter so far (one entry per successful FT_Write), oldest first.
  std::vector<std::vector<std::uint8_t>> Written(const std::string& serial) const;
  // Waits until at least `count` frames have been written; false at the deadline.
  bool WaitForWritten(const std::string& serial, std::size_t count,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Makes `call` return `status` (not FT_OK), on the converter `serial` or, with "", on every
  // converter and for the enumeration calls.
  void SetFailure(SimCall call, FT_STATUS status, const std::string& serial = "");
  void ClearFailure(SimCall call, const std::string& serial = "");
  void ClearFailures();
  // While set, FT_Write on that converter blocks (see the contract above).
  void BlockWrites(const std::string& serial, bool block);
  // Number of FT_Write calls blocked on the converter right now.
  int BlockedWrites(const std::string& serial) const;
  // The configuration calls made on the converter, in order, with their arguments:
  // "OpenEx", "SetLowLatency", "ResetDevice", "SetDataCharacteristics(8,0,0)",
  // "SetFlowControl(256,0,0)", "SetTimeouts(1000,1000)", "Purge(3)", "SetEventNotification(1)",
  // "GetDriverVersion", "SetBaudRate(3000000)", "Close".  A call is logged when it reaches the
  // converter, also when an injected failure then fails it.  Read, Write and GetStatus are not
  // logged.
  std::vector<std::string> CallLog(const std::string& serial) const;
  // Number of calls of that kind made since the bus was created, whatever their handle or result.
  int CallCount(SimCall call) const;
  bool IsOpen(const std::string& serial) const;
  // The handle this process holds on the converter, nullptr if none.
  FT_HANDLE HandleOf(const std::string& serial) const;
  // The last baud rate set on the converter, 0 if none.
  ULONG BaudRateOf(const std::string& serial) const;
  void SetDriverVersion(DWORD version);

  // --- FtBackend ------------------------------------------------------------------------------
  FT_STATUS CreateDeviceInfoList(DWORD* count) override;
  FT_STATUS GetDeviceInfoList(FT_DEVICE_LIST_INFO_NODE* list, DWORD* count) override;
  FT_STATUS OpenEx(const char* serial, DWORD flags, FT_HANDLE* handle) override;
  FT_STATUS SetLowLatency(FT_HANDLE handle) override;
  FT_STATUS ResetDevice(FT_HANDLE handle) override;
  FT_STATUS SetDataCharacteristics(FT_HANDLE handle, UCHAR bits, UCHAR stop, UCHAR parity) override;
  FT_STATUS SetFlowControl(FT_HANDLE handle, std::uint16_t flow, UCHAR xon, UCHAR xoff) override;
  FT_STATUS SetTimeouts(FT_HANDLE handle, ULONG read_ms, ULONG write_ms) override;
  FT_STATUS Purge(FT_HANDLE handle, ULONG mask) override;
  FT_STATUS SetEventNotification(FT_HANDLE handle, DWORD mask, AutoResetEvent* event) override;
  FT_STATUS GetDriverVersion(FT_HANDLE handle, DWORD* version) override;
  FT_STATUS SetBaudRate(FT_HANDLE handle, ULONG baud) override;
  FT_STATUS GetStatus(FT_HANDLE handle, DWORD* rx_queue, DWORD* tx_queue,
                      DWORD* event_status) override;
  FT_STATUS Read(FT_HANDLE handle, void* buffer, DWORD count, DWORD* read) override;
  FT_STATUS Write(FT_HANDLE handle, const void* buffer, DWORD count, DWORD* written) override;
  FT_STATUS Close(FT_HANDLE handle) override;

 private:
  struct Converter;
  using ConverterPtr = std::shared_ptr<Converter>;

  // What a call on a handle found: the converter (null if none) and the status to return
  // before doing anything (FT_OK to go on).
  struct Target {
    ConverterPtr converter;
    FT_STATUS status;
  };
  Target Find(FT_HANDLE handle, SimCall call, const std::string& logged);
  // A configuration call with no effect beyond its log entry (and its failure, if injected).
  FT_STATUS Simple(FT_HANDLE handle, SimCall call, const std::string& logged);
  FT_STATUS InjectedLocked(SimCall call, const std::string& serial) const;
  ConverterPtr Latest(const std::string& serial) const;

  mutable std::mutex bus_lock_;
  std::vector<ConverterPtr> plugged_;                    // plug order
  std::map<std::string, ConverterPtr> latest_;           // last converter plugged per serial
  std::map<std::uintptr_t, ConverterPtr> open_;          // handle table
  std::vector<FT_DEVICE_LIST_INFO_NODE> info_snapshot_;  // from the last CreateDeviceInfoList
  std::map<std::pair<SimCall, std::string>, FT_STATUS> failures_;
  int call_counts_[static_cast<int>(SimCall::kCount)] = {};
  DWORD driver_version_ = kDefaultDriverVersion;
};

// Installs a fresh SimBackend as the converter backend and returns it (owned by the ftd2xx layer
// until the next SetFtBackend).
SimBackend& InstallSimBackend();

}  // namespace acqd
