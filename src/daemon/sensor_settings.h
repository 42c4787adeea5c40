// The request file "settings//sensorSettings.txt": the controlling program's requests to stop a
// recording, start one, or pass a command through to a sensor.
//
// Contract (main thread only):
// - ApplySensorSettings() is the body of the sensor settings section; MainCycle calls it every
//   cycle inside its catch-all handler.  When the file can be opened it is read whole, deleted
//   (before parsing, whatever it holds) and applied: for each occupied DevTable slot in slot
//   order, the root member named by the sensor's UIN read as a signed 32-bit decimal ("-1" for
//   4294967295) is that sensor's entry.  "start" 0 (or missing) stops the recording, 1 starts
//   one, 2 passes "command" through, any other value stops and recomputes minPeriod.
// - What an entry asks for is read by ReadSensorEntry (files/sensor_request.h, pure); this
//   section finds the entries, checks what needs the disk or the other sensors, and applies them.
// - A recording start goes through Dev::StartRecording with the new minPeriod already computed,
//   and a stop through SendStopCommand (StopCommand, then Dev::StopRecording), so the reader
//   thread never sees a half-applied entry.  Commands are queued with DevSend; a full queue is
//   logged there and the command dropped.  Console lines: for a start the command text, the
//   Format code and "minPeriod=" p; for any other value "minPeriod=" p.
// - Errors: a text that is not JSON (JsonParseError "json parse error") is logged with the file,
//   the byte offset and the parser's reason, and propagates: the whole request fails and the
//   caller logs "Catch comfile".  An entry that fails on its own (a command text of fewer than
//   8 characters, CommandTextError) is logged with its UIN and reason and leaves nothing half
//   applied; the other entries are applied.  Members whose UIN no attached sensor has are named
//   in one line per request.
// - Outside input is checked before it acts: a request over 1 MiB, or one that is not a regular
//   file (a FIFO, a device), is deleted unread; a
//   "fileName" that would lead out of the data folder or through a symbolic link below it, an
//   entry that is not an object, a start without "fileName" or "command", mistyped members and
//   a command block shorter than its own length byte are refused or taken as absent, each
//   logged at level 0.  A start whose grid step is finer than 10 us is logged.  A start into a file
//   that another sensor is recording (two sensors with one UIN, or two entries naming one file) is
//   refused and logged: a file is written by one sensor at a time.  Member names given twice are
//   logged (the first counts), and a "start" that is a number with a fraction (1.0) skips its
//   entry, named in the log, instead of counting as absent (which would stop the recording).  A
//   request file that cannot be deleted is acted on once and then ignored until it changes.
// - The outcome of each sensor's latest entry ("started", "stopped", "sent" or "refused" with
//   the reason, and the entry's "requestId" member if it has one) is kept by UIN for the status
//   file; each start, stop and refusal is told on the people's console.
#pragma once

#include <cstdint>
#include <map>
#include <optional>

#include "base/file_io.h"
#include "files/daemon_status.h"
#include "files/status_schema.h"

namespace acqd {

class DaemonContext;
class Dev;

// What tells one version of the request file from another.
using RequestFileStamp = FileVersion;

// What the section remembers between cycles (main thread only): a request file that could not be
// deleted.  It has been acted on once; acting on it again every cycle would restart its
// recordings four times a second, so it is left alone until it changes.  And for the status file:
// what became of each sensor's latest entry, by UIN, and the request files read so far.
struct RequestMemory {
  std::optional<RequestFileStamp> undeletable_request;
  std::map<std::uint32_t, RequestOutcome> last_outcomes;
  std::uint64_t requests_taken = 0;
};

inline constexpr const char* kSensorSettingsPath = schema::kSensorSettingsPath;
// Requests are a few hundred bytes; anything above this is not read into memory.
inline constexpr unsigned long kMaxRequestBytes = 1024 * 1024;

void ApplySensorSettings(DaemonContext& context);

// Takes a sensor out of recording: queues the StopCommand (files/stop_command.h) through DevSend,
// then ends the recording with StopRecording(), which appends the records still buffered.  The
// recording ends whether or not the queue took the block; a refused block ("WR_BUFFERS is
// exceeded", logged by DevSend) is released here.  Never holds the Dev's StateLock while it
// queues.  Main thread.
void SendStopCommand(Dev& dev);

}  // namespace acqd
