// The StopCommand: the command block the daemon queues whenever it takes a sensor out of
// recording (after every identification, and on a stop request).
//
// Contract (main thread only):
// - MakeStopCommand builds the block in the form the sensor understands: 43 03 01 01 03 when a
//   type table entry matched the sensor (FormatKnown), 43 01 00 otherwise; a 6-byte block whose
//   bytes after the payload are 0 and are not sent.
// - SendStopCommand queues that block through DevSend and then ends the sensor's recording with
//   StopRecording(), which appends the records still buffered.  The recording ends whether or
//   not the queue took the block; a refused block ("WR_BUFFERS is exceeded", logged by DevSend)
//   is released here.  It never holds the Dev's StateLock while it queues.
#pragma once

#include <memory>

#include "device/dev.h"

namespace acqd {

std::unique_ptr<CommandBlock> MakeStopCommand(bool formatKnown);

void SendStopCommand(Dev& dev);

}  // namespace acqd
