// The converter backend of the daemon on Linux: the FT_* calls mapped onto serial ports.
//
// Which ports are converters:
// - ForSysfs(): the ports bound to the kernel's FTDI driver (ftdi_sio), found through sysfs, each
//   named by its USB device's serial number.  The default of the daemon.
// - ForDeviceDir(dir): the entries of `dir` (serial devices or links to them, as in
//   /dev/serial/by-id), named by the serial number in a by-id name or else by the whole name.
//   Entries that appear and vanish are converters plugged and unplugged.
// The naming rules, and how names longer than the 15 characters of the device-info record are
// reported (shortened to a unique, still openable form), are in platform/linux/serial_enum.h.
//
// How each call maps (see platform/linux/serial_port.h for the port side):
// - FT_CreateDeviceInfoList lists the ports afresh; FT_GetDeviceInfoList reports that list, at
//   most *count records (the count passed in is the array's capacity), with ftHandle the handle
//   this process holds on the port and 0 if none (a port that has hung up counts as not held,
//   so a converter plugged in again is attached anew).  Flags bit 0 marks an open port;
//   Description holds the entry name, cut to fit.
// - FT_OpenEx (by serial number only) opens the port exclusively and raw; see SerialPort::Open.
//   Why the last open of a serial number failed (the node and the reason) is kept for
//   OpenFailure until an open of it succeeds.
// - FT_SetLowLatency (the call right after opening): the FTDI latency timer goes to 1 ms through
//   sysfs (<sysfs>/dev/char/<major>:<minor>/device/latency_timer) where the attribute exists,
//   otherwise the port's ASYNC_LOW_LATENCY flag is set.  Best effort; FT_OTHER_ERROR when neither
//   works (on a pseudo-terminal, for example).
// - FT_ResetDevice: a USB port reset has no per-port form here; it discards both queues.
// - FT_SetDataCharacteristics, FT_SetFlowControl (none, RTS/CTS, XON/XOFF; DTR/DSR is refused),
//   FT_SetBaudRate (the standard termios rates up to 4,000,000, 3,000,000 included; others are
//   refused): termios settings.  A pseudo-terminal accepts or ignores speed and flow settings,
//   so they succeed there.
// - FT_SetTimeouts, FT_Purge (tcflush, and the receive queue), FT_GetStatus (transmit count from
//   TIOCOUTQ while written bytes may wait; event status 0), FT_Read, FT_Write (blocks at most the
//   write time-out and reports what was written).
// - FT_SetEventNotification(FT_EVENT_RXCHAR, event): the port becomes the event's source, so the
//   thread waiting on the event sleeps on the port itself and wakes when bytes arrive (no thread
//   hands over, nothing is re-armed; see SerialPort::Await).  A mask without FT_EVENT_RXCHAR or a
//   null event ends the notification.
// - FT_GetStatus takes what the line holds into the port's receive queue with one read(2) when
//   that queue is empty and reports its fill; FT_Read hands the queue out first.  A reader's
//   wake-up is thus one poll(2) and one read(2).
// - FT_GetDriverVersion: the running kernel's release, as 0x00MMmmpp (major, minor, patch level
//   capped at 255), e.g. 0x0006122c for 6.18.44; the kernel's driver is what serves the port.
// - FT_Close: ends the handle at once; calls blocked on it return FT_IO_ERROR, later calls
//   FT_INVALID_HANDLE.  The port itself is closed when the last call on it has returned.
//
// Handles: opaque, never 0, never reused (a counter from 1).  Every call on a handle holds a
// shared reference to its port, so calls may come from several threads at once and FT_Close may
// come while another thread is inside a call.
//
// A converter that goes away while open is reported once ("Converter <serial> is gone", level 0),
// when a call or the waiter on its event notices; from then on every call on its handle fails with
// FT_IO_ERROR and its event is released no more.
//
// Thread-safe.  The backend runs no thread of its own.  Destruction closes every handle still open.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/ftd2xx.h"
#include "base/thread_safety.h"
#include "platform/linux/serial_enum.h"

namespace acqd {

class SerialPort;

class LinuxBackend final : public FtBackend {
 public:
  static std::unique_ptr<LinuxBackend> ForSysfs(std::filesystem::path sysfs_root = "/sys",
                                                std::filesystem::path dev_root = "/dev");
  static std::unique_ptr<LinuxBackend> ForDeviceDir(std::filesystem::path dir);
  ~LinuxBackend() override;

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
  std::string OpenFailure(const char* serial) override;

 private:
  explicit LinuxBackend(std::unique_ptr<SerialPortLister> lister);

  std::shared_ptr<SerialPort> Find(FT_HANDLE handle) EXCLUDES(handles_lock_);
  // The handle this process holds on `device`, or 0 when none (or when its port has hung up).
  FT_HANDLE HolderOf(dev_t device) EXCLUDES(handles_lock_);

  std::unique_ptr<SerialPortLister> lister_;
  Mutex list_lock_;
  std::vector<SerialPortEntry> listed_ GUARDED_BY(list_lock_);
  Mutex handles_lock_;
  std::unordered_map<std::uint64_t, std::shared_ptr<SerialPort>> ports_ GUARDED_BY(handles_lock_);
  std::uint64_t next_id_ GUARDED_BY(handles_lock_) = 1;
  Mutex failures_lock_;
  // Serial number -> why its last open failed.
  std::unordered_map<std::string, std::string> open_failures_ GUARDED_BY(failures_lock_);
};

// Parses a kernel release ("6.18.44-...") into the version value of FT_GetDriverVersion.
DWORD DriverVersionFromRelease(const char* release);

}  // namespace acqd
