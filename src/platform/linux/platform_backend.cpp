/*
 * Chooses the backend: sysfs FTDI ports for an empty device folder, else that folder's entries.
 */
#include "base/platform_backend.h"

#include "platform/linux/linux_backend.h"

namespace acqd {

std::unique_ptr<FtBackend> MakePlatformBackend(const std::string& device_dir) {
  if (device_dir.empty()) return LinuxBackend::ForSysfs();
  return LinuxBackend::ForDeviceDir(device_dir);
}

}  // namespace acqd
