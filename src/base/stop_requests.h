// Stop requests from outside the process: a platform interface.
//
// InstallStopRequestHandlers() makes the platform's ways of asking a program to end call
// RequestStop() (base/process_wide.h), so that the daemon stops in order and buffered records
// reach their files:
// - Linux: SIGINT, SIGTERM and SIGHUP (the terminal or the session went away).  SIGPIPE and
//   SIGXFSZ are ignored: a write to a closed pipe or past the file-size limit then fails with
//   EPIPE or EFBIG and is handled (and logged) like any failed write, instead of killing the
//   daemon and every recording with it.
// Main thread, once at start, before other threads exist.  Returns ok, or kFail with the error
// of the first call that the system refused and its name (the handlers that were installed stay).
#pragma once

#include "base/status.h"

namespace acqd {

Status InstallStopRequestHandlers();

}  // namespace acqd
