// acqd-dump's reader on the table of recording files that the Python reader reads too
// (tests/data/recordings/reader_cases.json): the record size, the recordings (a time of 0 starts
// one unless the time wraps onto it), a grid that turns finer, and the tail a crash leaves.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dump/recording_file.h"

namespace acqd::dump {
namespace {

// Writes the word lowest byte first, which is the byte order of recording files.
void AppendU32(std::string& bytes, std::uint32_t word) {
  for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<char>(word >> shift));
}

// The file of one case (see the table's "about").
std::string CaseBytes(const rapidjson::Value& c) {
  std::vector<std::uint32_t> times;
  for (const auto& item : c["times"].GetArray()) {
    // An array item [first, step, count] expands to count times first + step·k. Each time is cut
    // to 32 bits, so a run can wrap past 2^32. A plain number is one time.
    if (item.IsArray()) {
      const std::uint64_t first = item[0].GetUint64(), step = item[1].GetUint64();
      for (std::uint64_t k = 0; k < item[2].GetUint64(); ++k) {
        times.push_back(static_cast<std::uint32_t>(first + step * k));
      }
    } else {
      times.push_back(item.GetUint());
    }
  }
  const int values = c["values"].GetInt();
  std::string bytes;
  for (std::size_t i = 0; i < times.size(); ++i) {
    AppendU32(bytes, times[i]);
    for (int v = 0; v < values; ++v) {
      // Each value is i + 0.5 + v and is never zero, so the only all-zero records are the ones
      // appended below.
      const float value = static_cast<float>(i) + 0.5f + static_cast<float>(v);
      std::uint32_t bits;
      std::memcpy(&bits, &value, 4);
      AppendU32(bytes, bits);
    }
  }
  const auto count = [&](const char* name) {
    // A member that the case leaves out counts as 0.
    return c.HasMember(name) ? c[name].GetUint64() : std::uint64_t{0};
  };
  bytes.append(count("zero_records") * RecordSize(values) + count("zero_bytes"), '\0');
  // The torn bytes are 0x11, not zero, so they follow and end any zero tail.
  bytes.append(count("torn_bytes"), '\x11');
  return bytes;
}

rapidjson::Document LoadCases() {
  // ACQD_TEST_DATA_DIR comes from the build. If the file is missing, the text is empty, the parse
  // fails and the document is not an object.
  std::ifstream in(std::string(ACQD_TEST_DATA_DIR) + "/recordings/reader_cases.json");
  std::ostringstream text;
  text << in.rdbuf();
  rapidjson::Document document;
  document.Parse(text.str().c_str());
  return document;
}

TEST(RecordingReaderCases, ReadAsTheTableSays) {
  const rapidjson::Document document = LoadCases();
  ASSERT_TRUE(document.IsObject() && document.HasMember("cases"));
  for (const auto& c : document["cases"].GetArray()) {
    SCOPED_TRACE(c["name"].GetString());
    const std::string bytes = CaseBytes(c);
    const rapidjson::Value& expect = c["expect"];
    if (expect.HasMember("error")) {
      try {
        InferValuesPerSample(bytes);
        ADD_FAILURE() << "no error";
      } catch (const DumpError& error) {
        // An error case passes when the thrown message contains the table's text.
        EXPECT_NE(std::string(error.what()).find(expect["error"].GetString()), std::string::npos)
            << error.what();
      }
      continue;
    }
    const int values = InferValuesPerSample(bytes);
    EXPECT_EQ(values, expect["values"].GetInt());
    std::istringstream in(bytes);
    const Layout layout = LayoutFor(bytes.size(), TrailingZeroBytes(in, bytes.size()), values);
    // A null "skipped" means nothing is skipped; otherwise it holds the valid and the skipped byte
    // counts.
    if (expect["skipped"].IsNull()) {
      EXPECT_EQ(layout.SkippedBytes(), 0u);
    } else {
      EXPECT_EQ(layout.ValidBytes(), expect["skipped"][0].GetUint64());
      EXPECT_EQ(layout.SkippedBytes(), expect["skipped"][1].GetUint64());
    }

    std::vector<std::uint64_t> records, last;
    // The reader is bounded to layout.records, so the skipped zero records and torn bytes are
    // never decoded.
    RecordReader reader(in, values, 0, layout.records);
    SummaryBuilder builder(values);
    RecordingSummary closed;
    Record record;
    TimesCheck check;
    while (reader.Next(record)) {
      check.Feed(record.time);
      // Feed returns true when a record closes the recording before it, and fills closed with that
      // recording. Finish hands over the last one, so both paths append.
      if (builder.Feed(record, closed)) {
        records.push_back(closed.records);
        last.push_back(closed.duration);  // the recordings run from 0
      }
    }
    if (builder.Finish(closed)) {
      records.push_back(closed.records);
      last.push_back(closed.duration);
    }
    // The time check has seen every record read and must not end in kNoFit.
    EXPECT_NE(check.Result(), TimesCheck::kNoFit);
    std::vector<std::uint64_t> want_records, want_last;
    for (const auto& n : expect["recordings"].GetArray()) want_records.push_back(n.GetUint64());
    for (const auto& t : expect["last_us"].GetArray()) want_last.push_back(t.GetUint64());
    EXPECT_EQ(records, want_records);
    EXPECT_EQ(last, want_last);
  }
}

}  // namespace
}  // namespace acqd::dump
