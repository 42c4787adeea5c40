// The event set together with the stop request (base/process_wide.h) by the console control
// handler, for waits that a stop must end (the change watch of acqd-ctl).  Manual reset: once set
// it stays set.  Made on first use; any thread; never closed (it lives as long as the process).
#pragma once

#include "platform/windows/win32.h"

namespace acqd::win {

HANDLE StopRequestEvent();

}  // namespace acqd::win
