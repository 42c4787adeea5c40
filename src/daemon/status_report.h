// Publishing settings/acqdStatus.json (see files/daemon_status.h) from the attached sensors and
// the outcomes of their latest requests.
//
// Contract (main thread only): PublishDaemonStatus() assembles the status from DevTable and
// rewrites the file when its text differs from the one last written (a failed write is tried
// again next time); ClearDaemonStatus() removes it (acqd is stopping) and forgets what was
// written.
#pragma once

#include <ctime>

namespace acqd {

void PublishDaemonStatus(std::time_t started);
void ClearDaemonStatus();

}  // namespace acqd
