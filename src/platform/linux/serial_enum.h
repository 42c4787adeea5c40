// Finding the serial ports that stand for converters, and the serial numbers that name them.
//
// Contract:
// - A SerialPortLister lists the converters present right now, in one of two ways:
//   * Sysfs: the ports bound to the kernel's FTDI driver, read from
//     <sysfs>/bus/usb-serial/drivers/ftdi_sio/ (entries ttyUSBn).  A port's serial number is the
//     `serial` attribute of the USB device it belongs to (the nearest folder above the port that
//     has one); a device without that attribute is named by its tty name.  The device node is
//     <dev>/<ttyname>.  Both roots are given, so a test can lay out a fake tree.
//   * DeviceDir: the entries of one folder, each a serial device or a symlink to one (as in
//     /dev/serial/by-id).  An entry named in udev's by-id form
//     "usb-<vendor>_<model>_<serial>-if<NN>-port<N>" has the serial number <serial> (the text
//     after the last '_' before "-if"); any other entry's serial number is its whole name.
//     Entries starting with '.' are ignored.
// - Only entries whose node exists and is a character device are listed, so a link left behind
//   by an unplugged converter disappears from the list; each device (st_rdev) is listed once.
//   The list is sorted by entry name.
// - Reported serial numbers fit the 16-byte SerialNumber field of the device-info record (at
//   most 15 characters and the terminator), and they are what opening by serial number matches:
//   * Serial numbers shared by several ports (the channels of a multi-port chip) get the letter
//     'A' + USB interface number appended, as the vendor library names such channels.  Ports
//     that still share a name after that are skipped; one log line says so.
//   * A serial number longer than 15 characters is reported as its first 6 characters, '~' and
//     8 hex digits of a hash of the whole serial number (ReportedSerial), so it stays unique and
//     openable; one log line (level 2) shows the mapping.
// - Log lines are written once per entry name for the lifetime of the lister.
// - Thread-safe: List() may be called from several threads.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/thread_safety.h"

namespace acqd {

// Longest serial number that fits the device-info record (16 bytes with the terminator).
inline constexpr std::size_t kMaxReportedSerial = 15;

struct SerialPortEntry {
  std::string serial;          // as reported and as matched by open (<= kMaxReportedSerial)
  std::string name;            // the entry (device-dir) or tty (sysfs) name
  std::filesystem::path node;  // the path to open
  dev_t device = 0;            // st_rdev of the node: the converter's identity
  int interface_number = -1;   // USB interface, -1 when unknown
};

// The serial number that an entry name carries (see the contract).
std::string SerialFromEntryName(std::string_view name);

// `serial` itself when it fits kMaxReportedSerial, otherwise the shortened unique form.
std::string ReportedSerial(const std::string& serial);

class SerialPortLister {
 public:
  static std::unique_ptr<SerialPortLister> Sysfs(std::filesystem::path sysfs_root,
                                                 std::filesystem::path dev_root);
  static std::unique_ptr<SerialPortLister> DeviceDir(std::filesystem::path dir);

  SerialPortLister(const SerialPortLister&) = delete;
  SerialPortLister& operator=(const SerialPortLister&) = delete;

  std::vector<SerialPortEntry> List() const;

  // The sysfs tree that the ports' attributes live in ("/sys" for a device folder).
  const std::filesystem::path& sysfs_root() const { return sysfs_root_; }

 private:
  enum class Source { kSysfs, kDeviceDir };
  SerialPortLister(Source source, std::filesystem::path a, std::filesystem::path b);

  std::vector<SerialPortEntry> ListSysfs() const;
  std::vector<SerialPortEntry> ListDeviceDir() const;
  // Disambiguates shared names, shortens long ones, drops what cannot be named uniquely.
  std::vector<SerialPortEntry> Finish(std::vector<SerialPortEntry> entries) const;
  // Logs `text` at `level` unless `key` was logged before.
  void LogOnce(const std::string& key, const std::string& text, int level) const
      EXCLUDES(logged_lock_);

  Source source_;
  std::filesystem::path sysfs_root_;
  std::filesystem::path dev_root_;
  std::filesystem::path dir_;
  mutable Mutex logged_lock_;
  mutable std::set<std::string> logged_ GUARDED_BY(logged_lock_);
};

}  // namespace acqd
