/*
 * Simulates a bus of converters behind the FtBackend calls, with a test API that plugs converters,
 * feeds their receive side, injects failures and reads back what was written. Two levels of
 * locking are used: `bus_lock_` guards the plug list, the handle table, the failure map, the
 * counters and the device-info snapshot, and each converter's own lock guards its queues, handle
 * and logs. Calls on a handle go through Find, which counts the call, resolves the handle, picks
 * up any injected failure and then rechecks the handle under the converter lock. Test-side reads
 * resolve a serial through Latest and copy fields out under the converter lock with ReadLocked.
 */
#include "sim_backend.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>

#include "base/auto_reset_event.h"
#include "device/ftd2xx_calls.h"

namespace acqd {
namespace {

// Handle values come from one process-wide counter, so no handle is ever 0 or given twice, even
// across bus instances.
std::atomic<std::uintptr_t> next_handle{0x100};

// Flag set in a device-info node whose converter has an open handle; every simulated node carries
// the type and ID below.
constexpr ULONG kFlagOpened = 1;
constexpr ULONG kTypeSim = 5;
constexpr ULONG kIdSim = 0x04036001;

// Handles become integers only to key the `open_` table.
std::uintptr_t Key(FT_HANDLE handle) { return reinterpret_cast<std::uintptr_t>(handle); }

// Args({8, 0, 0}) gives "(8,0,0)": the size test puts a comma before every value but the first,
// and an empty list gives "()".
std::string Args(std::initializer_list<unsigned long> values) {
  std::string text = "(";
  for (unsigned long value : values) {
    if (text.size() > 1) text += ',';
    text += std::to_string(value);
  }
  return text + ")";
}

// What `read` takes from a converter, under the converter's lock; an empty value (0, nullptr, {})
// when there is no converter.
template <typename Ptr, typename Read>
auto ReadLocked(const Ptr& converter, Read read) -> decltype(read(*converter)) {
  if (!converter) return {};
  std::lock_guard<std::mutex> hold(converter->lock);
  return read(*converter);
}

}  // namespace

const char* SimCallName(SimCall call) {
  static constexpr const char* kNames[] = {
      "CreateDeviceInfoList",
      "GetDeviceInfoList",
      "OpenEx",
      "SetLowLatency",
      "ResetDevice",
      "SetDataCharacteristics",
      "SetFlowControl",
      "SetTimeouts",
      "Purge",
      "SetEventNotification",
      "GetDriverVersion",
      "SetBaudRate",
      "GetStatus",
      "Read",
      "Write",
      "Close",
  };
  const auto index = static_cast<std::size_t>(call);
  // The names follow the SimCall order and must stay aligned with it; an index past the table,
  // such as kCount, gives "?".
  return index < std::size(kNames) ? kNames[index] : "?";
}

// One converter.  `lock` guards everything below it; `changed` is notified on every write, close,
// unplug and unblock.
struct SimBackend::Converter {
  // Each Plug makes a new Converter, so re-plugging a serial does not reuse the earlier one's
  // state.
  explicit Converter(std::string serial_number) : serial(std::move(serial_number)) {}

  const std::string serial;
  std::mutex lock;
  std::condition_variable changed;
  bool plugged = true;
  FT_HANDLE handle = nullptr;  // the open handle, nullptr while closed
  // Set by SetEventNotification and cleared by Close and the bus destructor; Feed sets it only
  // when it gets bytes.
  AutoResetEvent* notify = nullptr;
  std::deque<std::uint8_t> rx;
  std::vector<std::vector<std::uint8_t>> written;
  std::vector<std::string> calls;
  bool block_writes = false;
  // Number of Write calls currently waiting in the block loop; read by BlockedWrites.
  int blocked_writes = 0;
  // Zero means a blocked Write waits with no time limit; both this and `baud` are reset by each
  // OpenEx.
  ULONG write_timeout_ms = 0;
  ULONG baud = 0;
};

SimBackend::SimBackend() = default;

SimBackend::~SimBackend() {
  // Wake anything still blocked in a call; the converters themselves outlive those calls.
  for (auto& [serial, converter] : latest_) {
    // Clearing `plugged` releases blocked Writes, which then return FT_IO_ERROR, and clearing
    // `notify` means no later Feed sets an event.
    std::lock_guard<std::mutex> hold(converter->lock);
    converter->plugged = false;
    converter->notify = nullptr;
    converter->changed.notify_all();
  }
}

// --- Test API ------------------------------------------------------------------------------------

bool SimBackend::Plug(const std::string& serial) {
  std::lock_guard<std::mutex> hold(bus_lock_);
  // The duplicate check covers only plugged converters, so an unplugged serial can be plugged
  // again; the new converter replaces the old one in `latest_`, while a handle still open on the
  // old one keeps reaching the old one.
  for (const auto& converter : plugged_) {
    if (converter->serial == serial) return false;
  }
  auto converter = std::make_shared<Converter>(serial);
  plugged_.push_back(converter);
  latest_[serial] = converter;
  return true;
}

// The converter leaves `plugged_` but stays in `latest_`, so its written frames and call log can
// still be read. The notify wakes any blocked Write so that it fails.
bool SimBackend::Unplug(const std::string& serial) {
  std::lock_guard<std::mutex> hold(bus_lock_);
  const auto found = std::find_if(plugged_.begin(), plugged_.end(),
                                  [&](const ConverterPtr& c) { return c->serial == serial; });
  if (found == plugged_.end()) return false;
  {
    std::lock_guard<std::mutex> hold_converter((*found)->lock);
    (*found)->plugged = false;
    (*found)->changed.notify_all();
  }
  plugged_.erase(found);
  return true;
}

bool SimBackend::Feed(const std::string& serial, const std::vector<std::uint8_t>& bytes) {
  const ConverterPtr converter = Latest(serial);
  if (!converter) return false;
  std::lock_guard<std::mutex> hold(converter->lock);
  // A converter that was unplugged but is still listed in `latest_` refuses bytes.
  if (!converter->plugged) return false;
  converter->rx.insert(converter->rx.end(), bytes.begin(), bytes.end());
  // An empty feed queues nothing and does not set the event.
  if (converter->notify != nullptr && !bytes.empty()) converter->notify->Set();
  return true;
}

std::size_t SimBackend::PendingRx(const std::string& serial) const {
  return ReadLocked(Latest(serial), [](const Converter& c) { return c.rx.size(); });
}

std::vector<std::vector<std::uint8_t>> SimBackend::Written(const std::string& serial) const {
  return ReadLocked(Latest(serial), [](const Converter& c) { return c.written; });
}

bool SimBackend::WaitForWritten(const std::string& serial, std::size_t count,
                                std::chrono::milliseconds timeout) const {
  const ConverterPtr converter = Latest(serial);
  // With no converter for the serial, only a count of zero counts as reached.
  if (!converter) return count == 0;
  std::unique_lock<std::mutex> hold(converter->lock);
  // Write's notify_all after each recorded frame is what wakes this predicate wait.
  return converter->changed.wait_for(hold, timeout,
                                     [&] { return converter->written.size() >= count; });
}

void SimBackend::SetFailure(SimCall call, FT_STATUS status, const std::string& serial) {
  std::lock_guard<std::mutex> hold(bus_lock_);
  // Setting the same (call, serial) again overwrites the earlier status; the "" serial holds the
  // entry that applies to every converter.
  failures_[{call, serial}] = status;
}

void SimBackend::ClearFailure(SimCall call, const std::string& serial) {
  std::lock_guard<std::mutex> hold(bus_lock_);
  failures_.erase({call, serial});
}

void SimBackend::ClearFailures() {
  std::lock_guard<std::mutex> hold(bus_lock_);
  failures_.clear();
}

void SimBackend::BlockWrites(const std::string& serial, bool block) {
  const ConverterPtr converter = Latest(serial);
  if (!converter) return;
  std::lock_guard<std::mutex> hold(converter->lock);
  converter->block_writes = block;
  converter->changed.notify_all();
}

std::vector<std::string> SimBackend::CallLog(const std::string& serial) const {
  return ReadLocked(Latest(serial), [](const Converter& c) { return c.calls; });
}

int SimBackend::BlockedWrites(const std::string& serial) const {
  return ReadLocked(Latest(serial), [](const Converter& c) { return c.blocked_writes; });
}

int SimBackend::CallCount(SimCall call) const {
  std::lock_guard<std::mutex> hold(bus_lock_);
  // Counts are bumped before any handle check, so calls with bad handles are counted too.
  return call_counts_[static_cast<int>(call)];
}

bool SimBackend::IsOpen(const std::string& serial) const { return HandleOf(serial) != nullptr; }

FT_HANDLE SimBackend::HandleOf(const std::string& serial) const {
  return ReadLocked(Latest(serial), [](const Converter& c) { return c.handle; });
}

ULONG SimBackend::BaudRateOf(const std::string& serial) const {
  return ReadLocked(Latest(serial), [](const Converter& c) { return c.baud; });
}

void SimBackend::SetDriverVersion(DWORD version) {
  std::lock_guard<std::mutex> hold(bus_lock_);
  driver_version_ = version;
}

// --- Helpers -------------------------------------------------------------------------------------

SimBackend::ConverterPtr SimBackend::Latest(const std::string& serial) const {
  // Returns a shared copy, so the caller can keep using the converter after the bus lock is
  // released.
  std::lock_guard<std::mutex> hold(bus_lock_);
  const auto found = latest_.find(serial);
  return found == latest_.end() ? nullptr : found->second;
}

// Caller holds `bus_lock_`. A converter's own entry takes precedence over the "" entry: with
// failures set for ("A") and (""), converter A gets its own status and converter B gets the
// general one.
FT_STATUS SimBackend::InjectedLocked(SimCall call, const std::string& serial) const {
  auto found = failures_.find({call, serial});
  if (found == failures_.end()) found = failures_.find({call, std::string()});
  return found == failures_.end() ? FT_OK : found->second;
}

// Count, lookup and failure lookup happen under the bus lock, which is released before the
// converter lock is taken, so the two locks are never held together here.
SimBackend::Target SimBackend::Find(FT_HANDLE handle, SimCall call, const std::string& logged) {
  ConverterPtr converter;
  FT_STATUS injected;
  {
    std::lock_guard<std::mutex> hold(bus_lock_);
    ++call_counts_[static_cast<int>(call)];
    const auto found = open_.find(Key(handle));
    if (found == open_.end()) return {nullptr, FT_INVALID_HANDLE};
    converter = found->second;
    injected = InjectedLocked(call, converter->serial);
  }
  // A Close between the two locks clears `handle`, and the check below turns that into
  // FT_INVALID_HANDLE.
  std::lock_guard<std::mutex> hold(converter->lock);
  if (converter->handle != handle) return {nullptr, FT_INVALID_HANDLE};  // closed meanwhile
  // Logging comes before the failure check, so an injected failure still leaves its log entry.
  if (!logged.empty()) converter->calls.push_back(logged);
  if (injected != FT_OK) return {converter, injected};
  // An injected failure wins over the unplugged error, and Close is exempt from the unplugged
  // error so it can still close.
  if (!converter->plugged && call != SimCall::kClose) return {converter, FT_IO_ERROR};
  return {converter, FT_OK};
}

FT_STATUS SimBackend::Simple(FT_HANDLE handle, SimCall call, const std::string& logged) {
  return Find(handle, call, logged).status;
}

// --- FtBackend -----------------------------------------------------------------------------------

FT_STATUS SimBackend::CreateDeviceInfoList(DWORD* count) {
  // The whole enumeration runs under the bus lock, with each converter's lock nested inside in the
  // documented order.
  std::lock_guard<std::mutex> hold(bus_lock_);
  ++call_counts_[static_cast<int>(SimCall::kCreateDeviceInfoList)];
  // On an injected failure the previous snapshot stays as it was.
  const FT_STATUS injected = InjectedLocked(SimCall::kCreateDeviceInfoList, "");
  if (injected != FT_OK) return injected;
  info_snapshot_.clear();
  ULONG location = 1;
  for (const auto& converter : plugged_) {
    FT_DEVICE_LIST_INFO_NODE node{};
    node.Type = kTypeSim;
    node.ID = kIdSim;
    // Locations count from 1 in plug order: three plugged converters get 1, 2 and 3.
    node.LocId = location++;
    // Copying at most size - 1 bytes into the value-initialized node keeps the last byte zero, so
    // the string stays terminated.
    std::strncpy(node.SerialNumber, converter->serial.c_str(), sizeof node.SerialNumber - 1);
    std::strncpy(node.Description, "Simulated converter", sizeof node.Description - 1);
    {
      std::lock_guard<std::mutex> hold_converter(converter->lock);
      node.ftHandle = converter->handle;
    }
    node.Flags = node.ftHandle != nullptr ? kFlagOpened : 0;
    info_snapshot_.push_back(node);
  }
  *count = static_cast<DWORD>(info_snapshot_.size());
  return FT_OK;
}

FT_STATUS SimBackend::GetDeviceInfoList(FT_DEVICE_LIST_INFO_NODE* list, DWORD* count) {
  std::lock_guard<std::mutex> hold(bus_lock_);
  ++call_counts_[static_cast<int>(SimCall::kGetDeviceInfoList)];
  const FT_STATUS injected = InjectedLocked(SimCall::kGetDeviceInfoList, "");
  if (injected != FT_OK) return injected;
  // Copies the snapshot from the last successful CreateDeviceInfoList; converters plugged since
  // then do not appear.
  std::copy(info_snapshot_.begin(), info_snapshot_.end(), list);
  *count = static_cast<DWORD>(info_snapshot_.size());
  return FT_OK;
}

FT_STATUS SimBackend::OpenEx(const char* serial, DWORD flags, FT_HANDLE* handle) {
  std::lock_guard<std::mutex> hold(bus_lock_);
  ++call_counts_[static_cast<int>(SimCall::kOpenEx)];
  // Parameter checks and the plug lookup come before the log entry, so a refused open does not
  // appear in any converter's log.
  if (flags != FT_OPEN_BY_SERIAL_NUMBER || serial == nullptr) return FT_INVALID_PARAMETER;
  const auto found = std::find_if(plugged_.begin(), plugged_.end(),
                                  [&](const ConverterPtr& c) { return c->serial == serial; });
  if (found == plugged_.end()) return FT_DEVICE_NOT_FOUND;
  Converter& converter = **found;
  std::lock_guard<std::mutex> hold_converter(converter.lock);
  converter.calls.push_back("OpenEx");
  const FT_STATUS injected = InjectedLocked(SimCall::kOpenEx, converter.serial);
  if (injected != FT_OK) return injected;
  if (converter.handle != nullptr) return FT_DEVICE_NOT_OPENED;  // open once at a time
  // Handles come from the process-wide counter, so a stale handle from an earlier open never
  // matches this one.
  converter.handle = reinterpret_cast<FT_HANDLE>(next_handle.fetch_add(1));
  converter.write_timeout_ms = 0;
  converter.baud = 0;
  // The handle table shares the converter, which keeps it alive for calls still in progress after
  // an Unplug.
  open_[Key(converter.handle)] = *found;
  *handle = converter.handle;
  return FT_OK;
}

FT_STATUS SimBackend::SetLowLatency(FT_HANDLE handle) {
  return Simple(handle, SimCall::kSetLowLatency, "SetLowLatency");
}

FT_STATUS SimBackend::ResetDevice(FT_HANDLE handle) {
  return Simple(handle, SimCall::kResetDevice, "ResetDevice");
}

FT_STATUS SimBackend::SetDataCharacteristics(FT_HANDLE handle, UCHAR bits, UCHAR stop,
                                             UCHAR parity) {
  return Simple(handle, SimCall::kSetDataCharacteristics,
                "SetDataCharacteristics" + Args({bits, stop, parity}));
}

FT_STATUS SimBackend::SetFlowControl(FT_HANDLE handle, std::uint16_t flow, UCHAR xon, UCHAR xoff) {
  return Simple(handle, SimCall::kSetFlowControl, "SetFlowControl" + Args({flow, xon, xoff}));
}

FT_STATUS SimBackend::SetTimeouts(FT_HANDLE handle, ULONG read_ms, ULONG write_ms) {
  // Both values are logged but only the write time-out is kept; Read does not wait, so the read
  // time-out has no effect.
  const Target target =
      Find(handle, SimCall::kSetTimeouts, "SetTimeouts" + Args({read_ms, write_ms}));
  if (target.status != FT_OK) return target.status;
  std::lock_guard<std::mutex> hold(target.converter->lock);
  target.converter->write_timeout_ms = write_ms;
  return FT_OK;
}

FT_STATUS SimBackend::Purge(FT_HANDLE handle, ULONG mask) {
  const Target target = Find(handle, SimCall::kPurge, "Purge" + Args({mask}));
  if (target.status != FT_OK) return target.status;
  std::lock_guard<std::mutex> hold(target.converter->lock);
  // Only the receive bit matters: written frames are recorded at once, so there is no transmit
  // queue to clear.
  if ((mask & FT_PURGE_RX) != 0) target.converter->rx.clear();
  return FT_OK;
}

FT_STATUS SimBackend::SetEventNotification(FT_HANDLE handle, DWORD mask, AutoResetEvent* event) {
  const Target target =
      Find(handle, SimCall::kSetEventNotification, "SetEventNotification" + Args({mask}));
  if (target.status != FT_OK) return target.status;
  std::lock_guard<std::mutex> hold(target.converter->lock);
  // Rechecked because Find released the lock; without this, a Close in between would have `notify`
  // set again after it had cleared it.
  if (target.converter->handle != handle) return FT_INVALID_HANDLE;
  // A mask without FT_EVENT_RXCHAR unregisters the event.
  target.converter->notify = (mask & FT_EVENT_RXCHAR) != 0 ? event : nullptr;
  return FT_OK;
}

FT_STATUS SimBackend::GetDriverVersion(FT_HANDLE handle, DWORD* version) {
  const FT_STATUS status = Simple(handle, SimCall::kGetDriverVersion, "GetDriverVersion");
  if (status != FT_OK) return status;
  // Simple has released both locks by now, so taking the bus lock here does not break the lock
  // order.
  std::lock_guard<std::mutex> hold(bus_lock_);
  *version = driver_version_;
  return FT_OK;
}

FT_STATUS SimBackend::SetBaudRate(FT_HANDLE handle, ULONG baud) {
  const Target target = Find(handle, SimCall::kSetBaudRate, "SetBaudRate" + Args({baud}));
  if (target.status != FT_OK) return target.status;
  std::lock_guard<std::mutex> hold(target.converter->lock);
  target.converter->baud = baud;
  return FT_OK;
}

FT_STATUS SimBackend::GetStatus(FT_HANDLE handle, DWORD* rx_queue, DWORD* tx_queue,
                                DWORD* event_status) {
  // The empty log text keeps status polling out of CallLog; the transmit queue is reported as
  // empty because writes complete at once.
  const Target target = Find(handle, SimCall::kGetStatus, "");
  if (target.status != FT_OK) return target.status;
  std::lock_guard<std::mutex> hold(target.converter->lock);
  *rx_queue = static_cast<DWORD>(target.converter->rx.size());
  *tx_queue = 0;
  *event_status = 0;
  return FT_OK;
}

FT_STATUS SimBackend::Read(FT_HANDLE handle, void* buffer, DWORD count, DWORD* read) {
  const Target target = Find(handle, SimCall::kRead, "");
  if (target.status != FT_OK) return target.status;
  Converter& converter = *target.converter;
  std::lock_guard<std::mutex> hold(converter.lock);
  if (converter.handle != handle) return FT_INVALID_HANDLE;
  // Never waits: with 5 bytes pending and `count` 3, three are copied and two stay; with nothing
  // pending it returns FT_OK and 0.
  const std::size_t n = std::min<std::size_t>(count, converter.rx.size());
  std::copy_n(converter.rx.begin(), n, static_cast<std::uint8_t*>(buffer));
  converter.rx.erase(converter.rx.begin(), converter.rx.begin() + static_cast<std::ptrdiff_t>(n));
  *read = static_cast<DWORD>(n);
  return FT_OK;
}

FT_STATUS SimBackend::Write(FT_HANDLE handle, const void* buffer, DWORD count, DWORD* written) {
  const Target target = Find(handle, SimCall::kWrite, "");
  if (target.status != FT_OK) return target.status;
  Converter& converter = *target.converter;
  std::unique_lock<std::mutex> hold(converter.lock);
  // A wait ends when blocking is turned off, the handle is closed, or the converter is unplugged.
  const auto released = [&] {
    return !converter.block_writes || converter.handle != handle || !converter.plugged;
  };
  if (!released()) {
    ++converter.blocked_writes;
    bool ended = true;
    if (converter.write_timeout_ms == 0) {
      // With no time-out set, the wait lasts until one of the release conditions holds.
      converter.changed.wait(hold, released);
    } else {
      ended = converter.changed.wait_for(
          hold, std::chrono::milliseconds(converter.write_timeout_ms), released);
    }
    --converter.blocked_writes;
    // wait_for returns false only when the time-out passed with the predicate still false.
    if (!ended) {
      *written = 0;  // time-out: nothing went out
      return FT_OK;
    }
  }
  // Released by a close or an unplug rather than by BlockWrites(false), so nothing is recorded.
  if (converter.handle != handle || !converter.plugged) return FT_IO_ERROR;
  const auto* bytes = static_cast<const std::uint8_t*>(buffer);
  converter.written.emplace_back(bytes, bytes + count);
  *written = count;
  // Wakes WaitForWritten.
  converter.changed.notify_all();
  return FT_OK;
}

FT_STATUS SimBackend::Close(FT_HANDLE handle) {
  ConverterPtr converter;
  FT_STATUS injected;
  {
    // Erasing from `open_` first stops new calls from finding the handle; calls already past Find
    // see the cleared `handle` below.
    std::lock_guard<std::mutex> hold(bus_lock_);
    ++call_counts_[static_cast<int>(SimCall::kClose)];
    const auto found = open_.find(Key(handle));
    if (found == open_.end()) return FT_INVALID_HANDLE;
    converter = found->second;
    open_.erase(found);
    injected = InjectedLocked(SimCall::kClose, converter->serial);
  }
  std::lock_guard<std::mutex> hold(converter->lock);
  converter->calls.push_back("Close");
  converter->handle = nullptr;
  converter->notify = nullptr;  // the event is never touched after this
  // Wakes any blocked Write on this handle, which then returns FT_IO_ERROR.
  converter->changed.notify_all();
  // An injected failure is reported only after the converter has been closed.
  return injected;
}

SimBackend& InstallSimBackend() {
  auto backend = std::make_unique<SimBackend>();
  // The reference is taken before ownership moves and stays valid until the next SetFtBackend.
  SimBackend& installed = *backend;
  SetFtBackend(std::move(backend));
  return installed;
}

}  // namespace acqd
