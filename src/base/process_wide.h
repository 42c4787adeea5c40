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
// - The platform's own process-wide settings, made once at start: the ignored signals and the
//   handler that ends a blocking read (src/platform/linux).
#pragma once

namespace acqd {

// Any thread and signal handlers (lock-free).
void RequestStop();
bool StopRequested();
// Forgets a stop request; the main thread, before it starts the cycle.
void ClearStopRequest();

}  // namespace acqd
