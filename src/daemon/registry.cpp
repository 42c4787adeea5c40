#include "daemon/registry.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/context.h"
#include "device/dev.h"
#include "log/console.h"
#include "log/log.h"
#include "device/ftd2xx_calls.h"

namespace acqd {
namespace {

constexpr ULONG kIdentificationBaud = 3000000;

// Destroys the Dev in `slot` (ending its threads and closing its converter) and empties the slot.
void Detach(std::unique_ptr<Dev>& slot) { slot.reset(); }

// The record's serial number: at most 16 bytes, zero-terminated within them if shorter; never
// read past the record's field.
std::string_view SerialNumberOf(const FT_DEVICE_LIST_INFO_NODE& record) {
  return {record.SerialNumber, strnlen(record.SerialNumber, sizeof record.SerialNumber)};
}

// Opens a Dev for a converter that nobody in this process holds, and puts it into the lowest
// empty slot.  A Dev that cannot be opened, or finds no slot, is destroyed again.
void Attach(DaemonContext& context, const FT_DEVICE_LIST_INFO_NODE& record) {
  auto& table = context.DevTable;
  const auto slot = std::find(table.begin(), table.end(), nullptr);
  if (slot == table.end()) {
    const std::string serial(SerialNumberOf(record));
    context.registry.left_out_now.insert(serial);
    if (!context.registry.left_out.contains(serial)) {
      LogF(0, "MAX_DEV is exceeded: converter %s is left out", serial.c_str());
    }
    return;
  }
  WriteLog("new ftdi", 0);
  auto dev = std::make_unique<Dev>(context.Link());
  dev->SetSerialNumber(SerialNumberOf(record));
  if (dev->DevInit() != FT_OK) {
    dev.reset();
    WriteLog("DevInit()!=0", 0);
    return;
  }
  dev->SetPresent(true);
  DWORD version = 0;
  if (FT_GetDriverVersion(dev->Handle(), &version) == FT_OK) {
    LogF(0, "Driver version = 0x%x", static_cast<unsigned>(version));
  }
  *slot = std::move(dev);  // nothing else fills a slot meanwhile: main thread only
}

// Marks every attached Dev whose converter the record names.
void Match(DaemonContext& context, const FT_DEVICE_LIST_INFO_NODE& record) {
  if (record.ftHandle == nullptr) return;  // no attached Dev holds a null handle
  for (const auto& dev : context.DevTable) {
    if (dev != nullptr && dev->Handle() == record.ftHandle) dev->SetPresent(true);
  }
}

// The device-info records of the converters present now; false when the list cannot be read.
bool ListConverters(DWORD reported, std::vector<FT_DEVICE_LIST_INFO_NODE>* records) {
  records->resize(reported);
  DWORD count = reported;
  if (FT_GetDeviceInfoList(records->data(), &count) != FT_OK) return false;
  records->resize(std::min<DWORD>(count, reported));  // never walk past the records allocated
  return true;
}

// True when the records name exactly the converters the attached Devs hold: none is new (a
// converter that went away and came back within one cycle is listed as not held) and none of the
// Devs' converters is missing.
bool TableMatches(const DaemonContext& context,
                  const std::vector<FT_DEVICE_LIST_INFO_NODE>& records) {
  const auto& DevTable = context.DevTable;
  std::size_t held = 0;
  for (const FT_DEVICE_LIST_INFO_NODE& record : records) {
    if (record.ftHandle == nullptr) return false;
    const bool attached = std::any_of(DevTable.begin(), DevTable.end(), [&](const auto& dev) {
      return dev != nullptr && dev->Handle() == record.ftHandle;
    });
    if (!attached) return false;
    ++held;
  }
  const auto occupied = std::count_if(DevTable.begin(), DevTable.end(),
                                      [](const auto& dev) { return dev != nullptr; });
  return held == static_cast<std::size_t>(occupied);
}

// Attaches the new converters of `records` and detaches the attached ones no longer listed.
void Enumerate(DaemonContext& context, const std::vector<FT_DEVICE_LIST_INFO_NODE>& records) {
  for (const auto& dev : context.DevTable) {
    if (dev != nullptr) dev->SetPresent(false);
  }
  context.registry.left_out_now.clear();
  for (const FT_DEVICE_LIST_INFO_NODE& record : records) {
    LogF(3, " ftHandle=0x%x", HandleValue(record.ftHandle));
    if (record.ftHandle == nullptr) Attach(context, record);
    Match(context, record);
  }
  for (auto& slot : context.DevTable) {
    if (slot != nullptr && !slot->Present()) {
      WriteLog("del dev3", 0);
      Detach(slot);
    }
  }
  context.registry.left_out.swap(context.registry.left_out_now);
}

void DetachAll(DaemonContext& context, const char* message) {
  for (auto& slot : context.DevTable) {
    if (slot == nullptr) continue;
    if (message != nullptr) WriteLog(message, 0);
    Detach(slot);
  }
}

void Recount(DaemonContext& context) {
  const auto present = std::count_if(
      context.DevTable.begin(), context.DevTable.end(),
      [](const std::unique_ptr<Dev>& dev) { return dev != nullptr && dev->Present(); });
  if (present != context.AttachedCount) {
    context.changes.SensorListChanged = true;
    context.AttachedCount = static_cast<std::int32_t>(present);
  }
}

}  // namespace

// A count equal to AttachedCount does not prove that nothing changed: a USB reset brings the same
// converter back as a new port within one cycle, and a converter may be swapped for another
// between two cycles.  So the list is read in every cycle; a cycle in which it names exactly the
// attached converters stays silent and changes nothing.
void ScanDevices(DaemonContext& context) {
  DWORD reported = 0;
  if (FT_CreateDeviceInfoList(&reported) != FT_OK) return;
  std::vector<FT_DEVICE_LIST_INFO_NODE> records;
  bool listed = false;
  if (static_cast<std::int64_t>(reported) == context.AttachedCount) {
    listed = ListConverters(reported, &records);
    if (!listed || TableMatches(context, records)) return;
  }
  ConsoleOut.Line("was=", static_cast<unsigned>(context.AttachedCount), ", now=", reported);
  if (reported == 0) {
    context.registry.left_out.clear();
    DetachAll(context, "del dev4");
  } else if (listed || ListConverters(reported, &records)) {
    Enumerate(context, records);
  }
  Recount(context);
}

void RequestIdentification(DaemonContext& context) {
  for (const auto& dev : context.DevTable) {
    if (dev == nullptr || dev->BaudConfirmed()) continue;
    dev->SetBaudRate(static_cast<std::int32_t>(kIdentificationBaud));
    if (FT_SetBaudRate(dev->Handle(), kIdentificationBaud) == FT_OK) {
      LogF(3, " BaudRate=%i", static_cast<int>(dev->BaudRate()));
    } else {
      WriteLog("BD is not set", 4);
    }
    // Command 1 with the one payload byte 0: "who are you".  A block the Dev refuses (its queue
    // is full) is released here; the next cycle asks again.
    auto request = std::make_unique<CommandBlock>(CommandBlock{1, 1, 0, 0});
    dev->DevSend(request);
  }
}

void DetachAllDevices(DaemonContext& context) {
  DetachAll(context, nullptr);
  Recount(context);
}

}  // namespace acqd
