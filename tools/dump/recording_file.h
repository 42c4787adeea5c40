// Decoding of the daemon's recording files, for acqd-dump.
//
// A recording file is sample records back to back, with no header: each record is the time
// (uint32, little-endian, microseconds since its recording started) followed by 1 to 3 values
// (float32, little-endian).  The number of values is not stored; it is given, or inferred:
// a record size (8, 12 or 16 bytes) fits when it divides the file size and the times read with
// it run from 0 in whole multiples of one grid step, the recording's smallest time advance, of
// at most 1 s: gaps (several steps at once) are fine.  Advances are taken in uint32 arithmetic,
// so a time that wraps past 2^32 us is one more step.  A time of 0 after the first record starts
// a new recording appended to the same file (each recording has its own step), and only the last
// recording may consist of a single record.  When 8 fits, 16 fits too (every second time), so 8
// is taken then; when any other two sizes fit, the inference fails and asks for the count.
// A file with irregular times cannot be inferred; with the count given it is decoded, and the
// summary reports its irregular times.
//
// Everything here is pure: no I/O apart from the output stream given to the writers.  Errors
// are reported by DumpError with a message fit for the user.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace acqd::dump {

class DumpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Record {
  std::uint32_t time = 0;
  float values[3] = {0, 0, 0};
};

inline constexpr std::size_t RecordSize(int values_per_sample) {
  return 4 + 4 * static_cast<std::size_t>(values_per_sample);
}

// Decodes `bytes` as records of `values_per_sample` (1 to 3) values.  Throws DumpError when the
// size is not a whole number of records.
std::vector<Record> DecodeRecords(const std::string& bytes, int values_per_sample);

// The values per sample that fit `bytes` (see the contract).  Throws DumpError naming the
// candidates when none or several fit.  An empty file gives 1.
int InferValuesPerSample(const std::string& bytes);

// One recording within a file: the records from one time 0 up to the next.
struct RecordingSummary {
  std::size_t first_record = 0;  // index in the file
  std::size_t records = 0;
  std::uint32_t first_time = 0;
  std::uint32_t last_time = 0;
  std::uint64_t duration = 0;      // the regular advances summed (a wrap of the time included)
  std::uint32_t step = 0;          // the smallest time advance; 0 with one record
  std::size_t gaps = 0;            // places where the time jumps by more than one step
  std::size_t missing = 0;         // records those gaps leave out
  std::size_t irregular = 0;       // times that repeat, go back or are off the step's multiples
  float min[3] = {0, 0, 0};
  float max[3] = {0, 0, 0};
};

struct FileSummary {
  int values_per_sample = 1;
  std::size_t records = 0;
  std::vector<RecordingSummary> recordings;
};

// True when `values_per_sample` fits `bytes` by the rule above (an empty file fits any).
bool TimesFit(const std::string& bytes, int values_per_sample);

FileSummary Summarise(const std::vector<Record>& records, int values_per_sample);

// "time_us,v0[,v1,v2]" and one line per record; values in the shortest text that reads back
// as the same float32.
void WriteCsv(std::ostream& out, const std::vector<Record>& records, int values_per_sample);
void WriteSummary(std::ostream& out, const FileSummary& summary);

// The shortest decimal text of `value` that reads back as the same float.
std::string FloatText(float value);

}  // namespace acqd::dump
