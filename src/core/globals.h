// Process-wide state shared by the daemon's sections and threads.
//
// Thread use: SharedRecordWriter() may be used from any thread.  DevTable and AttachedCount belong to the main thread.  TypePeriods, PacketsTrace and
// BytesTrace are written by Startup before any other thread exists and only read afterwards.  The
// change flags are set by reader threads and tested and cleared by the main thread; minPeriod is
// written by the main thread and read by reader threads; StopRequested is set by the signal
// handler.  Those are atomics.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

namespace acqd {

class Dev;
class RecordWriter;

inline constexpr int MAX_DEV = 10;
inline constexpr int kDataTypes = 20;

// Owning pointers to the attached converters' channels; a null slot is empty.
extern std::array<std::unique_ptr<Dev>, MAX_DEV> DevTable;
extern std::int32_t AttachedCount;
extern std::atomic<bool> CurDataChanged;
extern std::atomic<bool> SensorListChanged;
extern std::atomic<bool> StopRequested;
// Sample period in microseconds of data types 1 to 20 (index 0 is data type 1); 0 = no period.
extern std::array<std::int32_t, kDataTypes> TypePeriods;
// Grid step of the recordings in microseconds; 0 until the first recording start.
extern std::atomic<std::uint32_t> minPeriod;
// Reads traced after each written frame, and bytes listed per traced read.
extern std::int32_t PacketsTrace;
extern std::int32_t BytesTrace;

// The writer of every recording's file (its thread starts with the first recording).
RecordWriter& SharedRecordWriter();

// Start values of the trace switches: the first read after every written command (the reply) is
// traced with up to 64 bytes; a measurement stream, which follows no command, is not.
inline constexpr std::int32_t kDefaultPacketsTrace = 1;
inline constexpr std::int32_t kDefaultBytesTrace = 64;

}  // namespace acqd
