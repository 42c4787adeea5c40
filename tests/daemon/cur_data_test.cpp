/*
 * Tests WriteCurData, which publishes settings/CurData.txt, against device slots filled through
 * the test access helpers. Known sets up an identified sensor with a known layout and sets its
 * first current value. The cases check which sensors are listed and in what order, the empty list,
 * and how the first value is written.
 */
#include "files/cur_data.h"

#include "daemon/status_files.h"

#include <gtest/gtest.h>

#include <string>

#include "files_fixture.h"
#include "sensor_state_access.h"
#include "dev_access.h"

namespace acqd {
namespace {

using test::FilesTest;

class CurDataTest : public FilesTest {
 protected:
  std::string CurDataFile() const { return dir_.ReadFile("settings/CurData.txt"); }

  // Only format_known sensors are listed; index 0 holds the value that is published.
  Dev& Known(int slot, std::uint32_t uin, float value) {
    Dev& dev = Identified(slot, {.uin = uin, .format_known = true});
    SensorStateTestAccess::SetCurValues(DevTestAccess::Sensor(dev), 0, value);
    return dev;
  }
};

TEST_F(CurDataTest, OnlySensorsOfKnownLayoutAreListedInSlotOrder) {
  Known(6, 1001, 25.0f);
  // Slot 1, whose layout is unknown, and slot 2, which is only attached, are both left out of the
  // expected text.
  Identified(1, {.uin = 7});  // identified, layout unknown
  Attach(2);
  Dev& recording = Known(3, 4294967295u, -7.0f);
  // Recording does not keep a sensor out of the list.
  SensorStateTestAccess::SetRecording(DevTestAccess::Sensor(recording), true);
  WriteCurData(context);
  // Slot 3 comes before slot 6, and the uin is written as unsigned, all ten digits.
  EXPECT_EQ(CurDataFile(),
            "[\n"
            "    {\n"
            "        \"sensorId\": 2,\n"
            "        \"uin\": 4294967295,\n"
            "        \"data\": -7.0\n"
            "    },\n"
            "    {\n"
            "        \"sensorId\": 2,\n"
            "        \"uin\": 1001,\n"
            "        \"data\": 25.0\n"
            "    }\n"
            "]");
  // Nothing goes to the log or the console.
  EXPECT_TRUE(capture_.Entries().empty());
  EXPECT_EQ(capture_.Console(), "");
}

TEST_F(CurDataTest, NoKnownSensorGivesAnEmptyList) {
  Identified(0, {});
  WriteCurData(context);
  EXPECT_EQ(CurDataFile(), "[]");
}

TEST_F(CurDataTest, DataIsTheFirstValueWidenedExactly) {
  struct Case {
    float value;
    const char* text;
  };
  const Case cases[] = {
      {25.0f, "25.0"},
      {0.0f, "0.0"},
      {-7.0f, "-7.0"},
      {16777217.0f, "16777216.0"},  // 2^24 + 1 is stored as 2^24
      {-2147483648.0f, "-2147483648.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Dev& dev = Known(0, 1, c.value);
    SensorStateTestAccess::SetCurValues(DevTestAccess::Sensor(dev), 1,
                                        99.0f);  // a second value (2i32) is never published
    // Index 2 is set as well; the check below only rules out index 1's 99.
    SensorStateTestAccess::SetCurValues(DevTestAccess::Sensor(dev), 2, 98.0f);
    WriteCurData(context);
    EXPECT_NE(CurDataFile().find(std::string("\"data\": ") + c.text + "\n"), std::string::npos)
        << CurDataFile();
    EXPECT_EQ(CurDataFile().find("99"), std::string::npos);
    // The slot is emptied, so the next case's Known starts from a fresh device.
    context.DevTable[0].reset();
  }
}

}  // namespace
}  // namespace acqd
