// acqd: the acquisition daemon's process entry.  Options, backend choice, signal handling, exit
// status.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <new>
#include <string>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "daemon/context.h"
#include "daemon/daemon.h"
#include "base/instance_lock.h"
#include "base/ftd2xx.h"
#include "base/platform_backend.h"
#include "base/stop_requests.h"
#include "log/console.h"
#include "log/log.h"
#include "device/ftd2xx_calls.h"

namespace {

#ifdef _WIN32
// Printed whole on --help and after every usage error; the Windows build takes a COM port list
// where other builds take a device folder.
constexpr const char* kUsage =
    "usage: acqd [--help] [--version] [--quiet] [--com-ports COM5,COM7,...]\n"
    "Runs the acquisition daemon in the current directory (settings\\, logs\\, data\\); one\n"
    "acqd per directory (it holds a lock on acqd.lock there).\n"
    "  --version         prints the version number and the build date\n"
    "  --quiet           the console shows only level-0 log entries (problems) and the status\n"
    "                    lines; the log file keeps everything\n"
    "  --com-ports LIST  the converters are these COM ports, each named by its port name (for\n"
    "                    other drivers than FTDI's); without this option the converters are\n"
    "                    the ports of FTDI's driver (FTDIBUS), named by their USB serial numbers.\n"
    "Ctrl-C, Ctrl-Break, closing the console, logging off or shutting down stops it in order.\n";
#else
constexpr const char* kUsage =
    "usage: acqd [--help] [--version] [--quiet] [--device-dir DIR]\n"
    "Runs the acquisition daemon in the current directory (settings/, logs/, data/); one acqd\n"
    "per directory (it holds a lock on acqd.lock there).\n"
    "  --version         prints the version number and the build date\n"
    "  --quiet           the console is for people: problems, and one line per event\n"
    "                    (converter attached or detached, sensor identified, recording\n"
    "                    started, stopped or refused); the log file keeps everything\n"
    "  --device-dir DIR  the converters are the entries of DIR, each a serial device or a link\n"
    "                    to one (as in /dev/serial/by-id); an entry named\n"
    "                    usb-<vendor>_<model>_<serial>-if<NN>-port<N> has the serial number\n"
    "                    <serial>, any other entry its whole name.  Without this option the\n"
    "                    converters are the serial ports of the kernel's FTDI driver (ftdi_sio),\n"
    "                    named by their USB serial numbers.\n"
    "SIGINT, SIGTERM or SIGHUP stops it in order.\n";
#endif

// The build stamp ("Mar  5 2025 14:03:11") as 2025-03-05 14:03:11.
std::string BuildDateTime() {
  // Three letters per month, so a month's offset divided by 3, plus 1, is its number: "Mar" is
  // found at 6, giving 3.
  static constexpr const char* kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  const std::string stamp = acqd::BuildStamp();
  // The first 11 characters hold the date ("Mar  5 2025"); the rest (" 14:03:11") is appended
  // unchanged.
  const std::string date = stamp.substr(0, 11);
  const int month = static_cast<int>(std::string_view(kMonths).find(date.substr(0, 3)) / 3 + 1);
  // The day starts at offset 4 and may be space-padded (" 5"); atoi skips the space and stops at
  // the next one, giving 5.
  const int day = std::atoi(date.c_str() + 4);
  char text[16];
  // The year starts at offset 7, so "Mar  5 2025" becomes "2025-03-05".
  std::snprintf(text, sizeof text, "%s-%02d-%02d", date.c_str() + 7, month, day);
  return text + stamp.substr(11);
}

// The hint is chosen by whether a device folder or port list was given; RunDaemon logs it only
// when no converter turns up.
std::string NoConverterHint(const std::string& device_dir) {
#ifdef _WIN32
  if (device_dir.empty()) {
    return "No converter found among the ports of FTDI's driver (FTDIBUS); for serial ports of "
           "another driver start acqd with --com-ports, for example --com-ports COM5,COM7";
  }
  return "None of the COM ports " + device_dir + " (--com-ports) is there";
#else
  if (device_dir.empty()) {
    return "No converter found among the serial ports of the kernel's FTDI driver (ftdi_sio); "
           "for serial devices of another kind or place start acqd with --device-dir DIR, "
           "for example --device-dir /dev/serial/by-id";
  }
  std::error_code error;
  // The error_code overload does not throw; when it fails the path comes back empty and the folder
  // is named as typed.
  const std::string where = std::filesystem::absolute(device_dir, error).string();
  return "No converter found in " + (where.empty() ? device_dir : where) +
         " (--device-dir); without --device-dir acqd takes the serial ports of the kernel's "
         "FTDI driver (ftdi_sio)";
#endif
}

// Exit status 2 marks a wrong command line, apart from the status 1 of a run that failed.
int UsageError(const std::string& message) {
  std::cerr << "acqd: " << message << "\n" << kUsage;
  return 2;
}

// Declared ahead so that main, with its catch-all handlers, can come first.
int RunMain(int argc, char** argv);

// Whatever escapes the daemon (a failed allocation included) ends it with a line in the log and on
// stderr and a non-zero status.  The converters were let go on the way out (the context's
// destructor joins their threads and writes what their recordings hold).
int EndOnException(const char* what) {
  const std::string text = std::string("acqd stops: ") + what;
  // Logging may itself throw (for example, with no memory left); the handler must return a status,
  // so anything thrown here is swallowed.
  try {
    acqd::WriteLog(text, 0);
  } catch (...) {
  }
  std::fprintf(stderr, "acqd: %s\n", text.c_str());
  // The backend is released here as well, because an exception leaves RunMain before its own
  // reset.
  try {
    acqd::SetFtBackend(nullptr);
  } catch (...) {
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return RunMain(argc, argv);
  } catch (const std::bad_alloc&) {
    return EndOnException("out of memory");
  } catch (const std::exception& error) {
    return EndOnException(error.what());
  } catch (...) {
    return EndOnException("unknown exception");
  }
}

namespace {

// Options are read left to right: --help or --version ends the run at once, even after other
// options, and a folder or port list given twice keeps the last.
int RunMain(int argc, char** argv) {
  std::string device_dir;
  bool quiet = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help") {
      std::cout << kUsage;
      return 0;
    }
    if (arg == "--version") {
      std::cout << "acqd " ACQD_VERSION " (built " << BuildDateTime() << ")" << std::endl;
      return 0;
    }
    if (arg == "--quiet") {
      quiet = true;
      continue;
    }
#ifdef _WIN32
    // The COM ports, handed to the platform's backend in place of a device folder.
    if (arg == "--com-ports") {
      // A missing or empty argument, as in a trailing "--com-ports" or "--com-ports ''", is a
      // usage error.
      if (i + 1 >= argc || argv[i + 1][0] == '\0') {
        return UsageError("option '--com-ports' needs a list of ports, e.g. COM5,COM7");
      }
      device_dir = argv[++i];
      continue;
    }
#else
    if (arg == "--device-dir") {
      if (i + 1 >= argc || argv[i + 1][0] == '\0') {
        return UsageError("option '--device-dir' needs a folder");
      }
      device_dir = argv[++i];
      continue;
    }
#endif
    // Any other argument, positional ones included, is a usage error.
    return UsageError("unknown option '" + std::string(arg) + "'");
  }

  // Before anything in the working folder is touched: a second acqd here would delete the first
  // one's sensor list and take its requests.
  const acqd::InstanceLockResult instance = acqd::AcquireInstanceLock(".");
  if (!instance.lock) {
    std::cerr << "acqd: " << instance.error << std::endl;
    return 1;
  }
  // Missing folders are only reported; startup goes on.
  acqd::ReportMissingFolders(std::cerr);
  // Set before the daemon writes anything, so that every console line follows the chosen style.
  if (quiet) acqd::ConsoleOut.SetStyle(acqd::ConsoleStyle::kPeople);

  acqd::InstallStopRequestHandlers();
  try {
    // An empty device_dir selects the platform's default driver lookup; a bad port list surfaces
    // as invalid_argument and ends with status 2.
    acqd::SetFtBackend(acqd::MakePlatformBackend(device_dir));
    {
      acqd::DaemonContext context;
      // An empty record_files opener means the recordings are written to the files themselves.
      acqd::RunDaemon(context, {.no_converter_hint = NoConverterHint(device_dir),
                                .record_files = acqd::RecordFilesOfThisProgram()});
    }  // every converter is closed before the backend goes
    acqd::SetFtBackend(nullptr);
    return 0;
  } catch (const acqd::StartupError& error) {
    std::cerr << "acqd: " << error.what() << std::endl;
    return 1;
  } catch (const std::system_error& error) {
    std::cerr << "acqd: " << error.what() << std::endl;
    return 1;
  } catch (const std::invalid_argument& error) {  // a bad --com-ports list
    std::cerr << "acqd: " << error.what() << std::endl;
    return 2;
  }
}

}  // namespace
