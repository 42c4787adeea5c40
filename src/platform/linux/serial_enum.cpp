/*
 * Lists the serial ports that stand for converters, either from the ftdi_sio driver folder in
 * sysfs or from one device folder, and names each by a serial number. Both listings produce raw
 * SerialPortEntry records, which List passes through Finish. Finish sorts them, keeps one per
 * device number, adds interface letters to shared serial numbers, shortens long ones and skips
 * names still taken. LogOnce's key set is the only state shared between calls, and it is held
 * under its mutex.
 */
#include "platform/linux/serial_enum.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>

#include "log/log.h"

namespace acqd {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kByIdPrefix = "usb-";
constexpr int kSysfsLevelsToDevice = 4;  // port -> interface -> device, with room for hubs' layout

bool AllDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

// Length of the "-if<NN>-port<N>" ending of `name`, 0 when it has none.
std::size_t ByIdSuffixLength(std::string_view name) {
  // The last "-if" is taken, so an earlier one inside the vendor or model text is not mistaken for
  // the suffix; for "x-if00-port0" the rest is "00-port0", both digit runs pass, and the length is
  // 11.
  const std::size_t at = name.rfind("-if");
  if (at == std::string_view::npos) return 0;
  const std::string_view rest = name.substr(at + 3);
  const std::size_t port = rest.find("-port");
  if (port == std::string_view::npos) return 0;
  if (!AllDigits(rest.substr(0, port)) || !AllDigits(rest.substr(port + 5))) return 0;
  return name.size() - at;
}

// First line of a small text file, without the line end; empty when unreadable.
std::string ReadAttribute(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
  return line;
}

// The character device behind `path` (following links), or 0 when there is none.
dev_t CharDevice(const fs::path& path, bool* exists) {
  struct stat info {};
  *exists = ::stat(path.c_str(), &info) == 0;
  if (!*exists || !S_ISCHR(info.st_mode)) return 0;
  return info.st_rdev;
}

std::uint32_t Fnv1a(std::string_view text) {
  std::uint32_t hash = 2166136261u;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 16777619u;
  }
  return hash;
}

}  // namespace

// For "usb-Maker_Model_XY12-if00-port0" the base is "usb-Maker_Model_XY12" and the serial is
// "XY12"; a name lacking the prefix, the suffix, or text after the last '_' is returned whole.
std::string SerialFromEntryName(std::string_view name) {
  if (name.substr(0, kByIdPrefix.size()) != kByIdPrefix) return std::string(name);
  const std::size_t suffix = ByIdSuffixLength(name);
  if (suffix == 0) return std::string(name);
  const std::string_view base = name.substr(0, name.size() - suffix);
  const std::size_t underscore = base.rfind('_');
  if (underscore == std::string_view::npos || underscore + 1 == base.size()) {
    return std::string(name);
  }
  return std::string(base.substr(underscore + 1));
}

std::string ReportedSerial(const std::string& serial) {
  // A 20-character serial keeps its first 6 characters, then '~' and 8 hex digits, 15 in all;
  // hashing the whole serial makes two serials with one prefix differ unless their hashes collide.
  if (serial.size() <= kMaxReportedSerial) return serial;
  char hash[9];
  std::snprintf(hash, sizeof hash, "%08x", static_cast<unsigned>(Fnv1a(serial)));
  return serial.substr(0, kMaxReportedSerial - 9) + "~" + hash;
}

SerialPortLister::SerialPortLister(Source source, fs::path a, fs::path b) : source_(source) {
  if (source == Source::kSysfs) {
    sysfs_root_ = std::move(a);
    dev_root_ = std::move(b);
  } else {
    dir_ = std::move(a);
    sysfs_root_ = "/sys";  // where such ports' attributes (latency timer) are found
  }
}

std::unique_ptr<SerialPortLister> SerialPortLister::Sysfs(fs::path sysfs_root, fs::path dev_root) {
  return std::unique_ptr<SerialPortLister>(
      new SerialPortLister(Source::kSysfs, std::move(sysfs_root), std::move(dev_root)));
}

std::unique_ptr<SerialPortLister> SerialPortLister::DeviceDir(fs::path dir) {
  return std::unique_ptr<SerialPortLister>(
      new SerialPortLister(Source::kDeviceDir, std::move(dir), {}));
}

std::vector<SerialPortEntry> SerialPortLister::List() const {
  return Finish(source_ == Source::kSysfs ? ListSysfs() : ListDeviceDir());
}

std::vector<SerialPortEntry> SerialPortLister::ListSysfs() const {
  std::vector<SerialPortEntry> entries;
  std::error_code error;
  const fs::path driver = sysfs_root_ / "bus" / "usb-serial" / "drivers" / "ftdi_sio";
  for (const auto& item : fs::directory_iterator(driver, error)) {
    const std::string name = item.path().filename().string();
    if (name.rfind("tty", 0) != 0) continue;  // bind, unbind, module, uevent, ...
    // canonical resolves the driver's tty link to the port's folder, whose parent is the USB
    // interface folder read below.
    const fs::path port = fs::canonical(item.path(), error);
    if (error) continue;
    bool exists = false;
    SerialPortEntry entry;
    entry.name = name;
    entry.node = dev_root_ / name;
    entry.device = CharDevice(entry.node, &exists);
    if (entry.device == 0) continue;  // the node is not there (yet)
    const fs::path interface = port.parent_path();
    const std::string number = ReadAttribute(interface / "bInterfaceNumber");
    if (!number.empty())
      entry.interface_number = static_cast<int>(std::strtol(number.c_str(), nullptr, 16));
    fs::path up = interface;
    for (int level = 0; level < kSysfsLevelsToDevice && entry.serial.empty(); ++level) {
      if (fs::exists(up / "serial", error)) entry.serial = ReadAttribute(up / "serial");
      up = up.parent_path();
    }
    if (entry.serial.empty()) entry.serial = name;
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::vector<SerialPortEntry> SerialPortLister::ListDeviceDir() const {
  std::vector<SerialPortEntry> entries;
  std::error_code error;
  for (const auto& item : fs::directory_iterator(dir_, error)) {
    const std::string name = item.path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    SerialPortEntry entry;
    entry.name = name;
    entry.node = item.path();
    bool exists = false;
    entry.device = CharDevice(entry.node, &exists);
    if (entry.device == 0) {
      // A dangling link is a converter on its way out: not worth a line.
      if (exists) LogOnce("type:" + name, "Not a serial device: " + name, 2);
      continue;
    }
    entry.serial = SerialFromEntryName(name);
    const std::size_t suffix = ByIdSuffixLength(name);
    if (name.rfind(kByIdPrefix, 0) == 0 && suffix != 0) {
      // name.size() - suffix is where "-if" starts; +3 skips it, and atoi stops at the following
      // '-', so "-if01-port0" gives 1.
      entry.interface_number = std::atoi(name.c_str() + name.size() - suffix + 3);
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::vector<SerialPortEntry> SerialPortLister::Finish(std::vector<SerialPortEntry> entries) const {
  // Sorting first makes the result independent of directory order: of two links to one device, and
  // of two entries left with one serial number, the one with the smaller name is kept.
  std::sort(entries.begin(), entries.end(),
            [](const SerialPortEntry& a, const SerialPortEntry& b) { return a.name < b.name; });

  // One entry per device: two links to one port are one converter.
  std::vector<SerialPortEntry> unique;
  for (auto& entry : entries) {
    const bool seen = std::any_of(unique.begin(), unique.end(), [&](const SerialPortEntry& e) {
      return e.device == entry.device;
    });
    if (!seen) unique.push_back(std::move(entry));
  }

  // Channels of one chip share the USB serial number: tell them apart by interface.
  std::map<std::string, int> uses;
  for (const auto& entry : unique) ++uses[entry.serial];
  for (auto& entry : unique) {
    // Interfaces 0 to 25 become 'A' to 'Z', so channels of "XY12" on interfaces 0 and 1 become
    // "XY12A" and "XY12B"; an entry with unknown interface keeps the shared name, so two such
    // entries collide and the later name is skipped below.
    if (uses[entry.serial] > 1 && entry.interface_number >= 0 && entry.interface_number < 26) {
      entry.serial += static_cast<char>('A' + entry.interface_number);
    }
  }

  std::vector<SerialPortEntry> listed;
  for (auto& entry : unique) {
    // Shortening comes after the letter, so a 15-character serial with a letter added is 16 long
    // and is reported in its hashed form.
    const std::string reported = ReportedSerial(entry.serial);
    if (reported != entry.serial) {
      LogOnce("long:" + entry.name, "Converter " + entry.serial + " is listed as " + reported, 2);
    }
    entry.serial = reported;
    const bool taken = std::any_of(listed.begin(), listed.end(),
                                   [&](const SerialPortEntry& e) { return e.serial == reported; });
    if (taken) {
      LogOnce("dup:" + entry.name,
              "Converter " + entry.name + " skipped: serial number " + reported + " is taken", 2);
      continue;
    }
    listed.push_back(std::move(entry));
  }
  return listed;
}

void SerialPortLister::LogOnce(const std::string& key, const std::string& text, int level) const {
  {
    MutexLock hold(logged_lock_);
    // The key is inserted under the lock, but the line is written after releasing it; the "type:",
    // "long:" and "dup:" prefixes let one entry name be logged once for each kind of notice.
    if (!logged_.insert(key).second) return;
  }
  WriteLog(text, static_cast<std::uint8_t>(level));
}

}  // namespace acqd
