#include "platform/windows/com_port_lister.h"

// windows.h before SetupAPI's headers, which need its types.
#include "platform/windows/win32.h"

#include <devguid.h>
#include <setupapi.h>

#include <algorithm>
#include <optional>

#include "platform/ftdi_names.h"

namespace acqd {
namespace {

bool Before(const ComPortEntry& a, const ComPortEntry& b) {
  // COM2 before COM10: by length first, then by text.
  if (a.name.size() != b.name.size()) return a.name.size() < b.name.size();
  return a.name < b.name;
}

// The device's "PortName" value ("COM5") from its registry key; empty when it has none.
std::string PortNameOf(HDEVINFO set, SP_DEVINFO_DATA& device) {
  const HKEY key = ::SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
  if (key == INVALID_HANDLE_VALUE) return {};
  wchar_t name[64] = {};
  DWORD size = sizeof name - sizeof(wchar_t);
  DWORD type = 0;
  const LONG result =
      ::RegQueryValueExW(key, L"PortName", nullptr, &type, reinterpret_cast<BYTE*>(name), &size);
  ::RegCloseKey(key);
  if (result != ERROR_SUCCESS || type != REG_SZ) return {};
  return win::Narrow(name);
}

std::string InstanceIdOf(HDEVINFO set, SP_DEVINFO_DATA& device) {
  wchar_t id[512] = {};
  if (!::SetupDiGetDeviceInstanceIdW(set, &device, id, 511, nullptr)) return {};
  return win::Narrow(id);
}

// Runs `visit(set, device)` for every present device whose instance ID is `instance_id`.
template <typename Visit>
void ForPortsClass(Visit visit) {
  const HDEVINFO set =
      ::SetupDiGetClassDevsW(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
  if (set == INVALID_HANDLE_VALUE) return;
  SP_DEVINFO_DATA device{};
  device.cbSize = sizeof device;
  for (DWORD i = 0; ::SetupDiEnumDeviceInfo(set, i, &device); ++i) visit(set, device);
  ::SetupDiDestroyDeviceInfoList(set);
}

class FtdiBusLister final : public ComPortLister {
 public:
  std::vector<ComPortEntry> List() const override {
    std::vector<ComPortEntry> entries;
    std::vector<FtdiInstanceId> ids;
    ForPortsClass([&](HDEVINFO set, SP_DEVINFO_DATA& device) {
      const std::string instance = InstanceIdOf(set, device);
      const std::optional<FtdiInstanceId> id = ParseFtdiInstanceId(instance);
      if (!id) return;
      std::string name = PortNameOf(set, device);
      if (name.empty()) return;
      entries.push_back({"", std::move(name), instance});
      ids.push_back(*id);
    });
    const std::vector<std::string> serials = FtdiReportedSerials(ids);
    for (std::size_t i = 0; i < entries.size(); ++i) entries[i].serial = serials[i];
    std::sort(entries.begin(), entries.end(), Before);
    return entries;
  }

  bool SetLatencyTimer(const ComPortEntry& entry, unsigned ms) const override {
    bool set_ok = false;
    ForPortsClass([&](HDEVINFO set, SP_DEVINFO_DATA& device) {
      if (set_ok || InstanceIdOf(set, device) != entry.instance_id) return;
      const HKEY key = ::SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV,
                                              KEY_READ | KEY_SET_VALUE);
      if (key == INVALID_HANDLE_VALUE) return;
      DWORD value = 0;
      DWORD size = sizeof value;
      DWORD type = 0;
      if (::RegQueryValueExW(key, L"LatencyTimer", nullptr, &type, reinterpret_cast<BYTE*>(&value),
                             &size) == ERROR_SUCCESS &&
          type == REG_DWORD) {
        const DWORD wanted = ms;
        set_ok = value == wanted || ::RegSetValueExW(key, L"LatencyTimer", 0, REG_DWORD,
                                                     reinterpret_cast<const BYTE*>(&wanted),
                                                     sizeof wanted) == ERROR_SUCCESS;
      }
      ::RegCloseKey(key);
    });
    return set_ok;
  }
};

class NamedLister final : public ComPortLister {
 public:
  explicit NamedLister(std::vector<std::string> names) : names_(std::move(names)) {}

  std::vector<ComPortEntry> List() const override {
    std::vector<ComPortEntry> entries;
    for (const std::string& name : names_) {
      if (Present(name)) entries.push_back({name, name, ""});
    }
    std::sort(entries.begin(), entries.end(), Before);
    return entries;
  }

  bool SetLatencyTimer(const ComPortEntry&, unsigned) const override { return false; }

 private:
  // Whether the system knows the port: its DOS device name, or (for a port that wine maps onto a
  // Linux device by a link, which has no such name) an open without any access, which finds the
  // device without using it.  A port that is open elsewhere answers "access denied": it is there.
  static bool Present(const std::string& name) {
    wchar_t target[512];
    if (::QueryDosDeviceW(win::Widen(name).c_str(), target, 512) != 0) return true;
    const std::wstring path = L"\\\\.\\" + win::Widen(name);
    const HANDLE probe = ::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                       OPEN_EXISTING, 0, nullptr);
    if (probe != INVALID_HANDLE_VALUE) {
      ::CloseHandle(probe);
      return true;
    }
    const DWORD error = ::GetLastError();
    return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION;
  }

  const std::vector<std::string> names_;
};

}  // namespace

std::unique_ptr<ComPortLister> ComPortLister::FtdiBus() {
  return std::make_unique<FtdiBusLister>();
}

std::unique_ptr<ComPortLister> ComPortLister::Named(std::vector<std::string> names) {
  return std::make_unique<NamedLister>(std::move(names));
}

}  // namespace acqd
