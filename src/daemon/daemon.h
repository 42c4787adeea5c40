// The daemon's spine: Startup, MainCycle and the loop that runs them.
//
// Contract (main thread only; each call works on the DaemonContext handed in):
// - Startup() fills TypePeriods from "settings//measuringFrequency.txt" and the trace switches from
//   "settings//serversettings.txt" (both optional), then writes "settings//Version.txt" and echoes
//   it.  A settings file that exists but is not JSON throws StartupError naming the file; nothing
//   has been written then.  One that is not a regular file (a FIFO, a device) or is larger than
//   16 MiB is not read: it is logged and the defaults apply.  Member names given twice (the first
//   counts) and numbers with a fraction where a whole number is meant are logged.
// - MainCycle() runs the device, sensor list, current data and sensor settings sections in that
//   order; only the last runs under a catch-all handler ("Catch comfile").  A status file whose
//   last write failed is written again in every cycle without a change (StatusFile::Retry).
// - SensorListSection() is the sensor list section: it rewrites the list (WriteSensorList,
//   daemon/status_files.h) and then sends every sensor that identified itself since the
//   StopCommand (SendStopCommand), so every sensor starts out not recording.
// - RunDaemon() clears the stop request, runs Startup and then MainCycle with a 250 ms pause
//   until a stop is requested (base/process_wide.h), and finally detaches every converter, stops
//   the recording writer (every record handed over written and synced) and removes the sensor
//   list (its sensors are no longer served).  When no converter has been
//   attached by the fourth cycle it logs the options' hint once at level 0.
// - Startup logs at level 0 every data type whose frequency is given but unusable (not a whole
//   number, below 1, or above 1000000 so that the period is 0).
// - ReportMissingFolders() names on `out` each of settings/, logs/, data/ that the working folder
//   lacks, with the folder's full path.
#pragma once

#include <iosfwd>
#include <stdexcept>
#include <string>

#include "files/status_schema.h"
#include "protocol/record_writer.h"

namespace acqd {

class DaemonContext;

inline constexpr const char* kFrequencyPath = "settings//measuringFrequency.txt";
inline constexpr const char* kServerSettingsPath = "settings//serversettings.txt";
inline constexpr const char* kVersionPath = schema::kVersionPath;

class StartupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The version text: {"version": "<build date> <build time>"} in the indenting writer's layout.
std::string VersionText();

struct RunOptions {
  // Where the daemon looks for converters and how to look elsewhere; logged when none is found.
  std::string no_converter_hint;
  // The recording writer's file layer; empty: the files themselves (RecordFile).
  RecordWriter::FileOpener record_files;
};

// The build's date and time ("Mar  5 2025 14:03:11", as __DATE__ " " __TIME__), from one place
// so that Version.txt and acqd --version always agree.
const char* BuildStamp();

// The file layer this program's recordings use (main_record_files.cpp; a test build of the daemon
// links its own, which can hold the data folder's writes).
RecordWriter::FileOpener RecordFilesOfThisProgram();

void Startup(DaemonContext& context);
void SensorListSection(DaemonContext& context);
void MainCycle(DaemonContext& context);
void RunDaemon(DaemonContext& context, const RunOptions& options = {});

void ReportMissingFolders(std::ostream& out);

}  // namespace acqd
