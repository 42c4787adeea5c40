// acqd-dump: reads a recording file of the daemon and writes it as CSV or as a short summary.
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include "recording_file.h"

namespace {

constexpr const char* kUsage =
    "usage: acqd-dump [--csv | --summary] [--values N] FILE\n"
    "Writes the sample records of a recording file (data/<name>.dat) to standard output.\n"
    "  --csv         (default) CSV: a header time_us,v0[,v1,v2] and one line per record\n"
    "  --summary     records, recordings in the file (a time that restarts at 0 starts a new\n"
    "                one), their times, grid step, gaps and min/max of every value\n"
    "  --values N    values per sample (1, 2 or 3; records of 8, 12 or 16 bytes).  Without it\n"
    "                the record size is inferred: the one size that divides the file and whose\n"
    "                times run from 0 in whole grid steps (gaps allowed).  A given N whose\n"
    "                times do not is warned about.\n"
    "Exit status: 0 done, 1 the file cannot be read or decoded, 2 bad options.\n";

int UsageError(const std::string& message) {
  std::cerr << "acqd-dump: " << message << "\n" << kUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  // The CSV and the summary as on Linux, LF line ends, also when redirected into a file.
  ::_setmode(::_fileno(stdout), _O_BINARY);
#endif
  bool summary = false;
  int values = 0;
  std::string path;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help") {
      std::cout << kUsage;
      return 0;
    }
    if (arg == "--summary") {
      summary = true;
    } else if (arg == "--csv") {
      summary = false;
    } else if (arg == "--values") {
      if (i + 1 >= argc) return UsageError("option '--values' needs a number");
      const std::string_view number = argv[++i];
      if (number != "1" && number != "2" && number != "3") {
        return UsageError("--values must be 1, 2 or 3");
      }
      values = number[0] - '0';
    } else if (!arg.empty() && arg[0] == '-' && arg != "-") {
      return UsageError("unknown option '" + std::string(arg) + "'");
    } else if (path.empty()) {
      path = arg;
    } else {
      return UsageError("only one file, please");
    }
  }
  if (path.empty()) return UsageError("no file given");

  std::error_code ignored;
  if (std::filesystem::is_directory(path, ignored)) {
    std::cerr << "acqd-dump: " << path << " is a folder, not a recording file\n";
    return 1;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::cerr << "acqd-dump: cannot open " << path << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  std::ostringstream content;
  content << in.rdbuf();
  const std::string bytes = content.str();

  try {
    if (values == 0) {
      values = acqd::dump::InferValuesPerSample(bytes);
    } else if (bytes.size() % acqd::dump::RecordSize(values) == 0 &&
               !acqd::dump::TimesFit(bytes, values)) {
      std::cerr << "acqd-dump: warning: " << path << ": read with " << values
                << " value(s) per sample, the times do not increase in grid steps within a "
                   "recording; the file probably has another record size\n";
    }
    const auto records = acqd::dump::DecodeRecords(bytes, values);
    if (summary) {
      acqd::dump::WriteSummary(std::cout, acqd::dump::Summarise(records, values));
    } else {
      acqd::dump::WriteCsv(std::cout, records, values);
    }
  } catch (const acqd::dump::DumpError& error) {
    std::cerr << "acqd-dump: " << path << ": " << error.what() << "\n";
    return 1;
  }
  std::cout.flush();
  return std::cout ? 0 : 1;
}
