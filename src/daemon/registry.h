// The device registry: keeps the context's DevTable in step with the converters that the D2XX
// layer reports.
//
// Contract: main thread only.  ScanDevices attaches a Dev for every converter not yet open in this
// process, destroys those whose converters have gone (also when the number of converters stayed
// the same: a converter reset or swapped within one cycle), and recounts AttachedCount (setting
// SensorListChanged when it changes).  A converter that cannot be opened is logged with its serial
// number and the reason, and tried again after growing pauses (1 s doubling to 30 s), at once when
// it was unplugged meanwhile; it makes no Dev while it waits.  RequestIdentification sets 3,000,000
// baud and queues the identification request for every Dev whose sensor has not answered yet.
// DetachAllDevices destroys every attached Dev (the daemon's orderly stop).  A converter that
// cannot be opened is logged with its serial number and the reason, and tried again after growing
// pauses (1 s doubling to 30 s), at once when it was unplugged meanwhile; it makes no Dev while it
// waits.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

namespace acqd {

class DaemonContext;

// What the registry remembers between cycles (main thread only): the serial numbers of the
// converters left out for want of a slot, as of the last enumeration.  Each is logged once when it
// is first left out, and is not opened while the table stays full.
// It also remembers the converters whose open failed, until they open or leave the list.
struct RegistryMemory {
  std::set<std::string> left_out;
  std::set<std::string> left_out_now;  // filled during one enumeration
  struct OpenFailures {
    int tries = 0;
    std::uint64_t pause = 0;     // scans
    std::uint64_t next_try = 0;  // the scan number of the next try
    std::string reason;
  };
  std::map<std::string, OpenFailures> failing_opens;  // by serial number
  std::uint64_t scan_number = 0;                      // counts ScanDevices calls
};

void ScanDevices(DaemonContext& context);
void RequestIdentification(DaemonContext& context);
void DetachAllDevices(DaemonContext& context);

}  // namespace acqd
