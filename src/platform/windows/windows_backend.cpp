/*
 * Maps the FT_* backend calls onto COM ports by keeping a table of open ports keyed by ids that
 * are handed out as FT_HANDLE values. OpenEx finds a serial in a fresh listing, opens the port and
 * stores it with its listing entry. Every other per-handle call looks the id up under
 * handles_lock_, copies the shared_ptr and calls the port outside the lock, so Close can drop the
 * entry while a blocked call still keeps the port alive. CreateDeviceInfoList caches a listing
 * under list_lock_, which GetDeviceInfoList copies and marks with the holding handle.
 */
#include "platform/windows/windows_backend.h"

#include <algorithm>
#include <cstring>

#include "log/log.h"
#include "platform/windows/com_port.h"
#include "platform/windows/win32.h"

namespace acqd {
namespace {

// Bit set in Flags for a port this process holds open.
constexpr ULONG kFlagOpened = 1;

// The id itself is the FT_HANDLE value; nothing behind it is ever dereferenced.
std::uint64_t IdOf(FT_HANDLE handle) { return reinterpret_cast<std::uintptr_t>(handle); }
FT_HANDLE HandleOf(std::uint64_t id) {
  return reinterpret_cast<FT_HANDLE>(static_cast<std::uintptr_t>(id));
}

// Truncates to N-1 bytes and always terminates: a 20-byte text into char[16] keeps 15 bytes.
template <std::size_t N>
void CopyText(char (&target)[N], const std::string& text) {
  const std::size_t length = std::min(text.size(), N - 1);
  std::memcpy(target, text.data(), length);
  target[length] = '\0';
}

// Port names compare case-insensitively, so "com3" matches "COM3".
bool SameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) ==
                  std::toupper(static_cast<unsigned char>(y));
         });
}

// The running Windows version (RtlGetVersion: GetVersionEx reports what a program's manifest
// claims, not the truth).
DWORD WindowsVersion() {
  using GetVersionCall = LONG(WINAPI*)(OSVERSIONINFOW*);
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  const auto call = ntdll != nullptr ? reinterpret_cast<GetVersionCall>(reinterpret_cast<void*>(
                                           ::GetProcAddress(ntdll, "RtlGetVersion")))
                                     : nullptr;
  // Returns 0 when RtlGetVersion cannot be found or reports a nonzero status.
  if (call == nullptr || call(&info) != 0) return 0;
  // Packs major, minor and build, each capped at 255: 10.0 build 19045 gives 0x000A00FF.
  return (std::min<DWORD>(info.dwMajorVersion, 255) << 16) |
         (std::min<DWORD>(info.dwMinorVersion, 255) << 8) |
         std::min<DWORD>(info.dwBuildNumber, 255);
}

}  // namespace

WindowsBackend::WindowsBackend(std::unique_ptr<ComPortLister> lister)
    : lister_(std::move(lister)) {}

WindowsBackend::~WindowsBackend() {
  // The ids are collected under the lock and closed after it is released, because Close takes
  // handles_lock_ itself.
  std::vector<std::uint64_t> open;
  {
    MutexLock hold(handles_lock_);
    for (const auto& [id, held] : held_) open.push_back(id);
  }
  for (const std::uint64_t id : open) Close(HandleOf(id));
}

// Returns a copy of the shared_ptr, so the port outlives the lock even if Close erases the entry
// meanwhile.
std::shared_ptr<ComPort> WindowsBackend::Find(FT_HANDLE handle) {
  MutexLock hold(handles_lock_);
  const auto found = held_.find(IdOf(handle));
  return found == held_.end() ? nullptr : found->second.port;
}

FT_HANDLE WindowsBackend::HolderOf(const std::string& name) {
  // Candidates are gathered under the lock and checked with CheckAlive outside it; a holder whose
  // port is lost is not reported.
  std::vector<std::pair<std::uint64_t, std::shared_ptr<ComPort>>> holders;
  {
    MutexLock hold(handles_lock_);
    for (const auto& [id, held] : held_) {
      if (SameName(held.entry.name, name)) holders.emplace_back(id, held.port);
    }
  }
  for (const auto& [id, port] : holders) {
    if (port->CheckAlive()) return HandleOf(id);
  }
  return nullptr;
}

FT_STATUS WindowsBackend::CreateDeviceInfoList(DWORD* count) {
  // The listing is built before list_lock_ is taken, so the lock covers only the swap.
  std::vector<ComPortEntry> entries = lister_->List();
  MutexLock hold(list_lock_);
  listed_ = std::move(entries);
  *count = static_cast<DWORD>(listed_.size());
  return FT_OK;
}

FT_STATUS WindowsBackend::GetDeviceInfoList(FT_DEVICE_LIST_INFO_NODE* list, DWORD* count) {
  if (list == nullptr || count == nullptr) return FT_INVALID_PARAMETER;
  std::vector<ComPortEntry> entries;
  {
    MutexLock hold(list_lock_);
    // The listing is copied out because HolderOf takes handles_lock_ below; the two locks are
    // never held together.
    entries = listed_;
  }
  // At most *count nodes (the caller's capacity) are filled, and *count is set to the number
  // written: capacity 2 with 5 listed ports fills 2.
  const std::size_t filled = std::min<std::size_t>(*count, entries.size());
  for (std::size_t i = 0; i < filled; ++i) {
    FT_DEVICE_LIST_INFO_NODE& node = list[i];
    node = FT_DEVICE_LIST_INFO_NODE{};
    node.ftHandle = HolderOf(entries[i].name);
    node.Flags = node.ftHandle != nullptr ? kFlagOpened : 0;
    CopyText(node.SerialNumber, entries[i].serial);
    CopyText(node.Description, entries[i].name);
  }
  *count = static_cast<DWORD>(filled);
  return FT_OK;
}

FT_STATUS WindowsBackend::OpenEx(const char* serial, DWORD flags, FT_HANDLE* handle) {
  if (handle == nullptr) return FT_INVALID_PARAMETER;
  *handle = nullptr;
  // Only opening by serial number is supported; *handle was nulled first, so a failing call never
  // leaves a stale value.
  if (serial == nullptr || flags != FT_OPEN_BY_SERIAL_NUMBER) return FT_INVALID_PARAMETER;
  // A fresh listing is used rather than the cached one, so a port attached after
  // CreateDeviceInfoList can still be opened.
  const std::vector<ComPortEntry> entries = lister_->List();
  const auto entry = std::find_if(entries.begin(), entries.end(),
                                  [&](const ComPortEntry& e) { return e.serial == serial; });
  if (entry == entries.end()) return FT_DEVICE_NOT_FOUND;
  if (HolderOf(entry->name) != nullptr) return FT_DEVICE_NOT_OPENED;  // already ours
  std::shared_ptr<ComPort> port;
  const FT_STATUS status = ComPort::Open(entry->name, entry->serial, &port);
  if (status != FT_OK) return status;
  MutexLock hold(handles_lock_);
  // next_id_ starts at 1 and only grows, so handles are never 0 and never reused.
  const std::uint64_t id = next_id_++;
  held_.emplace(id, Held{std::move(port), *entry});
  *handle = HandleOf(id);
  return FT_OK;
}

FT_STATUS WindowsBackend::SetLowLatency(FT_HANDLE handle) {
  ComPortEntry entry;
  {
    MutexLock hold(handles_lock_);
    const auto found = held_.find(IdOf(handle));
    if (found == held_.end()) return FT_INVALID_HANDLE;
    entry = found->second.entry;
  }
  // On failure the call returns FT_OTHER_ERROR each time, but latency_reported_ remembers names
  // across handles so the log line appears once per port.
  if (lister_->SetLatencyTimer(entry, 1)) return FT_OK;
  bool first = false;
  {
    MutexLock hold(handles_lock_);
    first = latency_reported_.insert(entry.name).second;
  }
  if (first) {
    LogF(2,
         "The latency timer of %s cannot be set to 1 ms (no FTDI driver setting, or no right "
         "to change it); the driver's own setting stays",
         entry.name.c_str());
  }
  return FT_OTHER_ERROR;
}

FT_STATUS WindowsBackend::ResetDevice(FT_HANDLE handle) {
  const auto port = Find(handle);
  // A reset is a purge of both queues.
  return port ? port->Purge(FT_PURGE_RX | FT_PURGE_TX) : FT_INVALID_HANDLE;
}

FT_STATUS WindowsBackend::SetDataCharacteristics(FT_HANDLE handle, UCHAR bits, UCHAR stop,
                                                 UCHAR parity) {
  const auto port = Find(handle);
  return port ? port->SetDataCharacteristics(bits, stop, parity) : FT_INVALID_HANDLE;
}

FT_STATUS WindowsBackend::SetFlowControl(FT_HANDLE handle, std::uint16_t flow, UCHAR xon,
                                         UCHAR xoff) {
  const auto port = Find(handle);
  return port ? port->SetFlowControl(flow, xon, xoff) : FT_INVALID_HANDLE;
}

FT_STATUS WindowsBackend::SetTimeouts(FT_HANDLE handle, ULONG read_ms, ULONG write_ms) {
  const auto port = Find(handle);
  return port ? port->SetTimeouts(read_ms, write_ms) : FT_INVALID_HANDLE;
}

FT_STATUS WindowsBackend::Purge(FT_HANDLE handle, ULONG mask) {
  const auto port = Find(handle);
  return port ? port->Purge(mask) : FT_INVALID_HANDLE;
}

FT_STATUS WindowsBackend::SetEventNotification(FT_HANDLE handle, DWORD mask,
                                               AutoResetEvent* event) {
  const auto port = Find(handle);
  if (!port) return FT_INVALID_HANDLE;
  // Only FT_EVENT_RXCHAR with a non-null event attaches it; any other mask detaches the port's
  // event.
  if (!port->usable()) return FT_IO_ERROR;
  const bool receive = (mask & FT_EVENT_RXCHAR) != 0 && event != nullptr;
  port->AttachEvent(receive ? event : nullptr);
  return FT_OK;
}

FT_STATUS WindowsBackend::GetDriverVersion(FT_HANDLE handle, DWORD* version) {
  if (!Find(handle)) return FT_INVALID_HANDLE;
  *version = WindowsVersion();
  return FT_OK;
}

FT_STATUS WindowsBackend::SetBaudRate(FT_HANDLE handle, ULONG baud) {
  const auto port = Find(handle);
  return port ? port->SetBaudRate(baud) : FT_INVALID_HANDLE;
}

FT_STATUS WindowsBackend::GetStatus(FT_HANDLE handle, DWORD* rx_queue, DWORD* tx_queue,
                                    DWORD* event_status) {
  *rx_queue = 0;
  *tx_queue = 0;
  *event_status = 0;
  // The outputs were zeroed first, so an unknown handle leaves them 0; event_status is always 0.
  const auto port = Find(handle);
  if (!port) return FT_INVALID_HANDLE;
  return port->QueueStatus(rx_queue, tx_queue);
}

FT_STATUS WindowsBackend::Read(FT_HANDLE handle, void* buffer, DWORD count, DWORD* read) {
  *read = 0;
  // *read is zeroed before the lookup, so an invalid handle reports nothing read.
  const auto port = Find(handle);
  if (!port) return FT_INVALID_HANDLE;
  return port->Read(buffer, count, read);
}

FT_STATUS WindowsBackend::Write(FT_HANDLE handle, const void* buffer, DWORD count, DWORD* written) {
  *written = 0;
  const auto port = Find(handle);
  return port ? port->Write(buffer, count, written) : FT_INVALID_HANDLE;
}

FT_STATUS WindowsBackend::Close(FT_HANDLE handle) {
  std::shared_ptr<ComPort> port;
  {
    // The entry is erased under the lock, so later calls get FT_INVALID_HANDLE, while port->Close
    // runs outside it; the ComPort object itself lives until the last call holding a copy returns.
    MutexLock hold(handles_lock_);
    const auto found = held_.find(IdOf(handle));
    if (found == held_.end()) return FT_INVALID_HANDLE;
    port = std::move(found->second.port);
    held_.erase(found);
  }
  port->Close();
  return FT_OK;
}

}  // namespace acqd
