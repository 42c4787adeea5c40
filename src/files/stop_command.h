// The StopCommand: the command block the daemon queues whenever it takes a sensor out of
// recording (after every identification, and on a stop request).
//
// Contract: a pure function, any thread.  MakeStopCommand builds the block in the form the sensor
// understands: 43 03 01 01 03 when a type table entry matched the sensor (FormatKnown), 43 01 00
// otherwise; a 6-byte block whose bytes after the payload are 0 and are not sent.  The daemon
// queues it (SendStopCommand, daemon/sensor_settings.h).
#pragma once

#include <memory>

#include "protocol/wire_format.h"

namespace acqd {

std::unique_ptr<CommandBlock> MakeStopCommand(bool formatKnown);

}  // namespace acqd
