// acqd-dump: reads a recording file of the daemon and writes it as CSV or as a short summary.
// The file is read in chunks (constant memory whatever its size): the record size is inferred
// from its first bytes and its tail, and the times are checked as the records go by.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/binary_output.h"
#include "recording_file.h"

namespace {

using namespace acqd::dump;

// Printed after every usage error and for --help, so its option list has to match the parsing in
// main.
constexpr const char* kUsage =
    "usage: acqd-dump [--csv] [--values N] [--strict] FILE\n"
    "       acqd-dump --summary [--values N] [--strict] FILE...\n"
    "Writes the sample records of a recording file (data/<name>.dat) to standard output.\n"
    "  --csv         (default) CSV: a header time_us,v0[,v1,v2] and one line per record\n"
    "  --summary     records, recordings in the file (a time that restarts at 0 starts a new\n"
    "                one, unless the time wraps past 2^32 us onto 0), their times, grid step\n"
    "                (and its changes), gaps and min/max of every value; of several files\n"
    "                each under a line \"== FILE\"\n"
    "  --values N    values per sample (1, 2 or 3; records of 8, 12 or 16 bytes).  Without it\n"
    "                the record size is inferred: the size that divides the file and whose\n"
    "                times run from 0 in whole grid steps (gaps allowed).  A given N whose\n"
    "                times do not increase within a recording is warned about.\n"
    "  --strict      refuse a file that ends in the tail a crash leaves (a torn last record,\n"
    "                or a run of all-zero records); by default it is skipped with a warning\n"
    "Exit status: 0 done, 1 a file cannot be read or decoded (the others are still read),\n"
    "2 bad options.\n";

// Exit status 2 keeps bad options apart from files that cannot be read or decoded, which give 1.
int UsageError(const std::string& message) {
  std::cerr << "acqd-dump: " << message << "\n" << kUsage;
  return 2;
}

struct Options {
  bool summary = false;
  bool strict = false;
  // Zero means the record size is inferred from the file; main only ever sets 1, 2 or 3.
  int values = 0;
  std::vector<std::string> paths;
};

// Writes the records as CSV; feeds their times to `check`.
void DumpCsv(std::istream& in, const Layout& layout, TimesCheck& check) {
  const int values = layout.values_per_sample;
  WriteCsvHeader(std::cout, values);
  RecordReader reader(in, values, 0, layout.records);
  Record record;
  while (reader.Next(record)) {
    // Each time reaches the check before its line is written, so a wrong record size is only
    // warned about after the whole CSV has been written.
    check.Feed(record.time);
    WriteCsvRecord(std::cout, record, values);
  }
}

// Writes the summary: a first pass counts the recordings (and checks the times), a second
// writes each recording as it closes.
void DumpSummary(std::istream& in, const Layout& layout, TimesCheck& check) {
  const int values = layout.values_per_sample;
  std::uint64_t recordings = 0;
  {
    RecordReader reader(in, values, 0, layout.records);
    RecordingSplitter splitter;
    Record record;
    while (reader.Next(record)) {
      check.Feed(record.time);
      if (splitter.Starts(record.time)) ++recordings;
    }
  }
  WriteSummaryHeader(std::cout, values, layout.records, recordings);
  // The second reader is built with the same arguments as the first, for the writing pass.
  RecordReader reader(in, values, 0, layout.records);
  SummaryBuilder builder(values);
  RecordingSummary closed;
  std::uint64_t number = 0;
  Record record;
  while (reader.Next(record)) {
    // Feed fills `closed` and returns true when a recording closes. Finish hands over the last
    // open one, and recordings are numbered from 1.
    if (builder.Feed(record, closed)) WriteRecordingSummary(std::cout, ++number, closed, values);
  }
  if (builder.Finish(closed)) WriteRecordingSummary(std::cout, ++number, closed, values);
}

int Dump(const std::string& path, const Options& options) {
  std::error_code error;
  // The error_code overload does not throw. A missing path is neither a folder nor an existing
  // file, so it falls through to the open, which reports errno.
  const auto status = std::filesystem::status(path, error);
  if (std::filesystem::is_directory(status)) {
    std::cerr << "acqd-dump: " << path << " is a folder, not a recording file\n";
    return 1;
  }
  // Checked before opening: opening a FIFO would wait for a writer.
  if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
    std::cerr << "acqd-dump: " << path << " is not a regular file\n";
    return 1;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::cerr << "acqd-dump: cannot open " << path << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  const std::uint64_t size = std::filesystem::file_size(path, error);
  if (error) {
    std::cerr << "acqd-dump: cannot read " << path << ": " << error.message() << "\n";
    return 1;
  }
  const std::uint64_t zeros = TrailingZeroBytes(in, size);
  // An explicit --values wins. Otherwise the count is inferred from the file size and the run of
  // trailing zero bytes.
  const int values = options.values != 0 ? options.values : InferValuesPerSample(in, size, zeros);
  const Layout layout = LayoutFor(size, zeros, values);
  // Bytes the layout cannot use make the file fail under --strict, or are skipped with a warning;
  // either way TailText names them.
  if (layout.SkippedBytes() > 0) {
    if (options.strict) {
      std::cerr << "acqd-dump: " << path << ": " << TailText(layout)
                << " are not whole records; without --strict they are skipped\n";
      return 1;
    }
    std::cerr << "acqd-dump: warning: " << path << ": skipped " << TailText(layout)
              << ", the tail a crash leaves\n";
  }
  TimesCheck check;
  if (options.summary) {
    DumpSummary(in, layout, check);
  } else {
    DumpCsv(in, layout, check);
  }
  // Checked after the dump: a poor fit leaves its output in place and still exits 0, with only
  // this warning.
  if (check.Result() == TimesCheck::kNoFit) {
    std::cerr << "acqd-dump: warning: " << path << ": read with " << values
              << " value(s) per sample, the times do not increase in grid steps within a "
                 "recording; the file probably has another record size\n";
  }
  return 0;
}

// One file's dump; a file that cannot be read is named and the others are still read.
int DumpOrReport(const std::string& path, const Options& options) {
  try {
    return Dump(path, options);
  } catch (const std::exception& error) {
    std::cerr << "acqd-dump: " << path << ": " << error.what() << "\n";
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The CSV and the summary as on Linux, LF line ends, also when redirected into a file.
  acqd::UseBinaryStandardOutput();
  // Unsynced from C stdio, std::cout buffers on its own; the program writes only through
  // iostreams.
  std::ios::sync_with_stdio(false);
  Options options;
  // Options and paths may come in any order. A later --csv or --summary overrides an earlier one,
  // and --help exits as soon as it is reached.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help") {
      std::cout << kUsage;
      return 0;
    }
    if (arg == "--summary") {
      options.summary = true;
    } else if (arg == "--csv") {
      options.summary = false;
    } else if (arg == "--strict") {
      options.strict = true;
    } else if (arg == "--values") {
      if (i + 1 >= argc) return UsageError("option '--values' needs a number");
      const std::string_view number = argv[++i];
      if (number != "1" && number != "2" && number != "3") {
        return UsageError("--values must be 1, 2 or 3");
      }
      // number is one of "1", "2" or "3", so its first character minus '0' is the count.
      options.values = number[0] - '0';
    } else if (!arg.empty() && arg[0] == '-' && arg != "-") {
      return UsageError("unknown option '" + std::string(arg) + "'");
    } else {
      options.paths.emplace_back(arg);
    }
  }
  if (options.paths.empty()) return UsageError("no file given");
  // Only --summary accepts several files, and each one then gets a "== FILE" heading.
  if (!options.summary && options.paths.size() > 1) {
    return UsageError("CSV of one file at a time (or --summary)");
  }
  int status = 0;
  for (const std::string& path : options.paths) {
    if (options.paths.size() > 1) std::cout << "== " << path << "\n";
    // One failing file sets exit 1, but the remaining files are still dumped.
    if (DumpOrReport(path, options) != 0) status = 1;
  }
  std::cout.flush();
  // A failed write to standard output, found after the flush, turns an otherwise clean run into
  // exit 1.
  return std::cout ? status : 1;
}
