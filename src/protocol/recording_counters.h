// RecordingCounters: what one recording's writing has come to, as the status file reports it.
//
// A plain value copied out under the recording's lock; whoever writes the records fills it.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace acqd {

struct RecordingCounters {
  std::uint64_t records_written = 0;
  std::uint64_t records_dropped = 0;
  bool write_failing = false;    // the latest write failed (the records wait for the next try)
  std::string last_write_error;  // empty: none since the recording started
  std::time_t last_write_error_since = 0;
};

}  // namespace acqd
