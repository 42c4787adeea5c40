// acqd-dump's recording reader: any file content is decoded, summarised and written as CSV, or
// refused with DumpError.
#include <cstddef>
#include <cstdint>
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
  for (int values = 1; values <= 3; ++values) {
    try {
      const std::vector<Record> records = DecodeRecords(bytes, values);
      std::ostringstream out;
      WriteSummary(out, Summarise(records, values));
      WriteCsv(out, records, values);
    } catch (const DumpError&) {
    }
  }
  return 0;
}
