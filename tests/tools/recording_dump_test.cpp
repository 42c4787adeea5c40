// acqd-dump's decoding of recording files: records, record-size inference, summary and CSV.
#include "dump/recording_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace acqd::dump {
namespace {

// A recording file as the daemon writes it: time u32 LE, then the values as float32 LE.
std::string FileOf(const std::vector<std::vector<float>>& records,
                   const std::vector<std::uint32_t>& times) {
  // Each record becomes a 4-byte time and then 4 bytes per value, so a record of n values takes 4
  // + 4n bytes. times needs an entry for every record, because times[i] is read for each one.
  std::string bytes;
  for (std::size_t i = 0; i < records.size(); ++i) {
    // The shift loop writes the lowest byte first, so time 1000 (0x3E8) comes out as E8 03 00 00.
    for (int shift = 0; shift < 32; shift += 8)
      bytes.push_back(static_cast<char>(times[i] >> shift));
    for (const float value : records[i]) {
      std::uint32_t bits;
      // The float's bit pattern is copied into an integer so that the same byte loop can write it.
      // 2.5f has bits 0x40200000 and is written as 00 00 20 40.
      std::memcpy(&bits, &value, 4);
      for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<char>(bits >> shift));
    }
  }
  return bytes;
}

// `count` records of `values` values on a grid of `step`, values from a simple ramp.
std::string Recording(int values, int count, std::uint32_t step, float base = 1.5f) {
  std::vector<std::vector<float>> records;
  std::vector<std::uint32_t> times;
  for (int i = 0; i < count; ++i) {
    std::vector<float> record;
    for (int v = 0; v < values; ++v)
      record.push_back(base + static_cast<float>(i) * 0.25f - v * 100.0f);
    records.push_back(record);
    // The product is computed in 32 bits. With a step of 1000000, the times wrap past 2^32 from i
    // = 4295 on, which the wrap case relies on.
    times.push_back(static_cast<std::uint32_t>(i) * step);
  }
  return FileOf(records, times);
}

// 24 bytes that read as three 8-byte records (0, 1000, 2000) and as two 12-byte records whose
// second time is the bit pattern of record 1's value (500, a denormal float).
std::string AmbiguousFile() {
  float denormal;
  const std::uint32_t bits = 500;
  // In the 12-byte reading, the first record's second value is the time bits of 1000, and the next
  // record's time reads 500. So both readings start at 0 and advance on a grid: steps of 1000 for
  // 8-byte records and 500 for 12-byte records.
  std::memcpy(&denormal, &bits, 4);
  return FileOf({{1}, {denormal}, {3}}, {0, 1000, 2000});
}

TEST(RecordingDump, DecodesLittleEndianRecords) {
  // These bytes are built by hand rather than with FileOf, so the byte order is checked
  // independently of the helper: E8 03 00 00 is 1000 and 00 00 20 40 is 2.5f.
  const std::string bytes("\xE8\x03\x00\x00\x00\x00\x20\x40", 8);  // time 1000, value 2.5
  const auto records = DecodeRecords(bytes, 1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].time, 1000u);
  EXPECT_EQ(records[0].values[0], 2.5f);

  // 4000000000 is above 2^31, so reading the time as signed would fail here. The floats compare
  // exactly because decoding returns the same bits that were written.
  const auto three = DecodeRecords(FileOf({{1.0f, -2.0f, 0.1f}}, {4000000000u}), 3);
  ASSERT_EQ(three.size(), 1u);
  EXPECT_EQ(three[0].time, 4000000000u);
  EXPECT_EQ(three[0].values[0], 1.0f);
  EXPECT_EQ(three[0].values[1], -2.0f);
  EXPECT_EQ(three[0].values[2], 0.1f);
}

TEST(RecordingDump, RejectsAPartialRecord) {
  try {
    // Two values per sample give 12-byte records, and 20 is not a multiple of 12. DecodeRecords
    // therefore throws DumpError with this exact text instead of returning one record.
    DecodeRecords(std::string(20, '\0'), 2);
    FAIL() << "no error";
  } catch (const DumpError& error) {
    EXPECT_STREQ(error.what(), "size 20 bytes is not a whole number of 12-byte records");
  }
}

TEST(RecordingDump, InfersTheRecordSize) {
  const struct {
    const char* what;
    std::string bytes;
    int values;  // 0: an error is expected
  } cases[] = {
      {"one value, 48 bytes (also divisible by 12 and 16)", Recording(1, 6, 1000), 1},
      {"two values, 288 bytes (divisible by 8, 12, 16)", Recording(2, 24, 10000), 2},
      {"three values", Recording(3, 5, 2500), 3},
      {"three values, all zero", FileOf({{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}, {0, 1000, 2000}), 3},
      {"two recordings in one file", Recording(2, 4, 1000) + Recording(2, 8, 500), 2},
      {"8 also reads as 16 (every second time)", Recording(1, 4, 1000), 1},
      {"a gap", FileOf({{1}, {2}, {3}, {4}, {5}, {6}}, {0, 1000, 3000, 4000, 5000, 6000}), 1},
      {"a gap at the first advance", FileOf({{1}, {2}, {3}, {4}, {5}}, {0, 3000, 4000, 5000, 6000}),
       1},
      {"gaps in two recordings, three values",
       FileOf({{1, 2, 3}, {1, 2, 3}, {1, 2, 3}, {1, 2, 3}, {1, 2, 3}}, {0, 500, 2500, 0, 2000}), 3},
      {"the time wraps past 2^32 us (4300 s)", Recording(1, 4300, 1000000), 1},
      {"a time repeats", FileOf({{1}, {2}, {3}, {4}, {5}}, {0, 1000, 1000, 2000, 3000}), 0},
      {"half a step: a finer grid with gaps",
       FileOf({{1}, {2}, {3}, {4}, {5}}, {0, 1000, 2000, 2500, 3500}), 1},
      {"a single 8-byte record", Recording(1, 1, 1000), 1},
      {"empty file", "", 1},
      {"size fits no record", std::string(20, '\0'), 0},
      {"times do not start at 0", FileOf({{1}, {2}}, {1000, 2000}), 0},
      {"times go back", FileOf({{1}, {2}, {3}, {4}, {5}, {6}}, {0, 2000, 1000, 3000, 2500, 5000}),
       0},
      {"a single 16-byte record (as 8 bytes its step would be huge)",
       FileOf({{0.5f, 0.25f, 0.75f}}, {0}), 3},
      {"8 and 12 both fit", AmbiguousFile(), 0},
  };
  // Sizes of 8, 12 and 16 bytes stand for one, two and three values. Where several sizes divide
  // the length, the times decide: a reading must start at 0 and advance on a grid. Gaps, a finer
  // grid, wraps and restarts at 0 are allowed, but repeated or backward times are not. The 8/12
  // file is an error, a one-value file that also reads as 16-byte records gives 1, and the empty
  // file gives 1.
  for (const auto& c : cases) {
    if (c.values != 0) {
      EXPECT_EQ(InferValuesPerSample(c.bytes), c.values) << c.what;
    } else {
      EXPECT_THROW(InferValuesPerSample(c.bytes), DumpError) << c.what;
    }
  }
}

TEST(RecordingDump, InferenceErrorsSayWhatToDo) {
  try {
    InferValuesPerSample(AmbiguousFile());
    FAIL() << "no error";
  } catch (const DumpError& error) {
    EXPECT_STREQ(error.what(), "size 24 bytes: records of 8 and 12 bytes both fit; give --values");
  }
  try {
    // Sixteen bytes divide by 8 and 16 but not by 12, so only those two sizes are listed. Neither
    // reading starts at 0; the 8-byte reading gives times 1000 and 2000.
    InferValuesPerSample(FileOf({{1}, {2}}, {1000, 2000}));
    FAIL() << "no error";
  } catch (const DumpError& error) {
    EXPECT_STREQ(error.what(),
                 "size 16 bytes: no record size (8, 16 bytes) gives times that run "
                 "from 0 in grid steps; give --values");
  }
  try {
    InferValuesPerSample(std::string(20, '\0'));
    FAIL() << "no error";
  } catch (const DumpError& error) {
    EXPECT_STREQ(error.what(), "size 20 bytes is not a whole number of 8-, 12- or 16-byte records");
  }
}

TEST(RecordingDump, SummarySplitsRecordingsAndCountsGaps) {
  const std::string bytes =
      FileOf({{1, 10}, {-3, 20}, {2, 30}, {5, 0}, {4, -1}}, {0, 1000, 4000, 0, 500});
  // The return to time 0 starts recording 2. Recording 1 has step 1000 and one gap from 1000 to
  // 4000, which leaves out 2000 and 3000, so 2 records are missing.
  const auto summary = Summarise(DecodeRecords(bytes, 2), 2);
  EXPECT_EQ(summary.records, 5u);
  ASSERT_EQ(summary.recordings.size(), 2u);
  const RecordingSummary& first = summary.recordings[0];
  EXPECT_EQ(first.records, 3u);
  EXPECT_EQ(first.step, 1000u);
  EXPECT_EQ(first.last_time, 4000u);
  EXPECT_EQ(first.gaps, 1u);
  EXPECT_EQ(first.missing, 2u);
  EXPECT_EQ(first.min[0], -3.0f);
  EXPECT_EQ(first.max[0], 2.0f);
  EXPECT_EQ(first.max[1], 30.0f);
  const RecordingSummary& second = summary.recordings[1];
  // first_record counts across the whole file: records 0 to 2 belong to recording 1.
  EXPECT_EQ(second.first_record, 3u);
  EXPECT_EQ(second.step, 500u);
  EXPECT_EQ(second.gaps, 0u);
  EXPECT_EQ(second.min[1], -1.0f);

  std::ostringstream text;
  // The missing count in parentheses is written only with gaps; recording 2 has none and shows
  // none.
  WriteSummary(text, summary);
  EXPECT_EQ(text.str(),
            "records: 5 of 12 bytes (2 values per sample)\n"
            "recordings: 2\n"
            "recording 1: records 3, time 0 .. 4000 us, duration 4000 us, grid step 1000 us, "
            "gaps 1 (2 records missing)\n"
            "  v0: min -3, max 2\n"
            "  v1: min 10, max 30\n"
            "recording 2: records 2, time 0 .. 500 us, duration 500 us, grid step 500 us, gaps 0\n"
            "  v0: min 4, max 5\n"
            "  v1: min -1, max 0\n");
}

TEST(RecordingDump, SummaryStepDurationAndIrregularTimes) {
  std::vector<std::uint32_t> wrapping;  // 4300 s in 1 s steps: the time wraps after 4294 s
  for (std::uint32_t k = 0; k < 4300; ++k) wrapping.push_back(k * 1000000u);
  // Dropping the time at 10 s leaves one gap of one record. Read across the wrap, the last time is
  // 4299 s, so the duration of 4299000000 us exceeds 2^32.
  wrapping.erase(wrapping.begin() + 10);  // and one gap
  const struct {
    const char* what;
    std::vector<std::uint32_t> times;
    std::uint32_t step;
    std::uint64_t duration;
    std::size_t gaps, missing, irregular;
  } cases[] = {
      {"a gap at the first advance", {0, 3000, 4000, 5000}, 1000, 5000, 1, 2, 0},
      {"a wrap past 2^32 us", wrapping, 1000000, 4299000000u, 1, 1, 0},
      {"a repeated time", {0, 1000, 1000, 2000}, 1000, 2000, 0, 0, 1},
      {"a time that goes back", {0, 1000, 2000, 1500, 2500}, 1000, 3000, 0, 0, 1},
  };
  // The step is found even when the first advance is a gap (3000, then 1000 each time). Repeated
  // or backward times count as irregular, not as gaps. Duration is not the last time minus the
  // first: the backward case ends at 2500 yet lasts 3000.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::vector<float>> values(c.times.size(), std::vector<float>{1.0f});
    const auto summary = Summarise(DecodeRecords(FileOf(values, c.times), 1), 1);
    ASSERT_EQ(summary.recordings.size(), 1u);
    const RecordingSummary& r = summary.recordings[0];
    EXPECT_EQ(r.step, c.step);
    EXPECT_EQ(r.duration, c.duration);
    EXPECT_EQ(r.gaps, c.gaps);
    EXPECT_EQ(r.missing, c.missing);
    EXPECT_EQ(r.irregular, c.irregular);
  }
}

TEST(RecordingDump, SummaryNamesAGridThatTurnsFiner) {
  // 10000 us, then 3333 us from time 20000 (another sensor started on a finer type), with a gap
  // of three steps on the finer grid.
  const std::vector<std::uint32_t> times = {0, 10000, 20000, 23333, 26666, 29999, 39998, 43331};
  std::vector<std::vector<float>> values(times.size(), std::vector<float>{1.0f});
  // The step stays at the first grid of 10000, and the move to 3333 at 20000 counts as one grid
  // change rather than as irregular times. The jump from 29999 to 39998 (9999 us, three finer
  // steps) is one gap with two records missing.
  const auto summary = Summarise(DecodeRecords(FileOf(values, times), 1), 1);
  ASSERT_EQ(summary.recordings.size(), 1u);
  const RecordingSummary& r = summary.recordings[0];
  EXPECT_EQ(r.step, 10000u);
  EXPECT_EQ(r.grid_changes, 1u);
  EXPECT_EQ(r.last_step, 3333u);
  EXPECT_EQ(r.last_change_time, 20000u);
  EXPECT_EQ(r.gaps, 1u);
  EXPECT_EQ(r.missing, 2u);
  EXPECT_EQ(r.irregular, 0u);
  EXPECT_EQ(r.duration, 43331u);
  std::ostringstream text;
  WriteSummary(text, summary);
  EXPECT_NE(text.str().find("recording 1: records 8, time 0 .. 43331 us, duration 43331 us, grid "
                            "step 10000 us, grid changes 1 (last to 3333 us from 20000 us), gaps 1 "
                            "(2 records missing)\n"),
            std::string::npos)
      << text.str();
  // TimesFit accepts this file as one-value records, so a grid that turns finer does not fail the
  // time check.
  EXPECT_TRUE(TimesFit(FileOf(values, times), 1));
}

TEST(RecordingDump, ReadsInChunksInfersFromThePrefixAndChecksTheRest) {
  // 200,000 8-byte records: 1.6 MB, past both the read chunk and the inference prefix.
  constexpr std::uint32_t kCount = 200000;
  std::vector<std::vector<float>> values;
  std::vector<std::uint32_t> times;
  for (std::uint32_t i = 0; i < kCount; ++i) {
    values.push_back({static_cast<float>(i)});
    times.push_back(i * 100);
  }
  std::string bytes = FileOf(values, times);
  std::istringstream in(bytes);
  // The reader takes one value per sample and kCount records. The loop checks that each record
  // comes back in file order with its time and value, across the reader's chunk boundaries.
  RecordReader reader(in, 1, 0, kCount);
  Record record;
  std::uint32_t read = 0;
  bool in_order = true;
  while (reader.Next(record)) {
    in_order =
        in_order && record.time == read * 100 && record.values[0] == static_cast<float>(read);
    ++read;
  }
  EXPECT_EQ(read, kCount);
  EXPECT_TRUE(in_order);

  // A time repeated past the prefix: the size is inferred, the check over the whole file fails.
  const std::size_t past_prefix = (kInferencePrefix / 8 + 10) * 8;
  // Copying the previous record's time bytes over this record's time makes the time repeat.
  // Inference from the prefix still gives 1, but TimesFit checks the whole file and rejects it.
  bytes.replace(past_prefix, 4, bytes.substr(past_prefix - 8, 4));
  EXPECT_EQ(InferValuesPerSample(bytes), 1);
  EXPECT_FALSE(TimesFit(bytes, 1));
}

TEST(RecordingDump, TheTailIsCountedInWholeRecordsBeforeTheTornBytes) {
  const struct {
    const char* what;
    std::uint64_t size, trailing_zeros;
    int values;
    std::uint64_t records, zero_records, torn;
  } cases[] = {
      {"clean", 96, 0, 1, 12, 0, 0},
      {"torn", 100, 0, 1, 12, 0, 4},
      {"one zero record is a record", 96, 8, 1, 12, 0, 0},
      {"two zero records", 96, 16, 1, 10, 2, 0},
      {"zeros ending inside a record count whole records only", 96, 23, 1, 10, 2, 0},
      {"zero records and zero torn bytes", 100, 20, 1, 10, 2, 4},
      {"zero records before non-zero torn bytes are records", 100, 3, 1, 12, 0, 4},
      {"all zero", 48, 48, 2, 0, 4, 0},
      {"shorter than a record", 5, 0, 3, 0, 0, 5},
  };
  // torn_bytes is the size left over after whole records. Whole all-zero records just before it
  // are skipped when there are at least two, and a lone one stays a record. For example, 100 bytes
  // with 20 zeros at the end split as 10 × 8 + 2 × 8 + 4.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Layout layout = LayoutFor(c.size, c.trailing_zeros, c.values);
    EXPECT_EQ(layout.records, c.records);
    EXPECT_EQ(layout.zero_records, c.zero_records);
    EXPECT_EQ(layout.torn_bytes, c.torn);
    EXPECT_EQ(layout.ValidBytes() + layout.SkippedBytes(), c.size);
  }
  Layout both;
  both.values_per_sample = 2;
  both.records = 7;
  both.zero_records = 3;
  both.torn_bytes = 4;
  // Two values make 12-byte records, so 7 records end at offset 84, and 3 × 12 zero bytes plus 4
  // torn bytes make the 40 skipped.
  EXPECT_EQ(TailText(both),
            "the last 40 bytes from offset 84 (3 all-zero records and 4 bytes of a torn record)");
}

TEST(RecordingDump, CsvHasAHeaderAndExactValues) {
  std::ostringstream csv;
  // 16777217 is 2^24 + 1, which a float cannot hold, so the literal rounds to 16777216 and the CSV
  // shows the stored value. 0.1f prints as 0.1, not as a longer decimal.
  WriteCsv(csv, DecodeRecords(FileOf({{0.1f, -2.5f}, {16777217.0f, 7.1f}}, {0, 1000}), 2), 2);
  EXPECT_EQ(csv.str(), "time_us,v0,v1\n0,0.1,-2.5\n1000,16777216,7.1\n");
  EXPECT_EQ(FloatText(1e-7f), "1e-07");
}

}  // namespace
}  // namespace acqd::dump
