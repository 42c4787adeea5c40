/*
 * Sends every FT_* call to one backend object owned here, so the device code runs against whatever
 * SetFtBackend installed. Dispatch checks for that object on each call: with none installed, each
 * call returns FT_DEVICE_NOT_FOUND without touching its arguments, and FT_OpenFailure returns an
 * empty string. FtStatusName turns statuses into log text.
 */
#include "device/ftd2xx_calls.h"

namespace acqd {
namespace {

// Owned here; replacing or clearing it destroys the previous backend. Read without a lock, so
// changing it while calls run on other threads is not covered.
std::unique_ptr<FtBackend> backend;

// Every call goes to the installed backend; without one, no converter exists.
template <typename Call>
FT_STATUS Dispatch(Call call) {
  return backend ? call(*backend) : FT_DEVICE_NOT_FOUND;
}

}  // namespace

// Move-assignment destroys the previously installed backend before this returns; passing nullptr
// leaves none.
void SetFtBackend(std::unique_ptr<FtBackend> next) { backend = std::move(next); }

std::string FT_OpenFailure(const char* serial) {
  // Gives the backend's text for a failed open of that serial; with no backend, the text is empty.
  return backend ? backend->OpenFailure(serial) : std::string();
}

std::string FtStatusName(FT_STATUS status) {
  switch (status) {
    case FT_OK:
      return "FT_OK";
    case FT_INVALID_HANDLE:
      return "FT_INVALID_HANDLE";
    case FT_DEVICE_NOT_FOUND:
      return "FT_DEVICE_NOT_FOUND";
    case FT_DEVICE_NOT_OPENED:
      return "FT_DEVICE_NOT_OPENED";
    case FT_IO_ERROR:
      return "FT_IO_ERROR";
    case FT_INSUFFICIENT_RESOURCES:
      return "FT_INSUFFICIENT_RESOURCES";
    case FT_INVALID_PARAMETER:
      return "FT_INVALID_PARAMETER";
    case FT_OTHER_ERROR:
      return "FT_OTHER_ERROR";
    default:
      // Any status not listed falls back to its number, e.g. 42 gives "FT_STATUS 42".
      return "FT_STATUS " + std::to_string(status);
  }
}

// With no backend the lambda never runs, so *count keeps whatever the caller stored there.
FT_STATUS FT_CreateDeviceInfoList(DWORD* count) {
  return Dispatch([&](FtBackend& b) { return b.CreateDeviceInfoList(count); });
}
FT_STATUS FT_GetDeviceInfoList(FT_DEVICE_LIST_INFO_NODE* list, DWORD* count) {
  return Dispatch([&](FtBackend& b) { return b.GetDeviceInfoList(list, count); });
}
FT_STATUS FT_OpenEx(const char* serial, DWORD flags, FT_HANDLE* handle) {
  return Dispatch([&](FtBackend& b) { return b.OpenEx(serial, flags, handle); });
}
FT_STATUS FT_SetLowLatency(FT_HANDLE handle) {
  return Dispatch([&](FtBackend& b) { return b.SetLowLatency(handle); });
}
FT_STATUS FT_ResetDevice(FT_HANDLE handle) {
  return Dispatch([&](FtBackend& b) { return b.ResetDevice(handle); });
}
FT_STATUS FT_SetDataCharacteristics(FT_HANDLE handle, UCHAR bits, UCHAR stop, UCHAR parity) {
  return Dispatch(
      [&](FtBackend& b) { return b.SetDataCharacteristics(handle, bits, stop, parity); });
}
FT_STATUS FT_SetFlowControl(FT_HANDLE handle, std::uint16_t flow, UCHAR xon, UCHAR xoff) {
  return Dispatch([&](FtBackend& b) { return b.SetFlowControl(handle, flow, xon, xoff); });
}
FT_STATUS FT_SetTimeouts(FT_HANDLE handle, ULONG read_ms, ULONG write_ms) {
  return Dispatch([&](FtBackend& b) { return b.SetTimeouts(handle, read_ms, write_ms); });
}
FT_STATUS FT_Purge(FT_HANDLE handle, ULONG mask) {
  return Dispatch([&](FtBackend& b) { return b.Purge(handle, mask); });
}
FT_STATUS FT_SetEventNotification(FT_HANDLE handle, DWORD mask, AutoResetEvent* event) {
  return Dispatch([&](FtBackend& b) { return b.SetEventNotification(handle, mask, event); });
}
FT_STATUS FT_GetDriverVersion(FT_HANDLE handle, DWORD* version) {
  return Dispatch([&](FtBackend& b) { return b.GetDriverVersion(handle, version); });
}
FT_STATUS FT_SetBaudRate(FT_HANDLE handle, ULONG baud) {
  return Dispatch([&](FtBackend& b) { return b.SetBaudRate(handle, baud); });
}
FT_STATUS FT_GetStatus(FT_HANDLE handle, DWORD* rx_queue, DWORD* tx_queue, DWORD* event_status) {
  return Dispatch(
      [&](FtBackend& b) { return b.GetStatus(handle, rx_queue, tx_queue, event_status); });
}
// As with every call here, a missing backend leaves *read unwritten, so callers set it before
// calling.
FT_STATUS FT_Read(FT_HANDLE handle, void* buffer, DWORD count, DWORD* read) {
  return Dispatch([&](FtBackend& b) { return b.Read(handle, buffer, count, read); });
}
FT_STATUS FT_Write(FT_HANDLE handle, const void* buffer, DWORD count, DWORD* written) {
  return Dispatch([&](FtBackend& b) { return b.Write(handle, buffer, count, written); });
}
FT_STATUS FT_Close(FT_HANDLE handle) {
  return Dispatch([&](FtBackend& b) { return b.Close(handle); });
}

}  // namespace acqd
