// The converter interface: FTDI D2XX-shaped calls, written for this daemon.
//
// Contract:
// - Every call returns an FT_STATUS; FT_OK (0) is success.  An open converter is an FT_HANDLE, an
//   opaque value that is never 0 for an open converter and never reused within a process.
// - The calls (device/ftd2xx_calls.h) go to one backend, installed at start with SetFtBackend()
//   before any converter is used: the simulated bus in tests, the platform's backend in the daemon
//   (base/platform_backend.h).  This header is the backend's side: what a platform implements.  The
//   backend interface below stands in for the vendor library, which is why it is the one place that
//   uses virtual dispatch.
// - Calls on one handle may come from several threads at once, and FT_Close may come while another
//   thread is inside a call on that handle: a backend must then neither touch freed memory nor
//   leave the other call blocked; that call returns an error.
// - FT_SetEventNotification hands over an AutoResetEvent that the backend sets whenever bytes
//   arrive; the event must outlive the handle (FT_Close stops all use of it).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace acqd {

class AutoResetEvent;

using FT_STATUS = std::uint32_t;
using DWORD = std::uint32_t;
using ULONG = std::uint32_t;
using UCHAR = std::uint8_t;

struct FtHandleTag;
using FT_HANDLE = FtHandleTag*;

inline constexpr FT_STATUS FT_OK = 0;
inline constexpr FT_STATUS FT_INVALID_HANDLE = 1;
inline constexpr FT_STATUS FT_DEVICE_NOT_FOUND = 2;
inline constexpr FT_STATUS FT_DEVICE_NOT_OPENED = 3;
inline constexpr FT_STATUS FT_IO_ERROR = 4;
inline constexpr FT_STATUS FT_INSUFFICIENT_RESOURCES = 5;
inline constexpr FT_STATUS FT_INVALID_PARAMETER = 6;
inline constexpr FT_STATUS FT_OTHER_ERROR = 18;

inline constexpr DWORD FT_OPEN_BY_SERIAL_NUMBER = 1;
inline constexpr UCHAR FT_BITS_8 = 8;
inline constexpr UCHAR FT_STOP_BITS_1 = 0;
inline constexpr UCHAR FT_PARITY_NONE = 0;
inline constexpr std::uint16_t FT_FLOW_RTS_CTS = 0x0100;
inline constexpr ULONG FT_PURGE_RX = 1;
inline constexpr ULONG FT_PURGE_TX = 2;
inline constexpr DWORD FT_EVENT_RXCHAR = 1;

struct FT_DEVICE_LIST_INFO_NODE {
  ULONG Flags;
  ULONG Type;
  ULONG ID;
  DWORD LocId;
  char SerialNumber[16];  // zero-terminated
  char Description[64];
  FT_HANDLE ftHandle;  // the handle this process holds on the converter, 0 if none
};

// What a backend implements.  One call per FT_* function below.
class FtBackend {
 public:
  virtual ~FtBackend() = default;
  virtual FT_STATUS CreateDeviceInfoList(DWORD* count) = 0;
  virtual FT_STATUS GetDeviceInfoList(FT_DEVICE_LIST_INFO_NODE* list, DWORD* count) = 0;
  virtual FT_STATUS OpenEx(const char* serial, DWORD flags, FT_HANDLE* handle) = 0;
  virtual FT_STATUS SetLowLatency(FT_HANDLE handle) = 0;
  virtual FT_STATUS ResetDevice(FT_HANDLE handle) = 0;
  virtual FT_STATUS SetDataCharacteristics(FT_HANDLE handle, UCHAR bits, UCHAR stop,
                                           UCHAR parity) = 0;
  virtual FT_STATUS SetFlowControl(FT_HANDLE handle, std::uint16_t flow, UCHAR xon, UCHAR xoff) = 0;
  virtual FT_STATUS SetTimeouts(FT_HANDLE handle, ULONG read_ms, ULONG write_ms) = 0;
  virtual FT_STATUS Purge(FT_HANDLE handle, ULONG mask) = 0;
  virtual FT_STATUS SetEventNotification(FT_HANDLE handle, DWORD mask, AutoResetEvent* event) = 0;
  virtual FT_STATUS GetDriverVersion(FT_HANDLE handle, DWORD* version) = 0;
  virtual FT_STATUS SetBaudRate(FT_HANDLE handle, ULONG baud) = 0;
  virtual FT_STATUS GetStatus(FT_HANDLE handle, DWORD* rx_queue, DWORD* tx_queue,
                              DWORD* event_status) = 0;
  virtual FT_STATUS Read(FT_HANDLE handle, void* buffer, DWORD count, DWORD* read) = 0;
  virtual FT_STATUS Write(FT_HANDLE handle, const void* buffer, DWORD count, DWORD* written) = 0;
  virtual FT_STATUS Close(FT_HANDLE handle) = 0;
  // Why the last OpenEx of `serial` failed, in words for the log ("not a terminal", "in use by
  // another program"); empty when the backend cannot tell.  Not part of the vendor interface.
  virtual std::string OpenFailure(const char* /*serial*/) { return {}; }
};

// A handle as the log texts print it ("0x%x"): its low 32 bits.
inline unsigned HandleValue(FT_HANDLE handle) {
  return static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(handle));
}

}  // namespace acqd
