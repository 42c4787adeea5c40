// Stop requests on Windows: the console's control events.
//
// Ctrl-C and Ctrl-Break ask for an orderly stop and return at once, as SIGINT does.  Closing the
// console window, logging off and shutting down end the process as soon as the handler returns
// (or after the system's grace time, about 5 s): there the handler asks for the stop and then
// waits, so that the main thread can end its recordings and return from main, which ends the
// process with every buffered record written.
#include "base/stop_requests.h"

#include "base/process_wide.h"
#include "platform/windows/stop_event.h"
#include "platform/windows/win32.h"

namespace acqd {
namespace {

BOOL WINAPI OnConsoleControl(DWORD event) {
  RequestStop();
  ::SetEvent(win::StopRequestEvent());
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      return TRUE;
    default:
      // The process ends when main returns (ExitProcess ends this thread too) or when the
      // system's grace time runs out.
      ::Sleep(INFINITE);
      return TRUE;
  }
}

}  // namespace

HANDLE win::StopRequestEvent() {
  static const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return event;
}

void InstallStopRequestHandlers() {
  win::StopRequestEvent();  // made here, before any handler can run
  ::SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

}  // namespace acqd
