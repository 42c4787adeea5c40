// A sensor's way through the control and status files, on the simulated converter bus, driven by
// MainCycle on the test thread: identification, listing and StopCommand, a recording request,
// measurement packets, the current data file, a stop request, and the recording file.
#include <gtest/gtest.h>

#include <initializer_list>
#include <sstream>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "daemon/daemon.h"
#include "daemon/context.h"
#include "device/dev.h"
#include "protocol/record_writer.h"
#include "device_fixtures.h"
#include "test_support.h"
#include "dev_access.h"
#include "sensor_state_access.h"

namespace acqd {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr const char* kSerial = "FT-E2E-1";
constexpr std::uint32_t kUin = 1001;

void PutU32(Bytes& bytes, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) {
    bytes.push_back(static_cast<std::uint8_t>(value >> shift));
  }
}

// A received frame; its sequence byte is not examined.
Bytes Frame(std::uint8_t type, const Bytes& payload) { return test::Frame(type, payload, 0); }

Bytes Identification() {
  Bytes payload;
  PutU32(payload, kUin);
  payload.insert(payload.end(), {3, 0, 1, 0, 0, 0, 2});  // type 3, sub-type 1, -, sensor id 2
  return Frame(1, payload);
}

// An int32 measurement packet of data type 1 with samples first, first + 1, ... at time t0.
Bytes Measurement(std::uint32_t t0, int count, std::int32_t first) {
  Bytes payload = {0, 0, 1, static_cast<std::uint8_t>(count)};
  PutU32(payload, t0);
  for (int i = 0; i < count; ++i) PutU32(payload, static_cast<std::uint32_t>(first + i));
  return Frame(65, payload);
}

// An outgoing frame as the writer sends it.
Bytes Sent(std::uint8_t sequence, const Bytes& command) {
  const Bytes payload(command.begin() + 2, command.begin() + 2 + command[1]);
  return test::Frame(command[0], payload, sequence);
}

// True when `lines` stand in `text` as whole lines, in this order (other lines may come between).
bool HasLinesInOrder(const std::string& text, std::initializer_list<std::string> lines) {
  std::istringstream in(text);
  std::string line;
  auto wanted = lines.begin();
  while (wanted != lines.end() && std::getline(in, line)) {
    if (line == *wanted) ++wanted;
  }
  return wanted == lines.end();
}

TEST(FilesEndToEndTest, SensorIsListedRecordedPublishedAndStopped) {
  test::ScopedWorkDir dir;
  test::LogCapture capture;
  test::ScopedSimBackend sim;
  DaemonContext context;
  context.timing.TypePeriods[0] = 1000;  // data type 1: 1000 samples per second
  dir.WriteFile("settings/Types.txt", R"([{"type": 3, "subType": 1, "dataFormat": "int32"}])");

  // Attach: the converter is opened and asked who it is.
  ASSERT_TRUE(sim->Plug(kSerial));
  MainCycle(context);
  ASSERT_NE(context.DevTable[0], nullptr);
  Dev& dev = *context.DevTable[0];
  ASSERT_TRUE(sim->WaitForWritten(kSerial, 1));
  EXPECT_EQ(dir.ReadFile("settings/sensorList.txt"), "[]");

  // Identification: listed, and the StopCommand of a known type goes out.
  ASSERT_TRUE(sim->Feed(kSerial, Identification()));
  ASSERT_TRUE(test::WaitUntil(
      [&] { return SensorStateTestAccess::IdentityChanged(DevTestAccess::Sensor(dev)); }));
  MainCycle(context);
  EXPECT_EQ(dir.ReadFile("settings/sensorList.txt"),
            "[\n"
            "    {\n"
            "        \"sensorId\": 2,\n"
            "        \"uin\": 1001,\n"
            "        \"type\": 3,\n"
            "        \"subType\": 1,\n"
            "        \"version\": \"1.0.0\"\n"
            "    }\n"
            "]");
  ASSERT_TRUE(sim->WaitForWritten(kSerial, 2));
  EXPECT_EQ(test::Hex(sim->Written(kSerial)[1]), test::Hex(Sent(2, {0x43, 3, 1, 1, 3})));

  // A recording request: the command goes out, the recording runs on a 1000 us grid.
  dir.WriteFile("settings/sensorSettings.txt",
                R"({"1001": {"start": 1, "fileName": "e2e", "command": "abcdefgh4303010101",)"
                R"( "structFormat": "int32"}})");
  MainCycle(context);
  EXPECT_FALSE(dir.Exists("settings/sensorSettings.txt"));
  ASSERT_TRUE(sim->WaitForWritten(kSerial, 3));
  EXPECT_EQ(test::Hex(sim->Written(kSerial)[2]), test::Hex(Sent(3, {0x43, 3, 1, 1, 1})));
  // The main thread's three lines in this order; the reader's and writer's log echoes may come
  // between them.
  EXPECT_TRUE(HasLinesInOrder(capture.Console(), {"abcdefgh4303010101", "2", "minPeriod=1000"}))
      << capture.Console();

  // 25 samples, one per grid step: 25 records.
  ASSERT_TRUE(sim->Feed(kSerial, Measurement(0, 10, 1)));
  ASSERT_TRUE(sim->Feed(kSerial, Measurement(10000, 10, 11)));
  ASSERT_TRUE(sim->Feed(kSerial, Measurement(20000, 5, 21)));
  ASSERT_TRUE(test::WaitUntil([&] { return dev.ReadSensor().CurValue == 25.0f; }));
  MainCycle(context);
  EXPECT_EQ(dir.ReadFile("settings/CurData.txt"),
            "[\n"
            "    {\n"
            "        \"sensorId\": 2,\n"
            "        \"uin\": 1001,\n"
            "        \"data\": 25.0\n"
            "    }\n"
            "]");

  // A stop request: the StopCommand goes out and every record made reaches the file.
  dir.WriteFile("settings/sensorSettings.txt", R"({"1001": {"start": 0}})");
  MainCycle(context);
  ASSERT_TRUE(sim->WaitForWritten(kSerial, 4));
  EXPECT_EQ(test::Hex(sim->Written(kSerial)[3]), test::Hex(Sent(4, {0x43, 3, 1, 1, 3})));
  EXPECT_FALSE(dev.ReadSensor().Recording);

  Bytes expected;
  for (std::uint32_t i = 0; i < 25; ++i) {
    PutU32(expected, i * 1000);
    PutU32(expected, std::bit_cast<std::uint32_t>(static_cast<float>(i + 1)));
  }
  context.writer.Flush();
  const std::string file = dir.ReadFile("data/e2e.dat");
  EXPECT_EQ(test::Hex(file), test::Hex(expected));
  EXPECT_EQ(capture.Count("Catch comfile"), 0);
}

}  // namespace
}  // namespace acqd
