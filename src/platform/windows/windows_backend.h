// The converter backend of the daemon on Windows: the FT_* calls mapped onto COM ports.
//
// Which ports are converters: see com_port_lister.h (FTDI's bus driver through SetupAPI, or the
// ports named with --com-ports).  How each call maps (see com_port.h for the port side):
// - FT_CreateDeviceInfoList lists the ports afresh; FT_GetDeviceInfoList reports that list as
//   the Linux backend does: ftHandle the handle this process holds on the port (0 if none, or if
//   its port is lost), Flags bit 0 for an open port, Description the COM name.
// - FT_OpenEx (by serial number only) opens the port exclusively and raw.
// - FT_SetLowLatency: the FTDI driver's latency timer to 1 ms in the device's registry, which
//   takes effect at the next open.  FT_OTHER_ERROR where the port has none or it cannot be
//   written; the log says so once per port ("latency timer of COMn cannot be set ...", level 2).
// - FT_ResetDevice and FT_Purge: PurgeComm of both queues (and the port's own receive queue).
// - FT_SetDataCharacteristics, FT_SetFlowControl (none, RTS/CTS, DTR/DSR, XON/XOFF),
//   FT_SetBaudRate: the port's DCB (SetCommState); a rate the driver refuses is
//   FT_INVALID_PARAMETER.
// - FT_GetStatus: the port's queue, or the driver's counts (ClearCommError); event status 0.
// - FT_GetDriverVersion: the Windows version as 0x00MMmmbb (major, minor, build capped at 255).
// - FT_Close: ends the handle at once; calls blocked on it return FT_IO_ERROR, later calls
//   FT_INVALID_HANDLE.  The port is closed when the last call on it has returned.
//
// Handles: opaque, never 0, never reused.  Thread-safe; no thread of its own.  Destruction closes
// every handle still open.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/ftd2xx.h"
#include "base/thread_safety.h"
#include "platform/windows/com_port_lister.h"

namespace acqd {

class ComPort;

class WindowsBackend final : public FtBackend {
 public:
  explicit WindowsBackend(std::unique_ptr<ComPortLister> lister);
  ~WindowsBackend() override;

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
  struct Held {
    std::shared_ptr<ComPort> port;
    ComPortEntry entry;
  };
  std::shared_ptr<ComPort> Find(FT_HANDLE handle);
  // The handle this process holds on the port named `name`, or 0 (none, or its port is lost).
  FT_HANDLE HolderOf(const std::string& name);

  const std::unique_ptr<ComPortLister> lister_;
  Mutex list_lock_;
  std::vector<ComPortEntry> listed_ GUARDED_BY(list_lock_);
  Mutex handles_lock_;
  std::unordered_map<std::uint64_t, Held> held_ GUARDED_BY(handles_lock_);
  std::uint64_t next_id_ GUARDED_BY(handles_lock_) = 1;
  std::set<std::string> latency_reported_ GUARDED_BY(handles_lock_);
};

}  // namespace acqd
