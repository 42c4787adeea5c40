// acqd: the acquisition daemon's process entry.  Options, backend choice, signal handling, exit
// status.
#include <csignal>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "core/daemon.h"
#include "core/globals.h"
#include "device/ftd2xx.h"
#include "device/linux_backend.h"

namespace {

constexpr const char* kUsage =
    "usage: acqd [--help] [--version] [--device-dir DIR]\n"
    "Runs the acquisition daemon in the current directory (settings/, logs/, data/).\n"
    "  --device-dir DIR  the converters are the entries of DIR, each a serial device or a link\n"
    "                    to one (as in /dev/serial/by-id); an entry named\n"
    "                    usb-<vendor>_<model>_<serial>-if<NN>-port<N> has the serial number\n"
    "                    <serial>, any other entry its whole name.  Without this option the\n"
    "                    converters are the serial ports of the kernel's FTDI driver (ftdi_sio),\n"
    "                    named by their USB serial numbers.\n"
    "SIGINT, SIGTERM or SIGHUP stops it in order.\n";

extern "C" void RequestStop(int) { acqd::StopRequested.store(true); }

// SIGHUP (the terminal or the session went away) stops in order like SIGTERM, so buffered records
// reach their files.  SIGPIPE and SIGXFSZ are ignored: a write to a closed pipe or past the
// file-size limit then fails with EPIPE or EFBIG and is handled (and logged) like any failed
// write, instead of killing the daemon and every recording with it.
void InstallSignalHandlers() {
  struct sigaction action {};
  action.sa_handler = RequestStop;
  sigemptyset(&action.sa_mask);
  for (const int stop : {SIGINT, SIGTERM, SIGHUP}) sigaction(stop, &action, nullptr);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  for (const int ignored : {SIGPIPE, SIGXFSZ}) sigaction(ignored, &ignore, nullptr);
}

int UsageError(const std::string& message) {
  std::cerr << "acqd: " << message << "\n" << kUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string device_dir;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help") {
      std::cout << kUsage;
      return 0;
    }
    if (arg == "--version") {
      std::cout << acqd::VersionText() << std::endl;
      return 0;
    }
    if (arg == "--device-dir") {
      if (i + 1 >= argc || argv[i + 1][0] == '\0') {
        return UsageError("option '--device-dir' needs a folder");
      }
      device_dir = argv[++i];
      continue;
    }
    return UsageError("unknown option '" + std::string(arg) + "'");
  }

  InstallSignalHandlers();
  try {
    if (device_dir.empty()) {
      acqd::SetFtBackend(acqd::LinuxBackend::ForSysfs());
    } else {
      acqd::SetFtBackend(acqd::LinuxBackend::ForDeviceDir(device_dir));
    }
    const int status = acqd::RunDaemon();
    acqd::SetFtBackend(nullptr);
    return status;
  } catch (const acqd::StartupError& error) {
    std::cerr << "acqd: " << error.what() << std::endl;
    return 1;
  } catch (const std::system_error& error) {
    std::cerr << "acqd: " << error.what() << std::endl;
    return 1;
  }
}
