#include "base/stop_requests.h"

#include <signal.h>

#include <initializer_list>

#include "base/process_wide.h"

namespace acqd {
namespace {

extern "C" void OnStopSignal(int) { RequestStop(); }

}  // namespace

void InstallStopRequestHandlers() {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  for (const int stop : {SIGINT, SIGTERM, SIGHUP}) sigaction(stop, &action, nullptr);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  for (const int ignored : {SIGPIPE, SIGXFSZ}) sigaction(ignored, &ignore, nullptr);
}

}  // namespace acqd
