// Stop requests on Windows: the console's control events, and the end of the session.
//
// Ctrl-C and Ctrl-Break ask for an orderly stop and return at once, as SIGINT does.  Closing the
// console window, logging off and shutting down end the process as soon as the handler returns
// (or after the system's grace time, about 5 s): there the handler asks for the stop and then
// waits, so that the main thread can end its recordings and return from main, which ends the
// process with every buffered record written (ExitProcess ends the waiting system thread too).
//
// The system sends the log-off and shut-down events to a console program only while it has not
// loaded user32.dll; acqd has (SetupAPI loads it), and such a program learns of the session's
// end from the messages to its top-level windows instead.  So a hidden window on a thread of our
// own answers WM_QUERYENDSESSION with yes, and on WM_ENDSESSION asks for the stop and waits until
// main has returned.  The thread ends with the process: a static object's destructor, which runs
// once main has returned, releases that wait, closes the window and joins the thread.
#include "base/stop_requests.h"

#include <thread>

#include "base/process_wide.h"
#include "platform/windows/stop_event.h"
#include "platform/windows/win32.h"

namespace acqd {
namespace {

constexpr const wchar_t* kSessionWindowClass = L"acqd-session-end";

// Set when main has returned: ends the wait of WM_ENDSESSION below.
HANDLE Finished() {
  static const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return event;
}

void AskForTheStop() {
  RequestStop();
  ::SetEvent(win::StopRequestEvent());
}

BOOL WINAPI OnConsoleControl(DWORD event) {
  AskForTheStop();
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

LRESULT CALLBACK OnSessionMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      if (wparam) {
        AskForTheStop();
        // The session may end the process once this returns: not before main has returned.
        ::WaitForSingleObject(Finished(), INFINITE);
      }
      return 0;
    case WM_CLOSE:
      ::DestroyWindow(window);
      return 0;
    case WM_DESTROY:
      ::PostQuitMessage(0);
      return 0;
    default:
      return ::DefWindowProcW(window, message, wparam, lparam);
  }
}

// The hidden window and its message loop; lives until the process exits.
class SessionEndWatch {
 public:
  SessionEndWatch() {
    HANDLE ready = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    thread_ = std::thread([this, ready] { Run(ready); });
    ::WaitForSingleObject(ready, INFINITE);  // set as soon as the window is there or failed
    ::CloseHandle(ready);
  }
  ~SessionEndWatch() {
    ::SetEvent(Finished());
    if (window_ != nullptr) ::PostMessageW(window_, WM_CLOSE, 0, 0);
    thread_.join();
  }
  SessionEndWatch(const SessionEndWatch&) = delete;
  SessionEndWatch& operator=(const SessionEndWatch&) = delete;

 private:
  void Run(HANDLE ready) {
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = OnSessionMessage;
    window_class.hInstance = ::GetModuleHandleW(nullptr);
    window_class.lpszClassName = kSessionWindowClass;
    ::RegisterClassW(&window_class);
    // Top-level (never shown): a message-only window would not receive the session's messages.
    window_ = ::CreateWindowExW(0, kSessionWindowClass, L"acqd", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                                nullptr, window_class.hInstance, nullptr);
    ::SetEvent(ready);
    if (window_ == nullptr) return;  // no window station (a service): the console events remain
    MSG message;
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) ::DispatchMessageW(&message);
  }

  std::thread thread_;
  HWND window_ = nullptr;
};

}  // namespace

HANDLE win::StopRequestEvent() {
  static const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return event;
}

void InstallStopRequestHandlers() {
  // Made here, before any handler can run.
  win::StopRequestEvent();
  Finished();
  static SessionEndWatch session_end;
  ::SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

}  // namespace acqd
