#include "recording_file.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace acqd::dump {
namespace {

std::uint32_t ReadU32(const char* bytes) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes);
  return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
         static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

float ReadF32(const char* bytes) {
  const std::uint32_t bits = ReadU32(bytes);
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// The longest grid step a recording can have: the daemon's longest sample period (1 sample/s).
// It also keeps float bit patterns, which read as times are almost always larger, from passing
// for a time progression.
constexpr std::uint32_t kMaxGridStep = 1000000;

// The times of a file read with `record_size`, without decoding the values.
std::vector<std::uint32_t> TimesAt(const std::string& bytes, std::size_t record_size) {
  std::vector<std::uint32_t> times;
  for (std::size_t at = 0; at + record_size <= bytes.size(); at += record_size) {
    times.push_back(ReadU32(bytes.data() + at));
  }
  return times;
}

// The time from `previous` to `time` in uint32 arithmetic, so that a wrap of the time is one more
// step.
std::uint32_t Advance(std::uint32_t previous, std::uint32_t time) { return time - previous; }

// The smallest advance other than 0 among times[first + 1 .. end): the recording's grid step;
// 0 when there is none.
std::uint32_t SmallestAdvance(const std::vector<std::uint32_t>& times, std::size_t first,
                              std::size_t end) {
  std::uint32_t step = 0;
  for (std::size_t i = first + 1; i < end; ++i) {
    const std::uint32_t advance = Advance(times[i - 1], times[i]);
    if (advance != 0 && (step == 0 || advance < step)) step = advance;
  }
  return step;
}

// True when the times run from 0 in whole grid steps, recording after recording.
bool TimesRunInSteps(const std::vector<std::uint32_t>& times) {
  if (times.empty() || times[0] != 0) return false;
  std::size_t start = 0;
  while (start < times.size()) {
    std::size_t end = start + 1;
    while (end < times.size() && times[end] != 0) ++end;
    if (end - start == 1) return end == times.size();  // one record: only the last recording
    const std::uint32_t step = SmallestAdvance(times, start, end);
    if (step == 0 || step > kMaxGridStep) return false;
    for (std::size_t i = start + 1; i < end; ++i) {
      const std::uint32_t advance = Advance(times[i - 1], times[i]);
      if (advance == 0 || advance % step != 0) return false;
    }
    start = end;
  }
  return true;
}

}  // namespace

std::vector<Record> DecodeRecords(const std::string& bytes, int values_per_sample) {
  if (values_per_sample < 1 || values_per_sample > 3) {
    throw DumpError("values per sample must be 1, 2 or 3");
  }
  const std::size_t size = RecordSize(values_per_sample);
  if (bytes.size() % size != 0) {
    throw DumpError("size " + std::to_string(bytes.size()) + " bytes is not a whole number of " +
                    std::to_string(size) + "-byte records");
  }
  std::vector<Record> records(bytes.size() / size);
  for (std::size_t i = 0; i < records.size(); ++i) {
    const char* at = bytes.data() + i * size;
    records[i].time = ReadU32(at);
    for (int v = 0; v < values_per_sample; ++v) records[i].values[v] = ReadF32(at + 4 + 4 * v);
  }
  return records;
}

int InferValuesPerSample(const std::string& bytes) {
  if (bytes.empty()) return 1;
  std::vector<int> fitting;
  std::string divisible;
  for (int values = 1; values <= 3; ++values) {
    const std::size_t size = RecordSize(values);
    if (bytes.size() % size != 0) continue;
    divisible += (divisible.empty() ? "" : ", ") + std::to_string(size);
    if (TimesRunInSteps(TimesAt(bytes, size))) fitting.push_back(values);
  }
  // Where 8-byte records fit, every second time also steps evenly, so 16 fits as well: the
  // shorter record is the reading that explains all the times.
  if (fitting.size() == 2 && fitting[0] == 1 && fitting[1] == 3) fitting.pop_back();
  if (fitting.size() == 1) return fitting[0];
  const std::string size = "size " + std::to_string(bytes.size()) + " bytes";
  if (divisible.empty()) throw DumpError(size + " is not a whole number of 8-, 12- or 16-byte records");
  if (fitting.empty()) {
    throw DumpError(size + ": no record size (" + divisible +
                    " bytes) gives times that run from 0 in grid steps; give --values");
  }
  std::string sizes;
  for (const int values : fitting) {
    sizes += (sizes.empty() ? "" : " and ") + std::to_string(RecordSize(values));
  }
  throw DumpError(size + ": records of " + sizes + " bytes both fit; give --values");
}

bool TimesFit(const std::string& bytes, int values_per_sample) {
  const std::size_t size = RecordSize(values_per_sample);
  return bytes.size() % size == 0 && (bytes.empty() || TimesRunInSteps(TimesAt(bytes, size)));
}

FileSummary Summarise(const std::vector<Record>& records, int values_per_sample) {
  FileSummary summary;
  summary.values_per_sample = values_per_sample;
  summary.records = records.size();
  std::vector<std::uint32_t> times;
  for (const Record& record : records) times.push_back(record.time);
  std::size_t first = 0;
  while (first < records.size()) {
    std::size_t end = first + 1;
    while (end < records.size() && records[end].time != 0) ++end;
    RecordingSummary current;
    current.first_record = first;
    current.records = end - first;
    current.first_time = records[first].time;
    current.last_time = records[end - 1].time;
    current.step = end - first > 1 ? SmallestAdvance(times, first, end) : 0;
    std::copy(records[first].values, records[first].values + 3, current.min);
    std::copy(records[first].values, records[first].values + 3, current.max);
    for (std::size_t i = first + 1; i < end; ++i) {
      const std::uint32_t advance = Advance(times[i - 1], times[i]);
      // An advance of more than half the range is a time that went back.
      // step > 0 here: some advance is not 0.
      if (advance == 0 || advance > UINT32_MAX / 2 || advance % current.step != 0) {
        ++current.irregular;
      } else {
        current.duration += advance;
        if (advance > current.step) {
          ++current.gaps;
          current.missing += advance / current.step - 1;
        }
      }
      for (int v = 0; v < values_per_sample; ++v) {
        current.min[v] = std::min(current.min[v], records[i].values[v]);
        current.max[v] = std::max(current.max[v], records[i].values[v]);
      }
    }
    summary.recordings.push_back(current);
    first = end;
  }
  return summary;
}

std::string FloatText(float value) {
  char text[64];
  const auto result = std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}

void WriteCsv(std::ostream& out, const std::vector<Record>& records, int values_per_sample) {
  out << "time_us";
  for (int v = 0; v < values_per_sample; ++v) out << ",v" << v;
  out << '\n';
  for (const Record& record : records) {
    out << record.time;
    for (int v = 0; v < values_per_sample; ++v) out << ',' << FloatText(record.values[v]);
    out << '\n';
  }
}

void WriteSummary(std::ostream& out, const FileSummary& summary) {
  out << "records: " << summary.records << " of " << RecordSize(summary.values_per_sample)
      << " bytes (" << summary.values_per_sample << " value"
      << (summary.values_per_sample > 1 ? "s" : "") << " per sample)\n";
  out << "recordings: " << summary.recordings.size() << '\n';
  int number = 0;
  for (const RecordingSummary& r : summary.recordings) {
    out << "recording " << ++number << ": records " << r.records << ", time " << r.first_time
        << " .. " << r.last_time << " us, duration " << r.duration
        << " us, grid step " << r.step << " us, gaps " << r.gaps;
    if (r.gaps > 0) out << " (" << r.missing << " records missing)";
    if (r.irregular > 0) out << ", irregular times " << r.irregular;
    out << '\n';
    for (int v = 0; v < summary.values_per_sample; ++v) {
      out << "  v" << v << ": min " << FloatText(r.min[v]) << ", max " << FloatText(r.max[v])
          << '\n';
    }
  }
}

}  // namespace acqd::dump
