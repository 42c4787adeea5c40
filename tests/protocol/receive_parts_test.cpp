// The pure parts of the receive path on their own: sample decoding, resampling onto the grid, the
// record buffer over a scripted sink, and the type table.  No files, no globals, no log.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "base/json.h"
#include "protocol/data_format.h"
#include "protocol/record_buffer.h"
#include "protocol/resampler.h"
#include "protocol/sample_decoder.h"
#include "protocol/type_table.h"
#include "protocol_test_support.h"

namespace acqd::test {
namespace {

TEST(SampleDecoderTest, EachLayoutDecodesItsValues) {
  struct Case {
    const char* name;
    std::int32_t format;
    Bytes samples;
    int values_per_sample;
    std::vector<std::vector<float>> expected;  // per sample, the values it sets
  };
  // 16777217 is 2^24 + 1, which a float cannot hold, so the int32 case expects it rounded to
  // 16777216. The unknown format 9 still decodes with zero values per sample, so only its header
  // is checked.
  const Case cases[] = {
      {"int16", kFormatInt16, Int16Samples({-2, 300}), 1, {{-2}, {300}}},
      {"int32", kFormatInt32, Int32Samples({16777217, -5}), 1, {{16777216.0f}, {-5}}},
      {"2i32", kFormat2i32, Int32Samples({1, -1, 2, -2}), 2, {{1, -1}, {2, -2}}},
      {"3i32", kFormat3i32, Int32Samples({1, 2, 3, 4, 5, 6}), 3, {{1, 2, 3}, {4, 5, 6}}},
      {"str32",
       kFormatStr32,
       Str32Samples({{7, 1}, {8, 5}}, {{-3, 2}}),
       2,
       {{7, -2.9f}, {8, -2.9f}}},
      {"unknown", 9, {}, 0, {{}, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case uses the same header (data type 4, N = 2, T0 = 123456), so the header checks
    // below are the same for all layouts; only the sample bytes and the format differ.
    const Bytes frame = MeasFrame(4, 2, 123456, c.samples);
    DecodedPacket packet;
    ASSERT_EQ(DecodeSamples(frame.data(), c.format, packet), DecodeStatus::kOk);
    EXPECT_EQ(packet.data_type, 4);
    EXPECT_EQ(packet.t0, 123456u);
    EXPECT_EQ(packet.count, 2u);
    // ASSERT rather than EXPECT, so a wrong width stops the case before the loop indexes expected
    // or samples past what the case holds.
    ASSERT_EQ(packet.values_per_sample, c.values_per_sample);
    for (unsigned i = 0; i < 2; ++i) {
      for (int v = 0; v < c.values_per_sample; ++v) {
        EXPECT_FLOAT_EQ(packet.samples[i][v], c.expected[i][v]) << "sample " << i << " value " << v;
      }
    }
  }
}

TEST(SampleDecoderTest, APacketShorterThanItsSamplesIsRefused) {
  DecodedPacket packet;
  // Three int32 samples announced, two given.
  const Bytes frame = MeasFrame(1, 3, 0, Int32Samples({1, 2}));
  EXPECT_EQ(DecodeSamples(frame.data(), kFormatInt32, packet), DecodeStatus::kShortPayload);
  // The announced N is stored in the packet even though the packet is refused.
  EXPECT_EQ(packet.count, 3u);
  // A str32 packet without room for P and Q.
  const Bytes bare = MeasFrame(1, 1, 0);
  // With N = 1 but no sample bytes at all, str32 is refused before any pair is read, since its
  // block must at least start with P and Q.
  EXPECT_EQ(DecodeSamples(bare.data(), kFormatStr32, packet), DecodeStatus::kShortPayload);
}

// Collects records; passes its threshold after `threshold` records.
struct VectorSink {
  // Only values[0] is kept, so each collected Record has one value, matching the Packet helper
  // below.
  void Append(std::uint32_t time, const float* values) { records.push_back({time, {values[0]}}); }
  // Strictly greater, so with threshold 2 the sink passes its threshold from the third record on.
  bool PastFlushThreshold() const { return records.size() > threshold; }
  std::vector<Record> records;
  std::size_t threshold = 1000;
};

// Builds a decoded packet with one value per sample, one sample per entry of values; data_type is
// left at its default.
DecodedPacket Packet(std::uint32_t t0, std::vector<float> values) {
  DecodedPacket packet;
  packet.t0 = t0;
  packet.count = static_cast<unsigned>(values.size());
  packet.values_per_sample = 1;
  for (std::size_t i = 0; i < values.size(); ++i) packet.samples[i][0] = values[i];
  return packet;
}

TEST(ResamplerTest, GapsCarryTheHeldValueAndSamplesFillTheGridUpToThemselves) {
  Resampler resampler;
  VectorSink sink;
  const Resampler::Timing timing{1000, 2000};  // samples every 2 ms on a 1 ms grid
  const DecodedPacket first = Packet(0, {1, 2});
  resampler.Emit(first, resampler.Place(first.t0, first.count, timing), timing, sink);
  const DecodedPacket later = Packet(6000, {3});
  // The second packet's T0 is 6000, so the grid points 2000 to 5000 carry the held value 2 before
  // the sample 3 lands at 6000.
  resampler.Emit(later, resampler.Place(later.t0, later.count, timing), timing, sink);
  EXPECT_EQ(
      sink.records,
      (std::vector<Record>{
          {0, {1}}, {1000, {2}}, {2000, {2}}, {3000, {2}}, {4000, {2}}, {5000, {2}}, {6000, {3}}}));
  // The clock ends one grid step past the last record: 6000 + 1000 = 7000.
  EXPECT_EQ(resampler.Clock(), 7000u);
}

TEST(ResamplerTest, GapFillStopsAtTheFlushThresholdAndTheSampleCoversTheRest) {
  Resampler resampler;
  VectorSink sink;
  sink.threshold = 2;
  const Resampler::Timing timing{1000, 1000};
  const DecodedPacket packet = Packet(10000, {7});
  resampler.Emit(packet, resampler.Place(packet.t0, packet.count, timing), timing, sink);
  ASSERT_EQ(sink.records.size(), 11u);
  // Threshold 2 passes after the third record, so only 0, 1000 and 2000 get the held value, which
  // is 0 in a fresh resampler.
  EXPECT_EQ(sink.records[2], (Record{2000, {0}}));
  // From 3000 on, the sample's value 7 covers the rest: 8 records up to 10000, for 11 in all.
  EXPECT_EQ(sink.records[3], (Record{3000, {7}}));
}

TEST(ResamplerTest, PlacementDecidesByTheSignedDistanceToTheClock) {
  Resampler resampler;
  const Resampler::Timing timing{1000, 1000};
  struct Case {
    std::uint32_t t0;
    bool accepted;
    std::int64_t records;
  };
  const Case cases[] = {
      {0, true, 2},                                // two samples at 0 and 1000
      {0xFFFFF000u, true, 0},                      // behind the clock: nothing new
      {1000u * (1u << 18), false, (1 << 18) + 2},  // further ahead than one packet may reach
      {0x80000000u, true, 0},                      // 2^31 ahead reads as behind
  };
  // No Emit runs between cases, so each placement is measured against the fresh clock at 0. For
  // the third case, records is 2^18 grid steps plus the 2 samples, reported even though the packet
  // is refused.
  for (const Case& c : cases) {
    const Resampler::Placement placement = resampler.Place(c.t0, 2, timing);
    EXPECT_EQ(placement.accepted, c.accepted) << c.t0;
    EXPECT_EQ(placement.records, c.records) << c.t0;
  }
}

// Takes appends as scripted: each outcome once, then everything.
class ScriptedSink final : public RecordSink {
 public:
  AppendOutcome Append(const std::uint8_t* data, std::size_t size) override {
    // With no script left, everything offered is written and the outcome is done.
    AppendOutcome outcome{AppendOutcome::kDone, size, 0};
    if (!script.empty()) {
      outcome = script.front();
      script.pop_front();
      // A scripted count is clamped to the bytes offered, so written never takes more than Append
      // received.
      outcome.written = std::min(outcome.written, size);
    }
    written.append(reinterpret_cast<const char*>(data), outcome.written);
    return outcome;
  }
  std::deque<AppendOutcome> script;
  std::string written;
};

class Failures final : public RecordBuffer::FailureReport {
 public:
  void RecordFailure(RecordBuffer::Failure failure, int error, std::uint32_t held) override {
    seen.push_back({failure, error, held});
  }
  struct Seen {
    RecordBuffer::Failure failure;
    int error;
    std::uint32_t held;
  };
  std::vector<Seen> seen;
};

TEST(RecordBufferTest, AShortAppendKeepsOnlyTheUnwrittenBytes) {
  ScriptedSink sink;
  Failures failures;
  RecordBuffer buffer(sink, failures);
  const float values[Resampler::kMaxValues] = {1.5f};
  for (std::uint32_t t = 0; t < 3; ++t) buffer.Append(t, values);
  sink.script = {{AppendOutcome::kWriteFailed, 10, 5}};
  EXPECT_FALSE(buffer.WriteOut());
  // Three 8-byte records make 24 bytes; 10 were written, so 24 - 10 = 14 stay held.
  EXPECT_EQ(buffer.Fill(), 14u);
  ASSERT_EQ(failures.seen.size(), 1u);
  EXPECT_EQ(failures.seen[0].failure, RecordBuffer::Failure::kWrite);
  EXPECT_EQ(failures.seen[0].held, 14u);
  // The script is empty now, so this write-out takes all 14 held bytes.
  EXPECT_TRUE(buffer.WriteOut());
  EXPECT_EQ(sink.written.size(), 24u);  // every byte once, in order
  // Bytes 8 to 11 are the second record's time, 1, little-endian, which shows the held bytes
  // continue exactly where the partial write stopped.
  EXPECT_EQ(sink.written.substr(8, 4), std::string("\x01\x00\x00\x00", 4));
  // The counters the status file shows: bytes that reached the file, whether writes fail now.
  EXPECT_EQ(buffer.BytesWritten(), 24u);
  EXPECT_FALSE(buffer.Failing());
}

TEST(RecordBufferTest, AFullBufferThatCannotBeWrittenDropsNewerRecordsReportedOnce) {
  ScriptedSink sink;
  Failures failures;
  RecordBuffer buffer(sink, failures);
  buffer.BeginPacket(1000);
  const float values[Resampler::kMaxValues] = {};
  // kCapacity / 8 records of 8 bytes fill the buffer exactly.
  for (std::size_t i = 0; i < RecordBuffer::kCapacity / 8; ++i) buffer.Append(0, values);
  sink.script = {{AppendOutcome::kOpenFailed, 0, 13}};
  buffer.Append(1, values);  // the write-out fails: this record and the next are dropped
  buffer.Append(2, values);
  EXPECT_EQ(buffer.Fill(), RecordBuffer::kCapacity);
  ASSERT_EQ(failures.seen.size(), 2u);
  EXPECT_EQ(failures.seen[0].failure, RecordBuffer::Failure::kOpen);
  EXPECT_EQ(failures.seen[0].error, 13);
  // The second record dropped adds no further report; only the first drop reports kFull.
  EXPECT_EQ(failures.seen[1].failure, RecordBuffer::Failure::kFull);
  buffer.EndPacket(1, true);  // no further try within the packet
  // The script is empty, so any write attempt would have succeeded; nothing written proves
  // EndPacket did not try.
  EXPECT_EQ(sink.written, "");
  EXPECT_TRUE(buffer.Failing());
  EXPECT_EQ(buffer.RecordsDropped(), 2u);
  EXPECT_EQ(buffer.BytesWritten(), 0u);
  EXPECT_TRUE(buffer.WriteOut());  // the folder is back
  EXPECT_FALSE(buffer.Failing());
  EXPECT_EQ(buffer.BytesWritten(), RecordBuffer::kCapacity);
  buffer.NewFile();  // a new recording counts afresh
  EXPECT_EQ(buffer.BytesWritten(), 0u);
  EXPECT_EQ(buffer.RecordsDropped(), 0u);
}

TEST(TypeTableTest, TheLastMatchingEntryGivesTheLayout) {
  // The entry 7 is not an object and is passed over without failing the parse.
  const TypeTable table = TypeTable::Parse(
      R"([{"type": 3, "subType": 1, "dataFormat": "int16"}, 7,
          {"type": 3, "subType": 1, "dataFormat": "3i32"},
          {"type": 3, "subType": 1, "dataFormat": "bogus"},
          {"type": 65539, "subType": 1, "dataFormat": "int32"},
          {"subType": 2, "dataFormat": "2i32"}])");
  const auto three = table.Lookup(3, 1, 1);
  ASSERT_TRUE(three.has_value());
  // The 65539 entry does not match type 3, otherwise the format would be int32; the type is not
  // cut to 16 bits.
  EXPECT_EQ(three->format, kFormatNone);           // the last match names no format
  EXPECT_EQ(three->values_per_sample, 3);          // ... and keeps the size before it
  const auto absent_type = table.Lookup(0, 2, 1);  // a missing "type" reads as 0
  ASSERT_TRUE(absent_type.has_value());
  EXPECT_EQ(absent_type->format, kFormat2i32);
  // Only the typeless entry has subType 2, and its type reads 0, so 3/2 finds nothing.
  EXPECT_FALSE(table.Lookup(3, 2, 1).has_value());
  // A JSON object instead of an array parses but yields no entries; only malformed JSON throws.
  EXPECT_FALSE(TypeTable::Parse("{}").Lookup(0, 0, 1).has_value());
  EXPECT_THROW(TypeTable::Parse("[{"), JsonParseError);
}

// What is odd in Types.txt but still used is noted for the log, one line each.
TEST(TypeTableTest, OddEntriesAreNotedAndKeepTheirMeaning) {
  struct Case {
    const char* text;
    std::vector<std::string> notes;
    std::uint16_t type, sub_type;
    bool matches;  // whether type/sub_type finds a layout
  };
  const Case cases[] = {
      {R"([{"type": 1, "subType": 1, "dataFormat": "int32"}])", {}, 1, 1, true},
      {R"([{"type": 1.0, "subType": 1, "dataFormat": "int32"}])",
       {"entry 0: \"type\" is 1.0, a number with a fraction where a whole number is meant; it "
        "counts as absent (0)"},
       1,
       1,
       false},
      {R"([{"type": 2, "subType": 1e0, "dataFormat": "int32"}])",
       {"entry 0: \"subType\" is 1.0, a number with a fraction where a whole number is meant; "
        "it counts as absent (0)"},
       2,
       0,
       true},
      {R"([{"type": 1, "type": 2, "subType": 1, "dataFormat": "int32"}])",
       {"member \"[0].type\" is given more than once; the first one counts"},
       1,
       1,
       true},
      {R"([{"type": 1, "subType": 1, "dataFormat": "int16"}, {"type": 5, "subType": 1},
          {"type": 1, "subType": 1, "dataFormat": "int32"}])",
       {"entry 2 is for type 1/1 again; the last such entry counts"},
       1,
       1,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const TypeTable table = TypeTable::Parse(c.text);
    // Notes are compared in full, so a missing or extra note fails the case; the well-formed first
    // case expects none, and the entry without dataFormat adds no note.
    EXPECT_EQ(table.Notes(), c.notes);
    // A 1.0 type counts as 0, so 1/1 misses, while the subType 1e0 also reads as 0 and matches
    // 2/0.
    EXPECT_EQ(table.Lookup(c.type, c.sub_type, 1).has_value(), c.matches);
  }
}

}  // namespace
}  // namespace acqd::test
