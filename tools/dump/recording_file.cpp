/*
 * Decodes recording files whose format the header describes, either from a whole string
 * (DecodeRecords, TimesFit) or a chunk at a time through RecordReader on a seekable stream.
 * Inference first measures the zero tail with TrailingZeroBytes, then for each record size lets
 * LayoutFor find where the records end and has TimesCheck grade a prefix of their times.
 * TimesCheck and SummaryBuilder each own a RecordingSplitter, which finds where recordings start.
 * SummaryBuilder turns records into one RecordingSummary per recording, and the Write functions
 * print CSV or the summary. Each reader clears the stream and seeks before reading, so several can
 * run in turn on one stream.
 */
#include "recording_file.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <sstream>

namespace acqd::dump {
namespace {

// Builds the word from the lowest byte up, so the result does not depend on the host's byte order;
// `bytes` must hold at least 4 bytes.
std::uint32_t ReadU32(const char* bytes) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes);
  return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
         static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

// The bits are copied with memcpy rather than through a pointer cast, which gives the float32 with
// that bit pattern.
float ReadF32(const char* bytes) {
  const std::uint32_t bits = ReadU32(bytes);
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// An advance of 2^31 us or more is a time that went back.
constexpr std::uint32_t kBackwards = std::uint32_t{1} << 31;

// RecordReader rounds this down to whole records, e.g. 65536 / 12 * 12 = 65532 bytes for 12-byte
// records.
constexpr std::size_t kChunkBytes = 64 * 1024;

// The time from `previous` to `time` in uint32 arithmetic, so that a wrap of the time is one more
// step.
std::uint32_t Advance(std::uint32_t previous, std::uint32_t time) { return time - previous; }

// Only 1 .. 2^31-1 is forward; e.g. previous 10 and time 5 give 2^32-5, a step back.
bool Forward(std::uint32_t advance) { return advance != 0 && advance < kBackwards; }

// How well the first `count` records of `in`, read with `values` values, fit.
TimesCheck::Level PrefixLevel(std::istream& in, int values, std::uint64_t count) {
  // The reader seeks to record 0 itself, so the stream's position before the call does not matter.
  RecordReader reader(in, values, 0, count);
  TimesCheck check;
  Record record;
  while (reader.Next(record)) check.Feed(record.time);
  return check.Result();
}

// Each candidate is printed as its record size in bytes, not its value count, e.g. {1, 3} with "
// and " gives "8 and 16".
std::string Joined(const std::vector<int>& values, const char* separator) {
  std::string text;
  for (const int v : values) {
    text += (text.empty() ? "" : separator) + std::to_string(RecordSize(v));
  }
  return text;
}

}  // namespace

// The tail is split into torn bytes and a zero run only when the whole tail is zero; otherwise
// only the torn bytes are skipped.
Layout LayoutFor(std::uint64_t size, std::uint64_t trailing_zeros, int values_per_sample) {
  const std::uint64_t record = RecordSize(values_per_sample);
  // The clamp keeps size - trailing_zeros from underflowing.
  trailing_zeros = std::min(trailing_zeros, size);
  Layout layout;
  layout.values_per_sample = values_per_sample;
  const std::uint64_t whole = size / record;
  layout.torn_bytes = size - whole * record;
  layout.records = whole;
  // The zero run counts only the whole records that lie, with the torn bytes, in the zero bytes
  // that end the file.
  if (trailing_zeros >= layout.torn_bytes) {
    // This is the index of the first record that starts at or after the first zero byte. E.g. size
    // 100, 40 zero bytes, 8-byte records: whole 12, torn 4, first_zero (60 + 7) / 8 = 8, so
    // records 8..11 are the zero run and 8 records stay.
    const std::uint64_t first_zero = (size - trailing_zeros + record - 1) / record;
    const std::uint64_t zero_records = whole > first_zero ? whole - first_zero : 0;
    // A single zero record is read as a record; only a run of two or more is taken as tail.
    if (zero_records >= 2) {
      layout.records = whole - zero_records;
      layout.zero_records = zero_records;
    }
  }
  return layout;
}

// Joins the zero run and the torn bytes with " and " when both are present.
std::string TailText(const Layout& layout) {
  std::string what;
  if (layout.zero_records > 0) what = std::to_string(layout.zero_records) + " all-zero records";
  if (layout.torn_bytes > 0) {
    what += (what.empty() ? "" : " and ") + std::to_string(layout.torn_bytes) +
            " bytes of a torn record";
  }
  return "the last " + std::to_string(layout.SkippedBytes()) + " bytes from offset " +
         std::to_string(layout.ValidBytes()) + " (" + what + ")";
}

// Scans backwards a chunk at a time and stops at the first nonzero byte, so usually only the end
// of the file is read; an all-zero range gives `size`.
std::uint64_t TrailingZeroBytes(std::istream& in, std::uint64_t size) {
  std::vector<char> chunk(kChunkBytes);
  std::uint64_t end = size;
  while (end > 0) {
    const std::uint64_t begin = end > chunk.size() ? end - chunk.size() : 0;
    const auto length = static_cast<std::streamsize>(end - begin);
    // Clearing first lets an earlier EOF or failure not block the seek and read.
    in.clear();
    in.seekg(static_cast<std::streamoff>(begin));
    if (!in.read(chunk.data(), length)) throw DumpError("cannot read the file");
    for (std::streamsize i = length; i > 0; --i) {
      // The nonzero byte sits at begin + i - 1, so the zeros start at begin + i.
      if (chunk[static_cast<std::size_t>(i - 1)] != 0)
        return size - (begin + static_cast<std::uint64_t>(i));
    }
    end = begin;
  }
  return size;
}

int InferValuesPerSample(std::istream& in, std::uint64_t size, std::uint64_t trailing_zeros) {
  if (size == 0) return 1;
  // The kind of fit, best last: torn and fitting, torn and strict, dividing, dividing and strict.
  int best_rank = -1;
  std::vector<int> best;
  std::vector<int> divisible;
  int empty = 0;  // the fewest values of a size that leaves no record
  // Candidates are 8-, 12- and 16-byte records, in that order.
  for (int values = 1; values <= 3; ++values) {
    const std::uint64_t record = RecordSize(values);
    const bool divides = size % record == 0;
    if (divides) divisible.push_back(values);
    const Layout layout = LayoutFor(size, trailing_zeros, values);
    // A size with no records cannot be checked; the first such size is kept as the fallback.
    if (layout.records == 0) {
      if (empty == 0) empty = values;
      continue;
    }
    // 16-byte records cut short at 8 bytes read every second time of 8-byte records: a file
    // that divides into those is no evidence for torn 16-byte records.
    if (values == 3 && !divides && size % RecordSize(1) == 0) continue;
    // At most kInferencePrefix bytes of whole records are read, e.g. 1048576 / 12 = 87381 records
    // of 12 bytes.
    const TimesCheck::Level level =
        PrefixLevel(in, values, std::min(layout.records, kInferencePrefix / record));
    if (level == TimesCheck::kNoFit) continue;
    // Ranks run from 0 (torn, fits) through 1 (torn, strict) and 2 (dividing, fits) to 3
    // (dividing, strict).
    const int rank = (divides ? 2 : 0) + (level == TimesCheck::kStrict ? 1 : 0);
    // A better rank drops the ties collected so far.
    if (rank > best_rank) {
      best_rank = rank;
      best.clear();
    }
    if (rank == best_rank) best.push_back(values);
  }
  // Where 8-byte records fit, every second time also fits, so 16 fits as well: the shorter
  // record is the reading that explains all the times.
  if (best == std::vector<int>{1, 3}) best.pop_back();
  if (best.size() == 1) return best[0];
  // Nothing fits but some size left no records: the smallest such size wins.
  if (best.empty() && empty != 0) return empty;
  const std::string what = "size " + std::to_string(size) + " bytes";
  // No size divides the file and none fits torn.
  if (divisible.empty())
    throw DumpError(what + " is not a whole number of 8-, 12- or 16-byte records");
  if (best.empty()) {
    throw DumpError(what + ": no record size (" + Joined(divisible, ", ") +
                    " bytes) gives times that run from 0 in grid steps; give --values");
  }
  throw DumpError(what + ": records of " + Joined(best, " and ") +
                  " bytes both fit; give --values");
}

// TrailingZeroBytes leaves the stream at an arbitrary place; the inference seeks for itself.
int InferValuesPerSample(const std::string& bytes) {
  std::istringstream in(bytes);
  return InferValuesPerSample(in, bytes.size(), TrailingZeroBytes(in, bytes.size()));
}

// The first time always starts a recording, and a later 0 starts one unless it closes a wrap. E.g.
// times 2^32-200, 2^32-100, then 0: to_wrap 100 equals the last advance of 100, so the 0 continues
// the recording.
bool RecordingSplitter::Starts(std::uint32_t time) {
  bool starts = seen_ == 0;
  if (!starts && time == 0) {
    // A wrap: the previous time t came by an advance s that brings t to exactly 2^32.
    const std::uint32_t to_wrap = 0u - last_;
    // Two earlier times are needed to know the last advance; last_ != 0 makes a repeated 0 start a
    // new recording.
    const bool wrap = seen_ >= 2 && last_ != 0 && to_wrap <= kMaxGridStep &&
                      Advance(before_last_, last_) == to_wrap;
    starts = !wrap;
  }
  // The history moves on whether or not the time starts a recording.
  before_last_ = last_;
  last_ = time;
  ++seen_;
  return starts;
}

void TimesCheck::Feed(std::uint32_t time) {
  if (splitter_.Starts(time)) {
    if (records_ == 0 && time != 0) level_ = kNoFit;  // the file's first record
    if (records_ == 1) level_ = kNoFit;               // a single record only as the last recording
    // Judges the recording that this time ends.
    if (records_ > 0) CloseRecording();
    records_ = 1;
    last_ = time;
    step_ = divisor_ = grid_ = 0;
    grid_advances_ = 0;
    grids_fail_ = false;
    return;
  }
  const std::uint32_t advance = Advance(last_, time);
  // A repeated or backward time fails the whole size, not just this recording.
  if (!Forward(advance)) level_ = kNoFit;
  if (step_ == 0 || advance < step_) step_ = advance;
  // std::gcd(0, a) is a, so the first advance seeds the divisor.
  divisor_ = std::gcd(divisor_, advance);
  // An advance off the multiples of the grid so far starts a new grid, once the old one has
  // shown its step twice.
  if (grid_ == 0 || advance % grid_ != 0) {
    // E.g. advances 10, 10, 15 change the grid after two steps and pass; advances 10, 15 change it
    // after one step and fail.
    if (grid_ != 0 && grid_advances_ < 2) grids_fail_ = true;
    grid_ = advance;
    grid_advances_ = 0;
  }
  ++grid_advances_;
  last_ = time;
  ++records_;
}

// Fewer than two records leave no advance to judge. When the divisor equals the smallest advance,
// every advance is a multiple of it and strict stands. Otherwise the grid walk decides, and at
// best the level drops to kFits. E.g. 10, 20, 10 give gcd 10, one grid; 10, 10, 15 give gcd 5,
// changing grids.
void TimesCheck::CloseRecording() {
  if (records_ < 2) return;
  if (step_ == 0 || step_ > kMaxGridStep) level_ = kNoFit;
  if (divisor_ == step_) return;  // one grid
  if (grids_fail_) level_ = kNoFit;
  if (level_ == kStrict) level_ = kFits;
}

TimesCheck::Level TimesCheck::Result() {
  CloseRecording();
  // Resetting records_ makes a second call skip the recording already judged.
  records_ = 0;
  return level_;
}

RecordReader::RecordReader(std::istream& in, int values_per_sample, std::uint64_t first,
                           std::uint64_t count)
    : in_(in),
      values_(values_per_sample),
      size_(RecordSize(values_per_sample)),
      left_(count),
      chunk_(kChunkBytes / size_ * size_) {
  // Clearing first lets a stream left at EOF seek again.
  in_.clear();
  in_.seekg(static_cast<std::streamoff>(first * size_));
}

bool RecordReader::Next(Record& record) {
  if (at_ == end_) {
    if (left_ == 0) return false;
    // Refills with at most the records still owed, so the reader never reads past first + count.
    const std::uint64_t records = std::min<std::uint64_t>(left_, chunk_.size() / size_);
    const auto length = static_cast<std::streamsize>(records * size_);
    // A short read throws, e.g. when the file shrank after its size was taken.
    if (!in_.read(chunk_.data(), length)) throw DumpError("cannot read the file (did it shrink?)");
    left_ -= records;
    at_ = 0;
    end_ = static_cast<std::size_t>(length);
  }
  const char* at = chunk_.data() + at_;
  record.time = ReadU32(at);
  for (int v = 0; v < values_; ++v) record.values[v] = ReadF32(at + 4 + 4 * v);
  at_ += size_;
  return true;
}

std::vector<Record> DecodeRecords(const std::string& bytes, int values_per_sample) {
  if (values_per_sample < 1 || values_per_sample > 3) {
    throw DumpError("values per sample must be 1, 2 or 3");
  }
  const std::size_t size = RecordSize(values_per_sample);
  if (bytes.size() % size != 0) {
    throw DumpError("size " + std::to_string(bytes.size()) + " bytes is not a whole number of " +
                    std::to_string(size) + "-byte records");
  }
  // The records are value-initialised, so values past values_per_sample read as 0.
  std::vector<Record> records(bytes.size() / size);
  for (std::size_t i = 0; i < records.size(); ++i) {
    const char* at = bytes.data() + i * size;
    records[i].time = ReadU32(at);
    for (int v = 0; v < values_per_sample; ++v) records[i].values[v] = ReadF32(at + 4 + 4 * v);
  }
  return records;
}

bool TimesFit(const std::string& bytes, int values_per_sample) {
  const std::size_t size = RecordSize(values_per_sample);
  if (bytes.size() % size != 0) return false;
  TimesCheck check;
  // An empty string feeds nothing, and Result stays kStrict, so it fits.
  for (std::size_t at = 0; at < bytes.size(); at += size) check.Feed(ReadU32(bytes.data() + at));
  return check.Result() != TimesCheck::kNoFit;
}

// Keeps the smallest advance and how many advances equal it. A new smaller step resets the count
// to 1, e.g. 20, 20, 10 give step 10 with at_step 1.
void SummaryBuilder::Segment::Take(std::uint32_t advance) {
  if (step == 0 || advance < step) {
    step = advance;
    at_step = 1;  // the earlier advances were all longer
  } else if (advance == step) {
    ++at_step;
  }
  ++advances;
  sum += advance;
}

// Backward or repeated advances count as irregular and stay out of the step figures, but their
// records still count and widen min and max.
bool SummaryBuilder::Feed(const Record& record, RecordingSummary& closed) {
  bool closed_one = false;
  if (splitter_.Starts(record.time)) {
    if (open_) {
      closed = Close();
      closed_one = true;
    }
    Open(record);
  } else {
    const std::uint32_t advance = Advance(current_.last_time, record.time);
    if (!Forward(advance)) {
      ++backwards_;
    } else {
      current_.duration += advance;
      whole_.Take(advance);
      divisor_ = std::gcd(divisor_, advance);
      // A grid change: an advance off the multiples of the step so far.
      if (segment_.step != 0 && advance % segment_.step != 0) {
        // The first segment is kept so Close can report the grid the recording began on.
        if (!first_closed_) first_segment_ = segment_;
        first_closed_ = true;
        segment_gaps_ += segment_.advances - segment_.at_step;
        // E.g. step 10 with advances 10, 30, 10: sum 50 gives 5 steps, 5 - 3 = 2 records missing,
        // and 1 gap.
        segment_missing_ += segment_.sum / segment_.step - segment_.advances;
        ++changes_;
        // The change is dated at the time before the advance that left the grid.
        change_time_ = current_.last_time;
        segment_ = Segment{};
      }
      // The advance that changed the grid opens the new segment.
      segment_.Take(advance);
    }
    current_.last_time = record.time;
    ++current_.records;
    for (int v = 0; v < values_; ++v) {
      current_.min[v] = std::min(current_.min[v], record.values[v]);
      current_.max[v] = std::max(current_.max[v], record.values[v]);
    }
  }
  ++index_;
  return closed_one;
}

bool SummaryBuilder::Finish(RecordingSummary& closed) {
  if (!open_) return false;
  closed = Close();
  return true;
}

// Resets every per-recording figure; min and max start from the first record, all three slots
// copied.
void SummaryBuilder::Open(const Record& record) {
  current_ = RecordingSummary{};
  current_.first_record = index_;
  current_.records = 1;
  current_.first_time = current_.last_time = record.time;
  std::copy(record.values, record.values + 3, current_.min);
  std::copy(record.values, record.values + 3, current_.max);
  whole_ = segment_ = first_segment_ = Segment{};
  divisor_ = 0;
  backwards_ = 0;
  first_closed_ = false;
  segment_gaps_ = segment_missing_ = changes_ = 0;
  change_time_ = 0;
  open_ = true;
}

RecordingSummary SummaryBuilder::Close() {
  RecordingSummary r = current_;
  r.irregular = backwards_;
  // A single record has no advance, so the step is 0 and gaps and missing stay 0.
  if (whole_.advances == 0) {
    r.step = 0;
  } else if (divisor_ == whole_.step) {
    // One grid: every forward advance a whole number of steps.
    r.step = whole_.step;
    r.gaps = whole_.advances - whole_.at_step;
    r.missing = whole_.sum / whole_.step - whole_.advances;
  } else {
    // Changing grids: the first segment's step is reported, and gaps and missing add the closed
    // segments to the open one. The open segment holds at least the advance that changed the grid,
    // so its step is not 0.
    r.step = first_segment_.step;
    r.gaps = segment_gaps_ + segment_.advances - segment_.at_step;
    r.missing = segment_missing_ + segment_.sum / segment_.step - segment_.advances;
    r.grid_changes = changes_;
    r.last_step = segment_.step;
    r.last_change_time = change_time_;
  }
  open_ = false;
  return r;
}

// Recordings are collected as each one closes, plus the one still open at the end.
FileSummary Summarise(const std::vector<Record>& records, int values_per_sample) {
  FileSummary summary;
  summary.values_per_sample = values_per_sample;
  summary.records = records.size();
  SummaryBuilder builder(values_per_sample);
  RecordingSummary closed;
  for (const Record& record : records) {
    if (builder.Feed(record, closed)) summary.recordings.push_back(closed);
  }
  if (builder.Finish(closed)) summary.recordings.push_back(closed);
  return summary;
}

std::string FloatText(float value) {
  char text[64];
  // Without a precision, to_chars gives the shortest text that reads back as the same float; 64
  // chars is ample.
  const auto result = std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}

void WriteCsvHeader(std::ostream& out, int values_per_sample) {
  out << "time_us";
  for (int v = 0; v < values_per_sample; ++v) out << ",v" << v;
  out << '\n';
}

void WriteCsvRecord(std::ostream& out, const Record& record, int values_per_sample) {
  out << record.time;
  for (int v = 0; v < values_per_sample; ++v) out << ',' << FloatText(record.values[v]);
  out << '\n';
}

void WriteCsv(std::ostream& out, const std::vector<Record>& records, int values_per_sample) {
  WriteCsvHeader(out, values_per_sample);
  for (const Record& record : records) WriteCsvRecord(out, record, values_per_sample);
}

void WriteSummaryHeader(std::ostream& out, int values_per_sample, std::uint64_t records,
                        std::uint64_t recordings) {
  // "value" takes an "s" only for more than one value.
  out << "records: " << records << " of " << RecordSize(values_per_sample) << " bytes ("
      << values_per_sample << " value" << (values_per_sample > 1 ? "s" : "") << " per sample)\n";
  out << "recordings: " << recordings << '\n';
}

void WriteRecordingSummary(std::ostream& out, std::uint64_t number, const RecordingSummary& r,
                           int values_per_sample) {
  out << "recording " << number << ": records " << r.records << ", time " << r.first_time << " .. "
      << r.last_time << " us, duration " << r.duration << " us, grid step " << r.step << " us";
  if (r.grid_changes > 0) {
    out << ", grid changes " << r.grid_changes << " (last to " << r.last_step << " us from "
        << r.last_change_time << " us)";
  }
  out << ", gaps " << r.gaps;
  // The missing count is shown only when there are gaps.
  if (r.gaps > 0) out << " (" << r.missing << " records missing)";
  if (r.irregular > 0) out << ", irregular times " << r.irregular;
  out << '\n';
  for (int v = 0; v < values_per_sample; ++v) {
    out << "  v" << v << ": min " << FloatText(r.min[v]) << ", max " << FloatText(r.max[v]) << '\n';
  }
}

void WriteSummary(std::ostream& out, const FileSummary& summary) {
  WriteSummaryHeader(out, summary.values_per_sample, summary.records, summary.recordings.size());
  // Recordings are numbered from 1.
  std::uint64_t number = 0;
  for (const RecordingSummary& r : summary.recordings) {
    WriteRecordingSummary(out, ++number, r, summary.values_per_sample);
  }
}

}  // namespace acqd::dump
