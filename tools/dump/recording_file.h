// Decoding of the daemon's recording files, for acqd-dump.
//
// A recording file is sample records back to back, with no header: each record is the time
// (uint32, little-endian, microseconds since its recording started) followed by 1 to 3 values
// (float32, little-endian).  The number of values is not stored; it is given, or inferred.
//
// Recordings.  A time of 0 after the first record starts a new recording appended to the same
// file, except at a wrap: a 0 whose previous time t came by an advance s with t + s = 2^32 (the
// grid runs on across 2^32 us with its step unchanged) continues the recording.  Advances are
// taken in uint32 arithmetic, so a wrap is one more step.
//
// Fit.  A record size fits when every recording (only the last may be a single record) has times
// that increase, each advance forward by less than 2^31 us, with a smallest advance of at most
// 1 s, on grids that may change: walking the advances, each is a whole multiple of the step so
// far (a gap), or starts a new grid (the daemon's shared grid changes when another sensor starts
// on another data type) once the old one has advanced at least twice.  It fits strictly when
// every advance is a whole multiple of the smallest one, the recording's one grid step.
//
// The tail a crash leaves.  Past the last whole record, torn bytes; before them, a run of two or
// more all-zero records that runs with the torn bytes to the end of the file (the size reached
// the disk before the data).  Both are skipped and reported; the records before them are read.
//
// Inference.  For each size the records before the tail are read up to kInferencePrefix bytes.
// Among the sizes whose records fit, the best kind wins: dividing the file and fitting strictly,
// dividing and fitting, torn and fitting strictly, torn and fitting.  Torn 16-byte records are
// not considered for a file that divides into 8-byte records (they would read every second
// time of those).  When 8 and 16 are left, 8
// is taken (every second time of 8-byte records fits as well); any other two sizes are an error.
// A size that leaves no record (a file of zeros) is taken only when nothing else fits, 8 first.
//
// Streaming.  The file is read in chunks through a seekable std::istream, so memory stays
// constant whatever its size: one chunk is held at a time, and a summary keeps one recording's
// figures.
//
// Everything here is pure apart from reading the given stream and writing the given output
// stream.  Errors are reported by DumpError with a message fit for the user.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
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

// The bytes at the start of a file that the inference reads.
inline constexpr std::uint64_t kInferencePrefix = std::uint64_t{1} << 20;

// The longest grid step a recording can have: the daemon's longest sample period (1 sample/s).
inline constexpr std::uint32_t kMaxGridStep = 1000000;

// Where a file's records end when read with `values_per_sample` values.
struct Layout {
  int values_per_sample = 1;
  std::uint64_t records = 0;       // whole records before the tail
  std::uint64_t zero_records = 0;  // the zero run of the tail (0, or 2 and more)
  std::uint64_t torn_bytes = 0;    // bytes past the last whole record
  std::uint64_t ValidBytes() const { return records * RecordSize(values_per_sample); }
  std::uint64_t SkippedBytes() const {
    return zero_records * RecordSize(values_per_sample) + torn_bytes;
  }
};

// `size`: the file's size; `trailing_zeros`: how many of its last bytes are 0.
Layout LayoutFor(std::uint64_t size, std::uint64_t trailing_zeros, int values_per_sample);

// "N bytes from offset O are not records (K all-zero records and a torn record of T bytes)".
std::string TailText(const Layout& layout);

// The number of zero bytes at the end of the first `size` bytes of `in`.  Throws on a read error.
std::uint64_t TrailingZeroBytes(std::istream& in, std::uint64_t size);

// The values per sample that fit the file in `in` of `size` bytes (see Inference).  Throws
// DumpError naming the candidates when none or several fit.  An empty file gives 1.
int InferValuesPerSample(std::istream& in, std::uint64_t size, std::uint64_t trailing_zeros);
int InferValuesPerSample(const std::string& bytes);

// Tells where recordings start, time by time (see Recordings).
class RecordingSplitter {
 public:
  // True when `time`, the next record's, starts a recording.
  bool Starts(std::uint32_t time);

 private:
  std::uint64_t seen_ = 0;
  std::uint32_t before_last_ = 0;
  std::uint32_t last_ = 0;
};

// How well a sequence of times fits (see Fit), fed time by time.
class TimesCheck {
 public:
  enum Level { kNoFit = 0, kFits = 1, kStrict = 2 };
  void Feed(std::uint32_t time);
  Level Result();  // after the last time

 private:
  void CloseRecording();
  RecordingSplitter splitter_;
  Level level_ = kStrict;
  std::uint64_t records_ = 0;  // of the current recording
  std::uint32_t last_ = 0;
  std::uint32_t step_ = 0;           // smallest advance
  std::uint32_t divisor_ = 0;        // greatest common divisor of the advances
  std::uint32_t grid_ = 0;           // the step so far, walking the advances
  std::uint64_t grid_advances_ = 0;  // advances on it
  bool grids_fail_ = false;          // a grid changed before it advanced twice
};

// Reads whole records [first, first + count) from `in`, a chunk at a time.
class RecordReader {
 public:
  RecordReader(std::istream& in, int values_per_sample, std::uint64_t first, std::uint64_t count);
  bool Next(Record& record);  // false after the last; throws DumpError on a read error

 private:
  std::istream& in_;
  int values_;
  std::size_t size_;
  std::uint64_t left_;  // records not yet read from the stream
  std::vector<char> chunk_;
  std::size_t at_ = 0;
  std::size_t end_ = 0;
};

// Decodes `bytes` as records of `values_per_sample` (1 to 3) values.  Throws DumpError when the
// size is not a whole number of records.
std::vector<Record> DecodeRecords(const std::string& bytes, int values_per_sample);

// True when `values_per_sample` divides `bytes` and its times fit (an empty file fits any).
bool TimesFit(const std::string& bytes, int values_per_sample);

// One recording within a file: the records from one time 0 up to the next.
struct RecordingSummary {
  std::uint64_t first_record = 0;  // index in the file
  std::uint64_t records = 0;
  std::uint32_t first_time = 0;
  std::uint32_t last_time = 0;
  std::uint64_t duration = 0;      // the forward advances summed (a wrap of the time included)
  std::uint32_t step = 0;          // the grid step (the first one where it changes); 0: one record
  std::uint64_t gaps = 0;          // places where the time jumps by more than one step
  std::uint64_t missing = 0;       // records those gaps leave out
  std::uint64_t irregular = 0;     // times that repeat or go back (or, on an unchanged grid,
                                   // advance off the step's multiples)
  std::uint64_t grid_changes = 0;  // places where the grid step changes
  std::uint32_t last_step = 0;     // the step after the last change
  std::uint32_t last_change_time = 0;  // the time the last change starts from
  float min[3] = {0, 0, 0};
  float max[3] = {0, 0, 0};
};

// Builds the summaries of a file's recordings, record by record, in constant memory.
class SummaryBuilder {
 public:
  explicit SummaryBuilder(int values_per_sample) : values_(values_per_sample) {}
  // True when `record` closed the previous recording, which is then in `closed`.
  bool Feed(const Record& record, RecordingSummary& closed);
  // True when a recording was open; it is then in `closed`.
  bool Finish(RecordingSummary& closed);

 private:
  struct Segment {  // advances on one grid step
    std::uint32_t step = 0;
    std::uint64_t advances = 0;
    std::uint64_t sum = 0;
    std::uint64_t at_step = 0;  // advances of exactly one step
    void Take(std::uint32_t advance);
  };
  void Open(const Record& record);
  RecordingSummary Close();
  int values_;
  RecordingSplitter splitter_;
  bool open_ = false;
  std::uint64_t index_ = 0;
  RecordingSummary current_;
  // Both readings of the advances, one of which Close() takes: one grid step for the whole
  // recording (all forward advances multiples of the smallest), or segments that change step.
  Segment whole_;
  std::uint32_t divisor_ = 0;
  std::uint64_t backwards_ = 0;
  Segment segment_;
  Segment first_segment_;
  bool first_closed_ = false;
  std::uint64_t segment_gaps_ = 0, segment_missing_ = 0, changes_ = 0;
  std::uint32_t change_time_ = 0;
};

struct FileSummary {
  int values_per_sample = 1;
  std::size_t records = 0;
  std::vector<RecordingSummary> recordings;
};

FileSummary Summarise(const std::vector<Record>& records, int values_per_sample);

// "time_us,v0[,v1,v2]" and one line per record; values in the shortest text that reads back
// as the same float32.
void WriteCsvHeader(std::ostream& out, int values_per_sample);
void WriteCsvRecord(std::ostream& out, const Record& record, int values_per_sample);
void WriteCsv(std::ostream& out, const std::vector<Record>& records, int values_per_sample);

void WriteSummaryHeader(std::ostream& out, int values_per_sample, std::uint64_t records,
                        std::uint64_t recordings);
void WriteRecordingSummary(std::ostream& out, std::uint64_t number, const RecordingSummary& r,
                           int values_per_sample);
void WriteSummary(std::ostream& out, const FileSummary& summary);

// The shortest decimal text of `value` that reads back as the same float.
std::string FloatText(float value);

}  // namespace acqd::dump
