#include "core/registry.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/globals.h"
#include "device/dev.h"
#include "log/console.h"
#include "log/log.h"

namespace acqd {
namespace {

constexpr ULONG kIdentificationBaud = 3000000;
constexpr std::size_t kLineBuffer = 1000;

unsigned HandleValue(FT_HANDLE handle) {
  return static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(handle));
}

template <typename... Args>
void LogFormatted(std::uint8_t level, const char* format, Args... args) {
  char line[kLineBuffer];
  const int length = FormatText(line, sizeof line, format, args...);
  WriteLog(line, length < 0 ? 0 : static_cast<std::size_t>(length), level);
}

// Serial numbers of the converters left out for want of a slot, as of the last enumeration: each
// is logged once when it is first left out, and is not opened while the table stays full.
std::set<std::string> left_out;        // main thread only
std::set<std::string> left_out_now;    // filled during one enumeration

// Destroys the Dev in `slot` (ending its threads and closing its converter) and empties the slot.
void Detach(std::unique_ptr<Dev>& slot) { slot.reset(); }

// The record's serial number (at most 16 bytes, zero-terminated within them if shorter) into the
// Dev's 30-byte field, never reading past the record's field.
void CopySerialNumber(Dev& dev, const FT_DEVICE_LIST_INFO_NODE& record) {
  const std::size_t length = strnlen(record.SerialNumber, sizeof record.SerialNumber);
  const std::size_t copied = std::min(length, sizeof dev.SerialNumber - 1);
  std::memcpy(dev.SerialNumber, record.SerialNumber, copied);
  dev.SerialNumber[copied] = '\0';
}

// Opens a Dev for a converter that nobody in this process holds, and puts it into the lowest
// empty slot.  A Dev that cannot be opened, or finds no slot, is destroyed again.
void Attach(const FT_DEVICE_LIST_INFO_NODE& record) {
  if (std::find(DevTable.begin(), DevTable.end(), nullptr) == DevTable.end()) {
    const std::string serial(record.SerialNumber,
                             strnlen(record.SerialNumber, sizeof record.SerialNumber));
    left_out_now.insert(serial);
    if (!left_out.contains(serial)) {
      LogFormatted(0, "MAX_DEV is exceeded: converter %s is left out", serial.c_str());
    }
    return;
  }
  WriteLog("new ftdi", 0);
  auto dev = std::make_unique<Dev>();
  dev->Present = true;
  CopySerialNumber(*dev, record);
  if (dev->DevInit() != FT_OK) {
    dev.reset();
    WriteLog("DevInit()!=0", 0);
    return;
  }
  dev->Present = true;
  DWORD version = 0;
  if (FT_GetDriverVersion(dev->Handle, &version) == FT_OK) {
    LogFormatted(0, "Driver version = 0x%x", static_cast<unsigned>(version));
  }
  const auto slot = std::find(DevTable.begin(), DevTable.end(), nullptr);
  if (slot == DevTable.end()) {
    WriteLog("MAX_DEV is exceeded", 0);
    dev.reset();
    WriteLog("del dev1", 0);
    return;
  }
  *slot = std::move(dev);
}

// Marks every attached Dev whose converter the record names.
void Match(const FT_DEVICE_LIST_INFO_NODE& record) {
  if (record.ftHandle == nullptr) return;  // no attached Dev holds a null handle
  for (const auto& dev : DevTable) {
    if (dev != nullptr && dev->Handle == record.ftHandle) dev->Present = true;
  }
}

// Enumerates, attaches the new converters, and detaches the attached ones no longer listed.
void Enumerate(DWORD reported) {
  std::vector<FT_DEVICE_LIST_INFO_NODE> records(reported);
  DWORD count = reported;
  if (FT_GetDeviceInfoList(records.data(), &count) != FT_OK) return;
  count = std::min<DWORD>(count, reported);  // never walk past the records allocated

  for (const auto& dev : DevTable) {
    if (dev != nullptr) dev->Present = false;
  }
  left_out_now.clear();
  for (DWORD i = 0; i < count; ++i) {
    const FT_DEVICE_LIST_INFO_NODE& record = records[i];
    LogFormatted(3, " ftHandle=0x%x", HandleValue(record.ftHandle));
    if (record.ftHandle == nullptr) Attach(record);
    Match(record);
  }
  for (auto& slot : DevTable) {
    if (slot != nullptr && !slot->Present) {
      WriteLog("del dev3", 0);
      Detach(slot);
    }
  }
  left_out.swap(left_out_now);
}

void DetachAll(const char* message) {
  for (auto& slot : DevTable) {
    if (slot == nullptr) continue;
    if (message != nullptr) WriteLog(message, 0);
    Detach(slot);
  }
}

void Recount() {
  const auto present = std::count_if(DevTable.begin(), DevTable.end(),
                                     [](const std::unique_ptr<Dev>& dev) { return dev != nullptr && dev->Present; });
  if (present != AttachedCount) {
    SensorListChanged = true;
    AttachedCount = static_cast<std::int32_t>(present);
  }
}

}  // namespace

void ScanDevices() {
  DWORD reported = 0;
  if (FT_CreateDeviceInfoList(&reported) != FT_OK) return;
  if (static_cast<std::int64_t>(reported) == AttachedCount) return;
  ConsoleOut.Line("was=", static_cast<unsigned>(AttachedCount), ", now=", reported);
  if (reported == 0) {
    left_out.clear();
    DetachAll("del dev4");
  } else {
    Enumerate(reported);
  }
  Recount();
}

void RequestIdentification() {
  for (const auto& dev : DevTable) {
    if (dev == nullptr || dev->BaudConfirmed) continue;
    dev->BaudRate = static_cast<std::int32_t>(kIdentificationBaud);
    if (FT_SetBaudRate(dev->Handle, kIdentificationBaud) == FT_OK) {
      LogFormatted(3, " BaudRate=%i", static_cast<int>(dev->BaudRate));
    } else {
      WriteLog("BD is not set", 4);
    }
    // Command 1 with the one payload byte 0: "who are you".  A block the Dev refuses (its queue
    // is full) is released here; the next cycle asks again.
    auto request = std::make_unique<CommandBlock>(CommandBlock{1, 1, 0, 0});
    dev->DevSend(request);
  }
}

void DetachAllDevices() {
  DetachAll(nullptr);
  Recount();
}

}  // namespace acqd
