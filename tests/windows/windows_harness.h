// The Windows build's programs under wine beside the Linux build's acqd-sim (tests/windows):
// COM ports mapped onto the simulator's pseudo-terminals, and acqd.exe started on them.
//
// Needs WINEPREFIX (a prefix made with wineboot; scripts/test-windows.sh makes a fresh one).  One
// test at a time (the prefix's COM port names are shared); the test's thread only.
#pragma once

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "../e2e/daemon_harness.h"

namespace acqd::e2e {

// COM ports from here up are the tests' own (the prefix maps COM1 to a serial port of its own).
inline constexpr int kFirstPort = 20;

// acqd.exe on the sensors of `serials`, whose links the simulator makes in the run's devices/
// folder: COM<kFirstPort + i> is mapped onto the link of serials[i] (a link to a link that is not
// there yet is a converter not plugged in).  The mappings go when the object does.
class WindowsDaemon {
 public:
  WindowsDaemon(DaemonRun& run, const std::vector<std::string>& serials) {
    const char* prefix = std::getenv("WINEPREFIX");
    if (prefix == nullptr || *prefix == '\0') throw std::runtime_error("WINEPREFIX is not set");
    std::string ports;
    for (std::size_t i = 0; i < serials.size(); ++i) {
      const std::string port = "COM" + std::to_string(kFirstPort + i);
      const fs::path link =
          fs::path(prefix) / "dosdevices" / ("com" + std::to_string(kFirstPort + i));
      fs::remove(link);
      fs::create_symlink(run.devices() / ("usb-acqd_sim_" + serials[i] + "-if00-port0"), link);
      links_.push_back(link);
      ports += (i ? "," : "") + port;
    }
    run.StartDaemonAs(ACQD_WINE_PATH, {ACQD_WINDOWS_ACQD, "--com-ports", ports}, SIGINT);
  }
  ~WindowsDaemon() {
    for (const fs::path& link : links_) fs::remove(link);
  }
  WindowsDaemon(const WindowsDaemon&) = delete;
  WindowsDaemon& operator=(const WindowsDaemon&) = delete;

  static std::string Port(int index) { return "COM" + std::to_string(kFirstPort + index); }

 private:
  std::vector<fs::path> links_;
};

inline bool HasCarriageReturn(const std::string& text) {
  return text.find('\r') != std::string::npos;
}

}  // namespace acqd::e2e
