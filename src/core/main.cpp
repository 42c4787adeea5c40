// acqd: the acquisition daemon's process entry.  Options, signal handling, exit status.
#include <csignal>
#include <cstring>
#include <iostream>
#include <string_view>

#include "core/daemon.h"
#include "core/globals.h"

namespace {

constexpr const char* kUsage =
    "usage: acqd [--help] [--version]\n"
    "Runs the acquisition daemon in the current directory (settings/, logs/, data/).\n"
    "SIGINT or SIGTERM stops it in order.\n";

extern "C" void RequestStop(int) { acqd::StopRequested.store(true); }

void InstallStopHandlers() {
  struct sigaction action {};
  action.sa_handler = RequestStop;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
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
    std::cerr << "acqd: unknown option '" << arg << "'\n" << kUsage;
    return 2;
  }

  InstallStopHandlers();
  try {
    return acqd::RunDaemon();
  } catch (const acqd::StartupError& error) {
    std::cerr << "acqd: " << error.what() << std::endl;
    return 1;
  }
}
