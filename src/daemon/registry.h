// The device registry: keeps the context's DevTable in step with the converters that the D2XX
// layer reports.
//
// Contract: main thread only.  ScanDevices attaches a Dev for every converter not yet open in this
// process, destroys those whose converters have gone (also when the number of converters stayed
// the same: a converter reset or swapped within one cycle), and recounts AttachedCount (setting
// SensorListChanged when it changes).  RequestIdentification sets 3,000,000 baud and queues the
// identification request for every Dev whose sensor has not answered yet.  DetachAllDevices
// destroys every attached Dev (the daemon's orderly stop).
#pragma once

#include <set>
#include <string>

namespace acqd {

class DaemonContext;

// What the registry remembers between cycles (main thread only): the serial numbers of the
// converters left out for want of a slot, as of the last enumeration.  Each is logged once when it
// is first left out, and is not opened while the table stays full.
struct RegistryMemory {
  std::set<std::string> left_out;
  std::set<std::string> left_out_now;  // filled during one enumeration
};

void ScanDevices(DaemonContext& context);
void RequestIdentification(DaemonContext& context);
void DetachAllDevices(DaemonContext& context);

}  // namespace acqd
