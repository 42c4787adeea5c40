// The reader thread handles packets while the main thread starts, stops and reads recordings:
// every record reaches its file once, in order, and (under ThreadSanitizer) without a data race.
#include <atomic>
#include <thread>

#include "protocol/data_format.h"
#include "protocol_test_support.h"
#include "sensor_state_access.h"
#include "dev_access.h"

namespace acqd::test {
namespace {

using ConcurrencyTest = ProtocolTest;

TEST_F(ConcurrencyTest, RecordingsStartAndStopWhilePacketsArrive) {
  context.timing.TypePeriods[0] = 1000;
  Identify();

  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> handled{0};
  std::thread reader([&] {
    // 3i32 samples serve every layout used below; T0 runs through a 200 ms cycle, so after each
    // start some packets fill a gap, some continue the grid and some lie behind it.
    const Bytes samples = Int32Samples({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
    std::uint32_t t0 = 0;
    while (!done) {
      Handle(MeasFrame(1, 5, t0, samples));
      t0 = (t0 + 5000) % 200000;
      if (handled++ % 97 == 0) Handle(IdentFrame(1001, 3, 1, 2));
    }
  });

  const std::int32_t formats[] = {kFormatInt16, kFormat2i32, kFormat3i32};
  const std::uint32_t grids[] = {500, 1000, 2000};
  constexpr int kRecordings = 60;
  for (int r = 0; r < kRecordings; ++r) {
    dev->StartRecording("data//rec" + std::to_string(r) + ".dat", formats[r % 3], grids[r % 3]);
    const std::uint64_t from = handled;
    ASSERT_TRUE(WaitUntil([&] { return handled >= from + 20; }));
    const Dev::SensorSnapshot snapshot = dev->ReadSensor();
    EXPECT_TRUE(snapshot.BaudConfirmed);
    EXPECT_EQ(snapshot.UIN, 1001u);
    if (r % 4 == 3) {
      SensorStateTestAccess::SetRecording(
          DevTestAccess::Sensor(*dev),
          false);  // as the sensor list section does after an identification
      ASSERT_TRUE(WaitUntil([&] { return handled >= from + 25; }));
    } else {
      dev->StopRecording();
    }
  }
  done = true;
  reader.join();
  dev->StopRecording();

  // Each file holds whole records of its own layout, times 0, g, 2g, ... without a gap.
  std::size_t total = 0;
  for (int r = 0; r < kRecordings; ++r) {
    SCOPED_TRACE(r);
    const int values = r % 3 == 0 ? 1 : r % 3 == 1 ? 2 : 3;
    const std::vector<Record> records = Records(values, "data/rec" + std::to_string(r) + ".dat");
    for (std::size_t i = 0; i < records.size(); ++i) {
      ASSERT_EQ(records[i].time, grids[r % 3] * i);
    }
    total += records.size();
  }
  EXPECT_GT(total, 0u);
}

}  // namespace
}  // namespace acqd::test
