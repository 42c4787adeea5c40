// Measurement packets: decoding every layout, resampling onto the grid, the flush rule, the record
// bytes, and the bounds that keep a packet within its frame, the buffer and its time.
#include <cmath>
#include <cstring>
#include <filesystem>

#include "allocation_counter.h"
#include "protocol/data_format.h"
#include "protocol/wire_format.h"
#include "protocol_test_support.h"
#include "sensor_state_access.h"
#include "dev_access.h"

namespace acqd::test {
namespace {

constexpr std::int8_t kType1 = 1;  // context.timing.TypePeriods entry 0
constexpr std::uint32_t kGrid = 1000;

class MeasurementTest : public ProtocolTest {
 protected:
  void SetUp() override {
    ProtocolTest::SetUp();
    context.timing.TypePeriods[0] = 1000;
    Identify();
  }
  void Start(std::int32_t format, std::uint32_t grid = kGrid) {
    dev->StartRecording("data//rec.dat", format, grid);
  }
  // Ends the recording so that every record made so far is in the file.
  std::vector<Record> Finish(int values) {
    dev->StopRecording();
    return Records(values);
  }
};

TEST_F(MeasurementTest, EachLayoutDecodesItsSamples) {
  const struct {
    const char* name;
    std::int32_t format;
    int values;
    Bytes samples;
    std::vector<Record> records;
  } cases[] = {
      {"int16", kFormatInt16, 1, Int16Samples({-3, 32767}), {{0, {-3}}, {1000, {32767}}}},
      {"int32",
       kFormatInt32,
       1,
       Int32Samples({-100000, 2147483647}),
       {{0, {-100000}}, {1000, {2147483648.0f}}}},
      {"str32",
       kFormatStr32,
       2,
       Str32Samples({{9, 1}, {-1, 1}}, {{4, 2}}),
       {{0, {9, 4.1f}}, {1000, {-1, 4.1f}}}},
      {"2i32", kFormat2i32, 2, Int32Samples({1, -2, 3, 4}), {{0, {1, -2}}, {1000, {3, 4}}}},
      {"3i32",
       kFormat3i32,
       3,
       Int32Samples({1, 2, 3, -4, 5, -6}),
       {{0, {1, 2, 3}}, {1000, {-4, 5, -6}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir.path() / "data/rec.dat");
    Start(c.format);
    Handle(MeasFrame(kType1, 2, 0, c.samples));
    EXPECT_EQ(Finish(c.values), c.records);
  }
}

TEST_F(MeasurementTest, FormatNoneRecordsTheHeldValues) {
  SensorStateTestAccess::SetValuesPerSample(DevTestAccess::Sensor(*dev), 2);
  Start(kFormat3i32);
  Handle(MeasFrame(kType1, 1, 0, Int32Samples({7, 8, 9})));
  dev->StopRecording();
  Start(kFormatNone);  // keeps 3 values per sample; CurValues[0] starts over at 0
  Handle(MeasFrame(kType1, 2, 0, Int32Samples({1, 1, 1, 1, 1, 1})));
  EXPECT_EQ(Finish(3), (std::vector<Record>{{0, {7, 8, 9}}, {0, {0, 8, 9}}, {1000, {0, 8, 9}}}));
  EXPECT_TRUE(context.changes.CurDataChanged);
}

TEST_F(MeasurementTest, Str32ExpandsTheRunLengthSeries) {
  Start(kFormatStr32);
  Handle(MeasFrame(kType1, 6, 0, Str32Samples({{5, 3}, {-2, 2}}, {{7, 1}})));
  EXPECT_EQ(Finish(2), (std::vector<Record>{{0, {5, 7.1f}},
                                            {1000, {5, 0.1f}},
                                            {2000, {5, 0.1f}},
                                            {3000, {-2, 0.1f}},
                                            {4000, {-2, 0.1f}},
                                            {5000, {0, 0.1f}}}));
  EXPECT_EQ(dev->ReadSensor().CurValues[0], 0.0f);
  EXPECT_EQ(dev->ReadSensor().CurValues[1], 0.1f);
}

TEST_F(MeasurementTest, Str32SeriesAreCutAt200AndLaterSamplesDecodeAsZero) {
  Start(kFormatStr32);
  // First series: 127 ones and 127 twos (cut after 73 twos); second: 100 threes, 100 fours, then
  // 10 fives that no longer fit, and pairs with counts 0 and -1 that write nothing.
  Handle(MeasFrame(
      kType1, 255, 0,
      Str32Samples({{1, 127}, {2, 127}}, {{9, 0}, {9, -1}, {3, 100}, {4, 100}, {5, 10}})));
  const std::vector<Record> records = Finish(2);
  ASSERT_EQ(records.size(), 255u);
  EXPECT_EQ(records[99].values, (std::vector<float>{1, 3.1f}));
  EXPECT_EQ(records[126].values, (std::vector<float>{1, 4.1f}));
  EXPECT_EQ(records[127].values, (std::vector<float>{2, 4.1f}));
  EXPECT_EQ(records[199].values, (std::vector<float>{2, 4.1f}));
  for (std::size_t i = 200; i < 255; ++i)
    EXPECT_EQ(records[i].values, (std::vector<float>{0, 0.1f}));
}

TEST_F(MeasurementTest, Str32NegativePairCountsMeanNoPairs) {
  Start(kFormatStr32);
  // P = -1: no first series, and the second series starts at pair 0.
  Bytes samples = Str32Samples({}, {{6, 2}});
  samples[0] = 0xFF;
  Handle(MeasFrame(kType1, 2, 0, samples));
  EXPECT_EQ(Finish(2), (std::vector<Record>{{0, {0, 6.1f}}, {1000, {0, 6.1f}}}));
}

TEST_F(MeasurementTest, IntegersRoundToTheNearestFloatTiesToEven) {
  Start(kFormatInt32);
  Handle(MeasFrame(kType1, 4, 0,
                   Int32Samples({(1 << 24) + 1, (1 << 24) + 3, -((1 << 24) + 1), (1 << 24) + 2})));
  EXPECT_EQ(Finish(1), (std::vector<Record>{{0, {16777216.0f}},
                                            {1000, {16777220.0f}},
                                            {2000, {-16777216.0f}},
                                            {3000, {16777218.0f}}}));
}

TEST_F(MeasurementTest, NoSamplesStillFillsTheGapAndSignalsNewData) {
  Start(kFormatInt16);
  Handle(MeasFrame(kType1, 1, 0, Int16Samples({4})));
  context.changes.CurDataChanged = false;
  Handle(MeasFrame(kType1, 0, 3000));
  EXPECT_TRUE(context.changes.CurDataChanged);
  EXPECT_EQ(dev->ReadSensor().CurValues[0], 4.0f);
  EXPECT_EQ(dev->ReadSensor().RecClock, 3000u);
  EXPECT_EQ(Finish(1), (std::vector<Record>{{0, {4}}, {1000, {4}}, {2000, {4}}}));
}

TEST_F(MeasurementTest, SampleAtRecClockMakesTheRecordThereWithoutAGapRecord) {
  Start(kFormatInt16);
  Handle(MeasFrame(kType1, 2, 0, Int16Samples({1, 2})));
  Handle(MeasFrame(kType1, 1, 2000, Int16Samples({3})));
  EXPECT_EQ(Finish(1), (std::vector<Record>{{0, {1}}, {1000, {2}}, {2000, {3}}}));
}

TEST_F(MeasurementTest, SamplePeriodTwiceTheGridGivesTwoRecordsPerSample) {
  context.timing.TypePeriods[1] = 2000;
  Start(kFormatInt16);
  Handle(MeasFrame(2, 3, 0, Int16Samples({10, 20, 30})));
  EXPECT_EQ(Finish(1), (std::vector<Record>{
                           {0, {10}}, {1000, {20}}, {2000, {20}}, {3000, {30}}, {4000, {30}}}));
}

TEST_F(MeasurementTest, SamplePeriodHalfTheGridTakesTheFirstSampleAtOrAfterEachGridTime) {
  context.timing.TypePeriods[1] = 500;
  Start(kFormatInt16);
  Handle(MeasFrame(2, 6, 0, Int16Samples({10, 11, 12, 13, 14, 15})));
  EXPECT_EQ(Finish(1), (std::vector<Record>{{0, {10}}, {1000, {12}}, {2000, {14}}}));
}

TEST_F(MeasurementTest, TypePeriodOfZeroUsesTheGridStep) {
  context.timing.TypePeriods[4] = 0;
  Start(kFormatInt16, 400);
  Handle(MeasFrame(5, 3, 0, Int16Samples({1, 2, 3})));
  EXPECT_EQ(Finish(1), (std::vector<Record>{{0, {1}}, {400, {2}}, {800, {3}}}));
}

TEST_F(MeasurementTest, GapFillStopsAtTheThresholdAndSampleZeroCoversTheRest) {
  Start(kFormatInt16);  // FlushThreshold 100000 / 1000 = 100
  Handle(MeasFrame(kType1, 1, 0, Int16Samples({7})));
  Handle(MeasFrame(kType1, 1, 20000, Int16Samples({9})));
  const std::vector<Record> records = Finish(1);
  ASSERT_EQ(records.size(), 21u);
  // The gap fill ends once RecFill (8 + 8 per gap record) passes 100: 12 gap records.
  for (std::size_t i = 0; i <= 12; ++i) EXPECT_EQ(records[i], (Record{1000u * unsigned(i), {7}}));
  for (std::size_t i = 13; i <= 20; ++i) EXPECT_EQ(records[i], (Record{1000u * unsigned(i), {9}}));
}

TEST_F(MeasurementTest, DataTypesOutOfRangeUseOneSecondAndFlushAtOnce) {
  for (const std::int8_t dataType : {std::int8_t{0}, std::int8_t{20}, std::int8_t{-5}}) {
    SCOPED_TRACE(int(dataType));
    std::filesystem::remove(dir.path() / "data/rec.dat");
    Start(kFormatInt16, 250000);
    Handle(MeasFrame(dataType, 2, 0, Int16Samples({1, 2})));
    EXPECT_EQ(dev->ReadSensor().FlushThreshold, 1u);
    // Written by the packet itself, not only when the recording stops.
    EXPECT_EQ(Records(1),
              (std::vector<Record>{
                  {0, {1}}, {250000, {2}}, {500000, {2}}, {750000, {2}}, {1000000, {2}}}));
    dev->StopRecording();
  }
}

TEST_F(MeasurementTest, GridStepAbove100000MsHasThresholdZero) {
  context.timing.TypePeriods[0] = 200000;
  Start(kFormatInt16, 200000);
  Handle(MeasFrame(kType1, 1, 0, Int16Samples({4})));
  EXPECT_EQ(dev->ReadSensor().FlushThreshold, 0u);
  EXPECT_EQ(Records(1), (std::vector<Record>{{0, {4}}}));  // 8 + 1 > 0: written at once
  // A gap of two steps: the gap fill stops after its first record, sample 0 covers the rest.
  Handle(MeasFrame(kType1, 1, 600000, Int16Samples({5})));
  EXPECT_EQ(Records(1),
            (std::vector<Record>{{0, {4}}, {200000, {4}}, {400000, {5}}, {600000, {5}}}));
}

TEST_F(MeasurementTest, RecordBytesAreTimeThenFloatLittleEndian) {
  Start(kFormatNone);
  SensorStateTestAccess::SetCurValues(DevTestAccess::Sensor(*dev), 0, 2.5f);
  Handle(MeasFrame(kType1, 0, 2000));
  dev->StopRecording();
  EXPECT_EQ(Hex(File()), "00 00 00 00 00 00 20 40 E8 03 00 00 00 00 20 40");
}

TEST_F(MeasurementTest, RecordsWaitUntilTheyPassTheFlushThreshold) {
  Start(kFormatInt16);
  Handle(MeasFrame(kType1, 10, 0, Int16Samples({0, 1, 2, 3, 4, 5, 6, 7, 8, 9})));
  EXPECT_EQ(dev->ReadSensor().RecFill, 80u);  // 80 + 10 is not greater than 100
  EXPECT_FALSE(dir.Exists("data/rec.dat"));
  Handle(MeasFrame(kType1, 10, 10000, Int16Samples({10, 11, 12, 13, 14, 15, 16, 17, 18, 19})));
  EXPECT_EQ(dev->ReadSensor().RecFill, 0u);
  const std::vector<Record> records = Records(1);
  ASSERT_EQ(File().size(), 160u);
  for (std::size_t i = 0; i < 20; ++i)
    EXPECT_EQ(records[i], (Record{1000u * unsigned(i), {float(i)}}));
}

TEST_F(MeasurementTest, RecordsWaitForAMissingDataFolderAndNothingIsLost) {
  std::filesystem::remove_all(dir.path() / "data");
  Start(kFormatInt16);
  for (std::uint32_t packet = 0; packet < 5; ++packet) {
    Handle(MeasFrame(kType1, 20, packet * 20000, Bytes(40, 1)));
  }
  context.writer.Flush();
  EXPECT_EQ(context.writer.Snapshot().at(0).bytes_queued, 800u);
  EXPECT_EQ(log.CountPrefix("Cannot open recording file data//rec.dat"), 1);

  std::filesystem::create_directory(dir.path() / "data");
  Handle(MeasFrame(kType1, 20, 100000, Bytes(40, 1)));
  const std::vector<Record> records = Records(1);
  ASSERT_EQ(records.size(), 120u);
  for (std::size_t i = 0; i < records.size(); ++i) EXPECT_EQ(records[i].time, 1000u * i);
}

TEST_F(MeasurementTest, TheBufferIsWrittenOutBeforeItWouldOverflow) {
  Start(kFormatInt16);
  // Data type 0: one-second samples on a 1 ms grid, 19001 records of 8 bytes from one packet.
  Handle(MeasFrame(0, 20, 0, Bytes(40, 0)));
  const std::vector<Record> records = Finish(1);
  ASSERT_EQ(records.size(), 19001u);
  for (std::size_t i = 0; i < records.size(); ++i) ASSERT_EQ(records[i].time, 1000u * i);
}

// The reader's buffer hands over whenever it is full; the writer holds far more than that.
TEST_F(MeasurementTest, AMissingFileCostsNoRecordsWhileTheWriterHasRoom) {
  std::filesystem::remove_all(dir.path() / "data");
  Start(kFormatInt16);
  Handle(MeasFrame(0, 20, 0, Bytes(40, 0)));
  Handle(MeasFrame(0, 20, 20000000, Bytes(40, 0)));
  context.writer.Flush();
  EXPECT_EQ(log.CountPrefix("Cannot open recording file data//rec.dat"), 1);
  EXPECT_EQ(log.CountPrefix("Recording buffer full"), 0);
  EXPECT_EQ(context.writer.Snapshot().at(0).records_dropped, 0u);

  std::filesystem::create_directory(dir.path() / "data");
  const std::vector<Record> records = Finish(1);
  // The first packet's 19001 records, the grid steps up to the second packet's T0 filled with the
  // held value, and the second packet's 19001.
  ASSERT_EQ(records.size(), 20000u + 19001);
  for (std::size_t i = 0; i < records.size(); ++i) ASSERT_EQ(records[i].time, 1000u * i);
}

TEST_F(MeasurementTest, ARecordingRunsOnAcrossTheWrapOfItsClock) {
  Start(kFormatInt16);
  const std::uint32_t nearWrap = 0xFFFFFFFFu - 4999;  // 5000 us before the wrap
  SensorStateTestAccess::SetRecClock(DevTestAccess::Sensor(*dev), nearWrap);
  for (std::uint32_t packet = 0; packet < 4; ++packet) {
    Handle(MeasFrame(kType1, 3, nearWrap + packet * 3000,
                     Int16Samples({std::int16_t(3 * packet), std::int16_t(3 * packet + 1),
                                   std::int16_t(3 * packet + 2)})));
  }
  const std::vector<Record> records = Finish(1);
  ASSERT_EQ(records.size(), 12u);
  for (std::uint32_t i = 0; i < 12; ++i) {
    EXPECT_EQ(records[i], (Record{nearWrap + 1000 * i, {float(i)}})) << i;
  }
  EXPECT_EQ(records[5].time, 0u);
}

TEST_F(MeasurementTest, AFullRecordingCrossesTheWrapWithItsGridUnbroken) {
  const std::uint32_t step = 1u << 28;  // 16 grid steps per 2^32
  context.timing.TypePeriods[0] = static_cast<std::int32_t>(step);
  Start(kFormatInt16, step);
  for (std::uint32_t k = 0; k < 40; ++k)
    Handle(MeasFrame(kType1, 1, k * step, Int16Samples({std::int16_t(k)})));
  const std::vector<Record> records = Finish(1);
  ASSERT_EQ(records.size(), 40u);
  for (std::uint32_t k = 0; k < 40; ++k) EXPECT_EQ(records[k], (Record{k * step, {float(k)}}));
}

// --- Which packets belong to the stream (StreamTimeline, wired in)
// --------------------------------

// Packets of 10 int16 samples at 1 ms on the 1 ms grid: packet k holds the values 10k .. 10k+9.
Bytes Packet(std::uint32_t t0, int k) {
  Payload samples;
  for (int i = 0; i < 10; ++i) samples.S16(static_cast<std::int16_t>(10 * k + i));
  return MeasFrame(kType1, 10, t0, samples.bytes());
}

// Records with times from `time` on, one per grid step, the values `first`, `first` + 1, ...
std::vector<Record> Series(std::uint32_t time, int first, int count) {
  std::vector<Record> records;
  for (int i = 0; i < count; ++i) {
    records.push_back({time + kGrid * static_cast<std::uint32_t>(i), {float(first + i)}});
  }
  return records;
}

std::vector<Record> operator+(std::vector<Record> a, const std::vector<Record>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(MeasurementTest, OneGarbledT0CostsOnlyItsOwnPacket) {
  // Far ahead, half the clock away, and 120 ms behind where it is due.
  for (const std::uint32_t garbled : {10000000u + 20000u, 1u << 31, 0u - 100000u}) {
    SCOPED_TRACE(garbled);
    std::filesystem::remove(dir.path() / "data/rec.dat");
    Start(kFormatInt16);
    Handle(Packet(0, 0));
    Handle(Packet(10000, 1));
    Handle(Packet(garbled, 2));
    Handle(Packet(20000, 3));
    Handle(Packet(30000, 4));
    // Ahead or behind alike: dropped, and the next packet is taken where it is due.
    EXPECT_EQ(Finish(1), Series(0, 0, 20) + Series(20000, 30, 20));
    EXPECT_EQ(log.CountPrefix("Packet of type 65 from UIN 1001 dropped: T0=" +
                              std::to_string(garbled) + " does not continue the stream"),
              1);
  }
}

TEST_F(MeasurementTest, AGapTooLongToFillIsLeftInTheRecordTimesAndTheStreamGoesOn) {
  Start(kFormatInt16);
  Handle(Packet(0, 0));
  const std::uint32_t later = 600000000;  // 10 minutes: 600,000 grid steps
  Handle(Packet(later, 1));
  Handle(Packet(later + 10000, 2));
  Handle(Packet(later + 20000, 3));
  EXPECT_EQ(Finish(1), Series(0, 0, 10) + Series(later, 10, 30));
  EXPECT_EQ(log.CountPrefix("Recording file data//rec.dat: a gap of 599990000 us in the stream is "
                            "left as a gap in the record times"),
            1);
}

TEST_F(MeasurementTest, AShorterGapIsFilledOnceTheNextPacketsConfirmIt) {
  Start(kFormatInt16);
  Handle(Packet(0, 0));
  Handle(Packet(100000, 1));  // 90 grid steps later
  Handle(Packet(110000, 2));
  EXPECT_EQ(dev->ReadSensor().RecClock, 10000u);  // set aside for now
  Handle(Packet(120000, 3));
  const std::vector<Record> records = Finish(1);
  ASSERT_EQ(records.size(), 130u);
  for (std::uint32_t i = 0; i < 130; ++i) EXPECT_EQ(records[i].time, kGrid * i);
  // The gap: the held value for the first records, the rest by the flush rule sample 0's.
  EXPECT_EQ(records[10].values[0], 9.0f);
  EXPECT_EQ(records[99].values[0], 10.0f);
  EXPECT_EQ(records.back().values[0], 39.0f);
  EXPECT_EQ(log.CountPrefix("Recording file data//rec.dat: a gap of 90 grid steps in the stream is "
                            "filled with the values held before it"),
            1);
}

TEST_F(MeasurementTest, ASensorWhoseClockStartsAgainIsFollowedAndTimesNeverGoBack) {
  Start(kFormatInt16);
  for (int k = 0; k < 10; ++k) Handle(Packet(10000 * k, k));      // 100 ms
  for (int k = 0; k < 3; ++k) Handle(Packet(10000 * k, 10 + k));  // reset: T0 back to 0
  // The new time base goes on at the next grid time, 100 ms, with its first packet.
  EXPECT_EQ(Finish(1), Series(0, 0, 130));
  EXPECT_EQ(
      log.CountPrefix("Recording file data//rec.dat: the sensor's clock went back by 100000 us; "
                      "recorded on from time 100000"),
      1);
}

TEST_F(MeasurementTest, PacketsOfTheOldStreamAfterAStartStayOutOfTheNewRecording) {
  Start(kFormatInt16);
  for (int k = 0; k < 3; ++k) Handle(Packet(10000 * k, k));
  Start(kFormatInt16);         // a new "start" while the sensor still streams
  Handle(Packet(5000000, 7));  // still on the line: the old stream's packets
  Handle(Packet(5010000, 8));
  Handle(Packet(0, 20));  // the new stream from its first sample
  Handle(Packet(10000, 21));
  EXPECT_EQ(Finish(1), Series(0, 0, 30) + Series(0, 200, 20));
  EXPECT_EQ(log.CountPrefix("Packet of type 65 from UIN 1001 dropped: T0=5000000 does not begin "
                            "the recording"),
            1);
}

TEST_F(MeasurementTest, APacketWhoseSamplesSpanTooManyGridStepsIsDropped) {
  // Data type 0: one-second samples.  Two of them from T0 0 span 1 s: on a 4 us grid 250,001
  // records, within the bound; on a 3 us grid 333,334, beyond it.
  for (const std::uint32_t grid : {4u, 3u}) {
    SCOPED_TRACE(grid);
    std::filesystem::remove(dir.path() / "data/rec.dat");
    Start(kFormatInt16, grid);
    Handle(MeasFrame(0, 2, 0, Int16Samples({1, 2})));
    const std::size_t records = Finish(1).size();
    EXPECT_EQ(records, grid == 4 ? 250001u : 0u);
  }
  EXPECT_EQ(
      log.CountPrefix("Packet of type 65 from UIN 1001 dropped: T0=0 would make 333334 records"),
      1);
}

// A refused packet's grid times are left out, and the clock moves past them with the stream, so
// the packets after it are recorded at their own times instead of all being refused too.
TEST_F(MeasurementTest, AfterARefusedPacketTheStreamIsRecordedOn) {
  Start(kFormatInt16, 4);  // data type 0: one-second samples on a 4 us grid
  Handle(MeasFrame(0, 1, 0, Int16Samples({1})));
  Handle(MeasFrame(0, 2, 1000000, Int16Samples({2, 3})));  // 500,000 records: refused
  Handle(MeasFrame(0, 1, 3000000, Int16Samples({4})));     // 250,000 records
  const std::vector<Record> records = Finish(1);
  ASSERT_EQ(records.size(), 1u + 250000u);
  EXPECT_EQ(records[0], (Record{0, {1.0f}}));
  EXPECT_EQ(records[1].time, 2000004u);  // the first grid time after the refused packet
  EXPECT_EQ(records.back(), (Record{3000000, {4.0f}}));
}

// A packet behind the stream is set aside like one ahead of it: it neither makes records nor
// touches the held values (its samples would otherwise stand in the next gap's records).
TEST_F(MeasurementTest, APacketBehindTheStreamChangesNothing) {
  Start(kFormatInt16);
  Handle(MeasFrame(kType1, 3, 0, Int16Samples({1, 2, 3})));
  // T0 2^31 + 1000 ahead in unsigned terms is 2^31 - 1000 behind: no records.
  Handle(MeasFrame(kType1, 2, 0x80000000u + 4000u, Int16Samples({8, 9})));
  EXPECT_EQ(dev->ReadSensor().CurValues[0], 3.0f);
  EXPECT_EQ(dev->ReadSensor().RecClock, 3000u);
  EXPECT_EQ(Finish(1).size(), 3u);
}

TEST_F(MeasurementTest, PacketsThatNeedMorePayloadThanTheirLengthAreDropped) {
  const struct {
    const char* name;
    std::int32_t format;
    Bytes frame;
  } cases[] = {
      {"int16, N=3 in 4 bytes", kFormatInt16, MeasFrame(kType1, 3, 0, Int16Samples({1, 2}))},
      {"int32, N=2 in 7 bytes", kFormatInt32, MeasFrame(kType1, 2, 0, Bytes(7, 1))},
      {"2i32, N=1 in 4 bytes", kFormat2i32, MeasFrame(kType1, 1, 0, Int32Samples({1}))},
      {"3i32, N=1 in 8 bytes", kFormat3i32, MeasFrame(kType1, 1, 0, Int32Samples({1, 2}))},
      {"str32 without P and Q", kFormatStr32, MeasFrame(kType1, 1, 0, Bytes{2})},
      {"str32, P=2 with one pair", kFormatStr32,
       [] {
         Bytes samples = Str32Samples({{1, 1}}, {});
         samples[0] = 2;
         return MeasFrame(kType1, 1, 0, samples);
       }()},
      {"str32, Q=3 with two pairs", kFormatStr32,
       [] {
         Bytes samples = Str32Samples({}, {{1, 1}, {2, 1}});
         samples[1] = 3;
         return MeasFrame(kType1, 1, 0, samples);
       }()},
      {"no T0", kFormatNone, Frame(65, Payload().U16(0).U8(1).U8(0).U16(0).bytes())},
      // The frame ends before the data type (offset 6) and N (offset 7): neither may be read.
      {"L=0", kFormatInt16, Frame(65, Bytes{})},
      {"L=1", kFormatInt16, Frame(65, Bytes{0})},
      {"L=2, data type and N but nothing after", kFormatInt16, Frame(65, Bytes{0, 0})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Start(c.format);
    SensorStateTestAccess::SetCurValues(DevTestAccess::Sensor(*dev), 1, 0);
    context.changes.CurDataChanged = false;
    Handle(c.frame);
    EXPECT_FALSE(context.changes.CurDataChanged);
    EXPECT_EQ(dev->ReadSensor().RecFill, 0u);
    EXPECT_EQ(dev->ReadSensor().RecClock, 0u);
    EXPECT_EQ(dev->ReadSensor().CurValues[0], 0.0f);
    EXPECT_EQ(dev->ReadSensor().CurValues[1], 0.0f);
    dev->StopRecording();
  }
  // One message per streak of malformed packets.
  EXPECT_EQ(log.CountPrefix("Packet of type 65 from UIN 1001 dropped: "), 1);
}

TEST_F(MeasurementTest, PacketsAreIgnoredUnlessIdentifiedRecordingAndOnAGrid) {
  // Not recording.
  Handle(MeasFrame(kType1, 1, 0, Int16Samples({5})));
  EXPECT_FALSE(context.changes.CurDataChanged);
  // Recording, but minPeriod reads 0 (never set): ignored, no division by 0.
  Start(kFormatInt16, 0);
  ASSERT_EQ(context.timing.minPeriod, 0u);
  Handle(MeasFrame(kType1, 1, 0, Int16Samples({5})));
  EXPECT_FALSE(context.changes.CurDataChanged);
  EXPECT_EQ(dev->ReadSensor().RecFill, 0u);
  // Not identified.
  Dev other(context.Link());
  other.StartRecording("data//other.dat", kFormatInt16, kGrid);
  const Bytes frame = MeasFrame(kType1, 1, 0, Int16Samples({5}));
  other.HandlePacket(frame.data());
  EXPECT_FALSE(context.changes.CurDataChanged);
  EXPECT_EQ(other.ReadSensor().RecFill, 0u);
}

TEST_F(MeasurementTest, AStreamIsFramedDecodedAndRecordedWithoutAllocating) {
  // A full line: int32 packets of 61 samples, the sample period equal to the grid step.
  constexpr std::uint32_t kPeriod = 15;
  constexpr int kSamples = 61;
  constexpr int kPackets = 300;
  context.timing.TypePeriods[0] = kPeriod;
  Start(kFormatInt32, kPeriod);
  Bytes stream;
  for (int packet = 0; packet < kPackets; ++packet) {
    Payload samples;
    for (int i = 0; i < kSamples; ++i) samples.S32(packet * kSamples + i);
    const Bytes frame = MeasFrame(kType1, kSamples, packet * kSamples * kPeriod, samples.bytes());
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  auto framer = std::make_unique<FrameAssembler>(
      [this](const std::uint8_t* frame) { dev->HandlePacket(frame); });
  const std::uint64_t before = AllocationsOnThisThread();
  std::size_t* volatile probe = new std::size_t(0);  // the counter counts
  delete probe;
  // As the reader gets it: reads of 1500 bytes, about 5 ms of a line at 3,000,000 baud.
  for (std::size_t at = 0; at < stream.size(); at += 1500) {
    const std::size_t count = std::min<std::size_t>(1500, stream.size() - at);
    std::memcpy(framer->PrepareRead(count), stream.data() + at, count);
    ASSERT_FALSE(framer->CommitRead(count));
    framer->Process();
  }
  EXPECT_EQ(AllocationsOnThisThread(), before + 1);
  const std::vector<Record> records = Finish(1);
  ASSERT_EQ(records.size(), std::size_t{kPackets} * kSamples);
  for (std::size_t k = 0; k < records.size(); ++k) {
    ASSERT_EQ(records[k], (Record{static_cast<std::uint32_t>(k * kPeriod), {float(k)}})) << k;
  }
}

TEST_F(MeasurementTest, AnIdentificationWritesTheRecordsOfTheRunningRecording) {
  Start(kFormatInt16);
  Handle(MeasFrame(kType1, 3, 0, Int16Samples({1, 2, 3})));
  ASSERT_EQ(dev->ReadSensor().RecFill, 24u);
  dir.WriteFile("settings/Types.txt", R"([{"type": 3, "subType": 1, "dataFormat": "3i32"}])");
  Identify();
  EXPECT_EQ(dev->ReadSensor().RecFill, 0u);
  EXPECT_EQ(Records(1), (std::vector<Record>{{0, {1}}, {1000, {2}}, {2000, {3}}}));
  EXPECT_EQ(dev->ReadSensor().ValuesPerSample,
            3);                               // the new layout came after the records were out
  EXPECT_FALSE(dev->ReadSensor().Recording);  // another layout: the recording ended at once
}

}  // namespace
}  // namespace acqd::test
