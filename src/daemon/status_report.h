// Publishing settings/acqdStatus.json (see files/daemon_status.h) from the attached sensors and
// the outcomes of their latest requests.
//
// Contract (main thread only): PublishDaemonStatus() assembles the status from the context's
// DevTable (the identified sensors, in slot order) and the request section's memory, and rewrites
// the file when its text differs from the one last written (a failed write is tried again next
// time); ClearDaemonStatus() removes it (acqd starts or stops) and forgets what was written.
#pragma once

#include <ctime>
#include <string>

namespace acqd {

class DaemonContext;

// What the publisher remembers between cycles.
struct StatusReportMemory {
  std::time_t started = 0;   // when the daemon started
  std::string last_written;  // the text the file holds
};

void PublishDaemonStatus(DaemonContext& context);
void ClearDaemonStatus(DaemonContext& context);

}  // namespace acqd
