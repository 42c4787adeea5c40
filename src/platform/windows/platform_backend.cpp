#include "base/platform_backend.h"

#include <stdexcept>

#include "platform/ftdi_names.h"
#include "platform/windows/windows_backend.h"

namespace acqd {

// On Windows `device_dir` holds the COM ports of --com-ports ("COM5,COM7"); empty: the ports of
// FTDI's bus driver.
std::unique_ptr<FtBackend> MakePlatformBackend(const std::string& device_dir) {
  if (device_dir.empty()) return std::make_unique<WindowsBackend>(ComPortLister::FtdiBus());
  std::string bad;
  auto names = ParseComPortList(device_dir, &bad);
  if (!names) throw std::invalid_argument("'" + bad + "' is not a COM port name");
  return std::make_unique<WindowsBackend>(ComPortLister::Named(std::move(*names)));
}

}  // namespace acqd
