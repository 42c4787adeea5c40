// Finding the COM ports that stand for converters, on Windows.
//
// Two sources:
// - FtdiBus(): the present ports of FTDI's bus driver, found with SetupAPI among the ports
//   class: each whose device instance ID is an FTDIBUS one with a serial number
//   (platform/ftdi_names.h), named by that serial number (with the channel letter for the
//   ports of a multi-port chip), its COM name from the device's "PortName".  The default of the
//   daemon.
// - Named(names): the COM ports given by name ("COM5,COM7": --com-ports), for other drivers and
//   for tests (wine maps a COM port onto a Linux device by a link, which SetupAPI does not list).
//   Each port's serial number is its name; a port is listed while the system knows the name
//   (QueryDosDeviceW), so a port that goes away and comes back is unplugged and plugged.
// The list is sorted by COM name; names are compared without regard to case.  List() reports kFail
// with the system's error number and text, and no ports, when the system cannot be asked (SetupAPI
// refuses the ports class): the caller keeps what it had instead of taking every converter for
// unplugged.  A port that is not there is no error.
//
// SetLatencyTimer(entry, ms): the FTDI driver's latency timer lives in the device's registry key
// ("Device Parameters\LatencyTimer") and is read when the port is opened: it is set there when
// it differs (which needs the rights to write below HKLM) and takes effect at the next open.
// False when the port has no such value or it cannot be written.
//
// Thread-safe; no state besides what is given at construction.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/status.h"

namespace acqd {

struct ComPortEntry {
  std::string serial;       // as reported and as matched by open
  std::string name;         // "COM5"
  std::string instance_id;  // the device instance ID, empty for a port given by name
};

// What one look for converters found.
struct ComPortList {
  std::vector<ComPortEntry> entries;
  Status status;
};

class ComPortLister {
 public:
  virtual ~ComPortLister() = default;
  virtual ComPortList List() const = 0;
  virtual bool SetLatencyTimer(const ComPortEntry& entry, unsigned ms) const = 0;

  static std::unique_ptr<ComPortLister> FtdiBus();
  static std::unique_ptr<ComPortLister> Named(std::vector<std::string> names);
};

}  // namespace acqd
