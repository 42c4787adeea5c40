// The FT_* calls on converters, as the daemon's device code makes them: each goes to the backend
// installed with SetFtBackend (base/ftd2xx.h says what a backend implements and what every call
// returns).
//
// Threads: the calls as the backend allows (any thread); SetFtBackend only while no converter is
// open.  The backend is process-wide (base/process_wide.h says why).
#pragma once

#include <cstdint>
#include <memory>

#include "base/ftd2xx.h"

namespace acqd {

// Installs the backend that the FT_* calls use (the previous one is destroyed); nullptr removes it.
// Not thread-safe: call it while no converter is open.
void SetFtBackend(std::unique_ptr<FtBackend> backend);

FT_STATUS FT_CreateDeviceInfoList(DWORD* count);
FT_STATUS FT_GetDeviceInfoList(FT_DEVICE_LIST_INFO_NODE* list, DWORD* count);
FT_STATUS FT_OpenEx(const char* serial, DWORD flags, FT_HANDLE* handle);
// The call made right after opening (import ordinal 66 of the vendor library): makes the converter
// hand received bytes over with the least delay.  Best effort; callers ignore its status.
FT_STATUS FT_SetLowLatency(FT_HANDLE handle);
FT_STATUS FT_ResetDevice(FT_HANDLE handle);
FT_STATUS FT_SetDataCharacteristics(FT_HANDLE handle, UCHAR bits, UCHAR stop, UCHAR parity);
FT_STATUS FT_SetFlowControl(FT_HANDLE handle, std::uint16_t flow, UCHAR xon, UCHAR xoff);
FT_STATUS FT_SetTimeouts(FT_HANDLE handle, ULONG read_ms, ULONG write_ms);
FT_STATUS FT_Purge(FT_HANDLE handle, ULONG mask);
FT_STATUS FT_SetEventNotification(FT_HANDLE handle, DWORD mask, AutoResetEvent* event);
FT_STATUS FT_GetDriverVersion(FT_HANDLE handle, DWORD* version);
FT_STATUS FT_SetBaudRate(FT_HANDLE handle, ULONG baud);
FT_STATUS FT_GetStatus(FT_HANDLE handle, DWORD* rx_queue, DWORD* tx_queue, DWORD* event_status);
FT_STATUS FT_Read(FT_HANDLE handle, void* buffer, DWORD count, DWORD* read);
FT_STATUS FT_Write(FT_HANDLE handle, const void* buffer, DWORD count, DWORD* written);
FT_STATUS FT_Close(FT_HANDLE handle);

}  // namespace acqd
