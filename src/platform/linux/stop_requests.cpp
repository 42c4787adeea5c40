/*
 * Routes SIGINT, SIGTERM and SIGHUP to RequestStop, and ignores SIGPIPE and SIGXFSZ, so a closed
 * pipe or oversized file makes the write fail instead of ending the process.
 */
#include "base/stop_requests.h"

#include <signal.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <string>

#include "base/process_wide.h"

namespace acqd {
namespace {

extern "C" void OnStopSignal(int) { RequestStop(); }

}  // namespace

Status InstallStopRequestHandlers() {
  Status status;
  const auto install = [&status](int signal, const struct sigaction& action) {
    // Only the first failure is kept in `status`, yet every remaining signal is still installed.
    if (sigaction(signal, &action, nullptr) != 0 && status) {
      const int error = errno;
      status = Status::Error(Status::Code::kFail, error,
                             "sigaction(" + std::to_string(signal) + "): " + std::strerror(error));
    }
  };
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  for (const int stop : {SIGINT, SIGTERM, SIGHUP}) install(stop, action);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  for (const int ignored : {SIGPIPE, SIGXFSZ}) install(ignored, ignore);
  return status;
}

}  // namespace acqd
