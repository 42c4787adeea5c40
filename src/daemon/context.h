// DaemonContext: everything the daemon's parts share, in one object that main() makes and hands
// to the cycle.  Nothing of it is process-wide (what is, and why, is in base/process_wide.h).
//
// It owns:
// - DevTable: the attached converters' channels, owning pointers (a null slot is empty), and
//   AttachedCount, the number of Devs whose converters were present at the last enumeration.
//   Main thread only.
// - timing: the type periods and the grid step (protocol/timing_policy.h); changes: the status
//   files' change flags (protocol/change_flags.h); trace: the trace switches (device/dev.h).
//   Each Dev gets them through Link() and never outlives them: DevTable is declared after them,
//   so it is destroyed, and every Dev's threads joined, first.
// - writer: the recording writer, whose thread alone writes the recording files (any thread hands
//   records to it, protocol/record_writer.h).  Declared before DevTable: the Devs end their
//   recordings on it as they go.
// - registry: what the device registry remembers from one cycle to the next; requests: what the
//   sensor settings section remembers; status: what the publisher of acqdStatus.json remembers;
//   status_files: what the status file sections remember.
//   Main thread only.
//
// Threads: see each member.  Not copyable.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "daemon/registry.h"
#include "daemon/sensor_settings.h"
#include "daemon/status_report.h"
#include "daemon/status_files.h"
#include "device/dev.h"
#include "protocol/change_flags.h"
#include "protocol/record_writer.h"
#include "protocol/timing_policy.h"

namespace acqd {

inline constexpr int MAX_DEV = 10;

class DaemonContext {
 public:
  DaemonContext() = default;
  DaemonContext(const DaemonContext&) = delete;
  DaemonContext& operator=(const DaemonContext&) = delete;

  DevLink Link() { return {timing, changes, trace, writer, nullptr}; }  // no frame tap

  TimingPolicy timing;
  ChangeFlags changes;
  TraceSwitches trace;
  RecordWriter writer;
  RegistryMemory registry;
  RequestMemory requests;
  StatusReportMemory status;
  StatusFileMemory status_files;
  std::array<std::unique_ptr<Dev>, MAX_DEV> DevTable{};
  std::int32_t AttachedCount = 0;
};

}  // namespace acqd
