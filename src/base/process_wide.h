// The daemon's only process-wide state, and why each part cannot live in an object that is handed
// in.  Everything else that the daemon shares belongs to its context (daemon/context.h) and is
// handed to the parts that need it.
//
// - The stop request (below): set from a signal handler or a console control handler, which can
//   reach nothing but process-wide state; read by the main cycle.
// - The log sink (log/log.h: the day's file, the console level, the test clock and tap): every
//   thread of every part logs, down to the platform's calls, and a log line must be possible from
//   places that hold no context (a port noticing its converter is gone).
// - The console (log/console.h, ConsoleOut): one standard output for the whole process, whose
//   lock keeps lines of different threads apart.
// - The converter backend (base/ftd2xx.h, SetFtBackend): the FT_* calls stand in for a vendor
//   library, which is one per process; main() installs it once around the daemon's run.
// - What the platform learns or sets up once for the whole process (src/platform/linux): whether
//   the kernel has openat2 (a fact of the running kernel, the same for every caller, learned at
//   the first open that the kernel refuses with ENOSYS; the opens are free functions called from
//   the log and every file layer, none of which holds a context), and the signal handler that
//   ends a blocking read (a signal's disposition belongs to the process; installed once).
// - The random source of the status files' temporary names (platform status_file.cpp): one per
//   thread (thread_local), so no thread shares it; it holds no state that anything else reads.
#pragma once

namespace acqd {

// Any thread and signal handlers (lock-free).
void RequestStop();
bool StopRequested();
// Forgets a stop request; the main thread, before it starts the cycle.
void ClearStopRequest();

}  // namespace acqd
