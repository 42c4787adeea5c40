/*
 * Serves an FTDI-style driver interface on Linux over serial device nodes found by a
 * SerialPortLister. CreateDeviceInfoList stores a listing that GetDeviceInfoList reads back, while
 * OpenEx lists afresh to find a serial. Open ports live as shared_ptr<SerialPort> in ports_ under
 * numeric ids cast to FT_HANDLE. Each per-port call copies the shared_ptr out under handles_lock_
 * and works on it after the lock is released, so a concurrent Close leaves the object alive until
 * that call returns. Separate locks guard the handle map, the stored listing and the open failure
 * texts.
 */
#include "platform/linux/linux_backend.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/linux/serial_port.h"

namespace acqd {
namespace {

constexpr ULONG kFlagOpened = 1;

// A handle is an id cast through uintptr_t: a key into ports_, never dereferenced here.
std::uint64_t IdOf(FT_HANDLE handle) { return reinterpret_cast<std::uintptr_t>(handle); }
FT_HANDLE HandleOf(std::uint64_t id) {
  return reinterpret_cast<FT_HANDLE>(static_cast<std::uintptr_t>(id));
}

// Bounded copy that always terminates `target`.
template <std::size_t N>
void CopyText(char (&target)[N], const std::string& text) {
  // N - 1 leaves room for the terminator. A longer text is cut, so a 20-character serial in a
  // char[16] keeps its first 15.
  const std::size_t length = std::min(text.size(), N - 1);
  std::memcpy(target, text.data(), length);
  target[length] = '\0';
}

}  // namespace

// Packs the first three release numbers into one byte each, capped at 255: "6.8.12-generic" gives
// 0x06080C. Parts sscanf cannot read stay 0.
DWORD DriverVersionFromRelease(const char* release) {
  unsigned major = 0, minor = 0, patch = 0;
  std::sscanf(release, "%u.%u.%u", &major, &minor, &patch);
  return (std::min(major, 255u) << 16) | (std::min(minor, 255u) << 8) | std::min(patch, 255u);
}

std::unique_ptr<LinuxBackend> LinuxBackend::ForSysfs(std::filesystem::path sysfs_root,
                                                     std::filesystem::path dev_root) {
  return std::unique_ptr<LinuxBackend>(
      new LinuxBackend(SerialPortLister::Sysfs(std::move(sysfs_root), std::move(dev_root))));
}

std::unique_ptr<LinuxBackend> LinuxBackend::ForDeviceDir(std::filesystem::path dir) {
  return std::unique_ptr<LinuxBackend>(
      new LinuxBackend(SerialPortLister::DeviceDir(std::move(dir))));
}

LinuxBackend::LinuxBackend(std::unique_ptr<SerialPortLister> lister) : lister_(std::move(lister)) {}

// Ids are copied out first because Close takes handles_lock_ itself and erases from ports_.
LinuxBackend::~LinuxBackend() {
  std::vector<std::uint64_t> open;
  {
    MutexLock hold(handles_lock_);
    for (const auto& [id, port] : ports_) open.push_back(id);
  }
  for (const std::uint64_t id : open) Close(HandleOf(id));
}

std::shared_ptr<SerialPort> LinuxBackend::Find(FT_HANDLE handle) {
  MutexLock hold(handles_lock_);
  const auto found = ports_.find(IdOf(handle));
  return found == ports_.end() ? nullptr : found->second;
}

// Ports on the device are gathered under the lock, but CheckAlive runs outside it. Only a port
// that passes CheckAlive counts as the holder, so the result is nullptr when none do.
FT_HANDLE LinuxBackend::HolderOf(dev_t device) {
  std::vector<std::pair<std::uint64_t, std::shared_ptr<SerialPort>>> holders;
  {
    MutexLock hold(handles_lock_);
    for (const auto& [id, port] : ports_) {
      if (port->device() == device) holders.emplace_back(id, port);
    }
  }
  for (const auto& [id, port] : holders) {
    if (port->CheckAlive()) return HandleOf(id);
  }
  return nullptr;
}

// Listing runs before list_lock_ is taken, so a slow listing does not hold up GetDeviceInfoList.
FT_STATUS LinuxBackend::CreateDeviceInfoList(DWORD* count) {
  std::vector<SerialPortEntry> entries = lister_->List();
  MutexLock hold(list_lock_);
  listed_ = std::move(entries);
  *count = static_cast<DWORD>(listed_.size());
  return FT_OK;
}

FT_STATUS LinuxBackend::GetDeviceInfoList(FT_DEVICE_LIST_INFO_NODE* list, DWORD* count) {
  if (list == nullptr || count == nullptr) return FT_INVALID_PARAMETER;
  std::vector<SerialPortEntry> entries;
  {
    MutexLock hold(list_lock_);
    entries = listed_;
  }
  // On entry *count is the caller's array capacity; on return it is the number of nodes filled,
  // and entries beyond the capacity are dropped. Each node is zeroed first, and ftHandle and Flags
  // show whether this backend holds the port.
  const std::size_t filled = std::min<std::size_t>(*count, entries.size());
  for (std::size_t i = 0; i < filled; ++i) {
    FT_DEVICE_LIST_INFO_NODE& node = list[i];
    node = FT_DEVICE_LIST_INFO_NODE{};
    node.ftHandle = HolderOf(entries[i].device);
    node.Flags = node.ftHandle != nullptr ? kFlagOpened : 0;
    CopyText(node.SerialNumber, entries[i].serial);
    CopyText(node.Description, entries[i].name);
  }
  *count = static_cast<DWORD>(filled);
  return FT_OK;
}

FT_STATUS LinuxBackend::OpenEx(const char* serial, DWORD flags, FT_HANDLE* handle) {
  if (handle == nullptr) return FT_INVALID_PARAMETER;
  *handle = nullptr;
  if (serial == nullptr || flags != FT_OPEN_BY_SERIAL_NUMBER) return FT_INVALID_PARAMETER;
  const std::vector<SerialPortEntry> entries = lister_->List();
  const auto entry = std::find_if(entries.begin(), entries.end(),
                                  [&](const SerialPortEntry& e) { return e.serial == serial; });
  if (entry == entries.end()) return FT_DEVICE_NOT_FOUND;
  // A device already held by a live port of this backend is refused rather than opened twice.
  if (HolderOf(entry->device) != nullptr) return FT_DEVICE_NOT_OPENED;  // already ours
  std::shared_ptr<SerialPort> port;
  std::string failure;
  // Open runs with no lock held. The failure text is kept per serial, and a later success erases
  // it, so OpenFailure reports only the latest attempt.
  const FT_STATUS status = SerialPort::Open(entry->node, entry->serial, &port, &failure);
  {
    MutexLock hold(failures_lock_);
    if (status != FT_OK) {
      open_failures_[serial] = entry->node.string() + ": " + failure;
    } else {
      open_failures_.erase(serial);
    }
  }
  if (status != FT_OK) return status;
  MutexLock hold(handles_lock_);
  const std::uint64_t id = next_id_++;
  ports_.emplace(id, std::move(port));
  *handle = HandleOf(id);
  return FT_OK;
}

std::string LinuxBackend::OpenFailure(const char* serial) {
  MutexLock hold(failures_lock_);
  const auto found = open_failures_.find(serial);
  return found == open_failures_.end() ? std::string() : found->second;
}

FT_STATUS LinuxBackend::SetLowLatency(FT_HANDLE handle) {
  const auto port = Find(handle);
  return port ? port->SetLowLatency(lister_->sysfs_root()) : FT_INVALID_HANDLE;
}

FT_STATUS LinuxBackend::ResetDevice(FT_HANDLE handle) {
  const auto port = Find(handle);
  return port ? port->Purge(FT_PURGE_RX | FT_PURGE_TX) : FT_INVALID_HANDLE;
}

FT_STATUS LinuxBackend::SetDataCharacteristics(FT_HANDLE handle, UCHAR bits, UCHAR stop,
                                               UCHAR parity) {
  const auto port = Find(handle);
  return port ? port->SetDataCharacteristics(bits, stop, parity) : FT_INVALID_HANDLE;
}

FT_STATUS LinuxBackend::SetFlowControl(FT_HANDLE handle, std::uint16_t flow, UCHAR xon,
                                       UCHAR xoff) {
  const auto port = Find(handle);
  return port ? port->SetFlowControl(flow, xon, xoff) : FT_INVALID_HANDLE;
}

FT_STATUS LinuxBackend::SetTimeouts(FT_HANDLE handle, ULONG read_ms, ULONG write_ms) {
  const auto port = Find(handle);
  return port ? port->SetTimeouts(read_ms, write_ms) : FT_INVALID_HANDLE;
}

FT_STATUS LinuxBackend::Purge(FT_HANDLE handle, ULONG mask) {
  const auto port = Find(handle);
  return port ? port->Purge(mask) : FT_INVALID_HANDLE;
}

FT_STATUS LinuxBackend::SetEventNotification(FT_HANDLE handle, DWORD mask, AutoResetEvent* event) {
  const auto port = Find(handle);
  if (!port) return FT_INVALID_HANDLE;
  if (!port->usable()) return FT_IO_ERROR;
  // Only receive-character notification is passed on. Any other mask, or a null event, detaches
  // the port's event.
  const bool receive = (mask & FT_EVENT_RXCHAR) != 0 && event != nullptr;
  return port->AttachEvent(receive ? event : nullptr) ? FT_OK : FT_INSUFFICIENT_RESOURCES;
}

FT_STATUS LinuxBackend::GetDriverVersion(FT_HANDLE handle, DWORD* version) {
  if (!Find(handle)) return FT_INVALID_HANDLE;
  utsname system{};
  if (::uname(&system) != 0) return FT_OTHER_ERROR;
  *version = DriverVersionFromRelease(system.release);
  return FT_OK;
}

FT_STATUS LinuxBackend::SetBaudRate(FT_HANDLE handle, ULONG baud) {
  const auto port = Find(handle);
  return port ? port->SetBaudRate(baud) : FT_INVALID_HANDLE;
}

// The outputs are zeroed before the lookup, so an invalid handle still leaves them 0. event_status
// stays 0 because only the queues are filled.
FT_STATUS LinuxBackend::GetStatus(FT_HANDLE handle, DWORD* rx_queue, DWORD* tx_queue,
                                  DWORD* event_status) {
  *rx_queue = 0;
  *tx_queue = 0;
  *event_status = 0;
  const auto port = Find(handle);
  if (!port) return FT_INVALID_HANDLE;
  return port->QueueStatus(rx_queue, tx_queue);
}

FT_STATUS LinuxBackend::Read(FT_HANDLE handle, void* buffer, DWORD count, DWORD* read) {
  *read = 0;
  const auto port = Find(handle);
  if (!port) return FT_INVALID_HANDLE;
  return port->Read(buffer, count, read);
}

FT_STATUS LinuxBackend::Write(FT_HANDLE handle, const void* buffer, DWORD count, DWORD* written) {
  *written = 0;
  const auto port = Find(handle);
  return port ? port->Write(buffer, count, written) : FT_INVALID_HANDLE;
}

// The port leaves the map under the lock and is closed after it, so new lookups get
// FT_INVALID_HANDLE while calls already holding the shared_ptr finish on it.
FT_STATUS LinuxBackend::Close(FT_HANDLE handle) {
  std::shared_ptr<SerialPort> port;
  {
    MutexLock hold(handles_lock_);
    const auto found = ports_.find(IdOf(handle));
    if (found == ports_.end()) return FT_INVALID_HANDLE;
    port = std::move(found->second);
    ports_.erase(found);
  }
  port->Close();
  return FT_OK;
}

}  // namespace acqd
