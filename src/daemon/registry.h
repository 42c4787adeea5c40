// The device registry: keeps DevTable in step with the converters that the D2XX layer reports.
//
// Contract: main thread only.  ScanDevices attaches a Dev for every converter not yet open in this
// process, destroys those whose converters have gone (also when the number of converters stayed
// the same: a converter reset or swapped within one cycle), and recounts AttachedCount (setting
// SensorListChanged when it changes).  RequestIdentification sets 3,000,000 baud and queues the
// identification request for every Dev whose sensor has not answered yet.  DetachAllDevices
// destroys every attached Dev (the daemon's orderly stop).
#pragma once

namespace acqd {

void ScanDevices();
void RequestIdentification();
void DetachAllDevices();

}  // namespace acqd
