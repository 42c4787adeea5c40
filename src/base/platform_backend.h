// The converter backend of the platform the daemon runs on: a platform interface.
//
// MakePlatformBackend(device_dir) gives the FtBackend (base/ftd2xx.h) through which the daemon
// reaches its converters:
// - `device_dir` empty: the platform's own converters (Linux: the serial ports of the kernel's
//   FTDI driver, named by their USB serial numbers).
// - otherwise: the entries of that folder, each a serial device or a link to one (Linux:
//   /dev/serial/by-id and the like).
// Main thread.  Never null.
#pragma once

#include <memory>
#include <string>

#include "base/ftd2xx.h"

namespace acqd {

std::unique_ptr<FtBackend> MakePlatformBackend(const std::string& device_dir);

}  // namespace acqd
