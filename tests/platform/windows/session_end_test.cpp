// The end of the session on Windows, under wine: a program that has loaded user32.dll gets
// log-off and shut-down as messages to its top-level windows, not as console events, so the stop
// request handlers keep a hidden window that turns WM_ENDSESSION into an orderly stop.  The
// messages are sent here as the system sends them; the handler then waits until the process ends.
// Headless wine (as in scripts/test-windows.sh) cannot make the window: there it is skipped, and
// only real Windows runs it.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>

#include "base/process_wide.h"
#include "base/stop_requests.h"
#include "test_support.h"

namespace acqd {
namespace {

using namespace std::chrono_literals;

TEST(WindowsSessionEnd, LogOffAndShutDownAskForAnOrderlyStop) {
  ClearStopRequest();
  ASSERT_TRUE(InstallStopRequestHandlers());
  DWORD own_process = ::GetCurrentProcessId();
  HWND window = nullptr;
  // The window of this process (another test program may have one too).
  while ((window = ::FindWindowExW(nullptr, window, L"acqd-session-end", nullptr)) != nullptr) {
    DWORD process = 0;
    ::GetWindowThreadProcessId(window, &process);
    if (process == own_process) break;
  }
  if (window == nullptr) {
    // Wine without a display driver makes no window (real Windows always does, a service's
    // session included): this test then shows nothing.
    GTEST_SKIP() << "no window could be made here";
  }

  // Asked whether the session may end: yes, and nothing stops yet (another program may still
  // refuse, and then the session goes on).
  DWORD_PTR answer = 0;
  ASSERT_NE(::SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_BLOCK,
                                  10000, &answer),
            0);
  EXPECT_EQ(answer, static_cast<DWORD_PTR>(TRUE));
  ASSERT_NE(::SendMessageTimeoutW(window, WM_ENDSESSION, FALSE, ENDSESSION_LOGOFF, SMTO_BLOCK,
                                  10000, &answer),
            0);
  EXPECT_FALSE(StopRequested());

  // The session ends: the stop is asked for (and the handler waits for the process's end).
  ASSERT_TRUE(::PostMessageW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF));
  EXPECT_TRUE(test::WaitUntil([] { return StopRequested(); }, 10s));
}

}  // namespace
}  // namespace acqd
