// acqd-dump's recording reader: any file content is inferred, laid out (its crash tail apart),
// streamed, summarised and written as CSV, or refused with DumpError.  Invariants: the layout
// accounts for every byte, and the streamed summary splits the records as the splitter does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "dump/recording_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace acqd::dump;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  try {
    InferValuesPerSample(bytes);
  } catch (const DumpError&) {
  }
  std::istringstream in(bytes);
  const std::uint64_t zeros = TrailingZeroBytes(in, size);
  for (int values = 1; values <= 3; ++values) {
    const Layout layout = LayoutFor(size, zeros, values);
    if (layout.ValidBytes() + layout.SkippedBytes() != size) std::abort();
    RecordReader reader(in, values, 0, layout.records);
    SummaryBuilder builder(values);
    RecordingSplitter splitter;
    TimesCheck check;
    RecordingSummary closed;
    std::ostringstream out;
    std::uint64_t starts = 0, summaries = 0, records = 0;
    Record record;
    while (reader.Next(record)) {
      ++records;
      check.Feed(record.time);
      starts += splitter.Starts(record.time) ? 1 : 0;
      if (builder.Feed(record, closed)) WriteRecordingSummary(out, ++summaries, closed, values);
      WriteCsvRecord(out, record, values);
    }
    if (builder.Finish(closed)) WriteRecordingSummary(out, ++summaries, closed, values);
    check.Result();
    if (records != layout.records || starts != summaries) std::abort();
    try {
      const auto decoded = DecodeRecords(bytes, values);
      WriteSummary(out, Summarise(decoded, values));
      WriteCsv(out, decoded, values);
    } catch (const DumpError&) {
    }
  }
  return 0;
}
