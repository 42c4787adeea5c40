// Identification packets, the dispatch on the packet type, and the type table settings/Types.txt.
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "base/json.h"
#include "protocol/data_format.h"
#include "protocol_test_support.h"
#include "sensor_state_access.h"
#include "dev_access.h"

namespace acqd::test {
namespace {

// Every test starts at 3000000 baud, so the confirmation on the first identification logs
// "Baudrate 3000000".
class IdentificationTest : public ProtocolTest {
 protected:
  void SetUp() override {
    ProtocolTest::SetUp();
    dev->SetBaudRate(3000000);
  }
  // Writes the type table into the test directory, where the next identification reads it.
  void Types(const std::string& json) { dir.WriteFile("settings/Types.txt", json); }
  // Counts every "DataType=" on the console; one such line is printed each time the table is
  // actually read.
  int DataTypeLines() const {
    const std::string console = log.Console();
    int lines = 0;
    for (std::size_t at = console.find("DataType="); at != std::string::npos;
         at = console.find("DataType=", at + 1)) {
      ++lines;
    }
    return lines;
  }
};

TEST_F(IdentificationTest, StoresTheIdentityAndConfirmsTheBaudRateOnce) {
  Handle(IdentFrame(0xFEDCBA98u, 0x1234, 0xFFFF, 0xAB));
  EXPECT_EQ(dev->ReadSensor().UIN, 0xFEDCBA98u);
  EXPECT_EQ(dev->ReadSensor().SensorType, 0x1234);
  EXPECT_EQ(dev->ReadSensor().SensorSubType, 0xFFFF);
  EXPECT_EQ(dev->ReadSensor().SensorId, 0xAB);
  EXPECT_TRUE(dev->BaudConfirmed());
  EXPECT_TRUE(context.changes.SensorListChanged);
  EXPECT_TRUE(SensorStateTestAccess::IdentityChanged(DevTestAccess::Sensor(*dev)));
  // The second argument of Count is the log level, so this is one level-2 line.
  EXPECT_EQ(log.Count("Baudrate 3000000", 2), 1);
  EXPECT_EQ(DataTypeLines(), 0);  // no Types.txt: no "DataType=" line
  EXPECT_EQ(dev->ReadSensor().Format, 0);
  EXPECT_FALSE(dev->ReadSensor().FormatKnown);

  // A second identification: new values, flags set again, the table read again, no second line.
  context.changes.SensorListChanged = false;
  // Both flags are cleared so that the checks below show the second identification sets them
  // again, not that they were left over.
  SensorStateTestAccess::SetIdentityChanged(DevTestAccess::Sensor(*dev), false);
  Types(R"([{"type": 7, "subType": 8, "dataFormat": "int32"}])");
  Handle(IdentFrame(5, 7, 8, 9, 2, 20));  // type 2, and a longer payload
  EXPECT_EQ(dev->ReadSensor().UIN, 5u);
  EXPECT_EQ(dev->ReadSensor().SensorType, 7);
  EXPECT_EQ(dev->ReadSensor().SensorSubType, 8);
  EXPECT_EQ(dev->ReadSensor().SensorId, 9);
  EXPECT_TRUE(context.changes.SensorListChanged);
  EXPECT_TRUE(SensorStateTestAccess::IdentityChanged(DevTestAccess::Sensor(*dev)));
  EXPECT_EQ(dev->ReadSensor().Format, kFormatInt32);
  // Across two identifications there is still a single "Baudrate" line, because the rate is
  // confirmed only once.
  EXPECT_EQ(log.CountPrefix("Baudrate"), 1);
  // The printed number is the format code: int32 gives "DataType=2".
  EXPECT_NE(log.Console().find("DataType=2\n"), std::string::npos);
}

TEST_F(IdentificationTest, Type2IsHandledLikeType1) {
  Types(R"([{"type": 3, "subType": 1, "dataFormat": "str32"}])");
  Handle(IdentFrame(42, 3, 1, 2, 2));
  EXPECT_EQ(dev->ReadSensor().UIN, 42u);
  EXPECT_TRUE(dev->BaudConfirmed());
  EXPECT_TRUE(SensorStateTestAccess::IdentityChanged(DevTestAccess::Sensor(*dev)));
  EXPECT_EQ(dev->ReadSensor().Format, kFormatStr32);
  // str32 brings 2 values per sample, set from the table lookup that type 2 also triggers.
  EXPECT_EQ(dev->ReadSensor().ValuesPerSample, 2);
  EXPECT_EQ(log.Count("Baudrate 3000000", 2), 1);
}

// None of these types is 1 or 2, so even with a table row for type 0 nothing is read, stored or
// logged.
TEST_F(IdentificationTest, OtherPacketTypesChangeNothing) {
  Types(R"([{"type": 0, "subType": 0, "dataFormat": "int16"}])");
  for (const std::uint8_t type : {std::uint8_t{3}, std::uint8_t{0xC1}, std::uint8_t{0x81},
                                  std::uint8_t{0}, std::uint8_t{64}}) {
    Handle(IdentFrame(42, 3, 1, 2, type));
  }
  EXPECT_EQ(dev->ReadSensor().UIN, 0u);
  EXPECT_FALSE(dev->BaudConfirmed());
  EXPECT_FALSE(context.changes.SensorListChanged);
  EXPECT_FALSE(SensorStateTestAccess::IdentityChanged(DevTestAccess::Sensor(*dev)));
  EXPECT_EQ(dev->ReadSensor().Format, 0);
  EXPECT_TRUE(log.Entries().empty());
  EXPECT_EQ(DataTypeLines(), 0);
}

TEST_F(IdentificationTest, AShortIdentificationIsDroppedBeforeAnythingChanges) {
  Bytes frame = IdentFrame(42, 3, 1, 2);
  // This removes one byte, leaving a 10-byte payload.
  frame.erase(frame.begin() + 14);  // payload of 10 bytes: no sensor id
  // The length fields at offsets 3 and 14 are rewritten to 10 so the frame stays well formed but
  // short.
  frame[3] = 10;
  frame[14] = 10;
  Handle(frame);
  // It is sent twice but logged once: one message covers a streak of dropped packets.
  Handle(frame);
  EXPECT_EQ(dev->ReadSensor().UIN, 0u);
  EXPECT_FALSE(dev->BaudConfirmed());
  EXPECT_FALSE(context.changes.SensorListChanged);
  EXPECT_FALSE(SensorStateTestAccess::IdentityChanged(DevTestAccess::Sensor(*dev)));
  EXPECT_EQ(log.CountPrefix("Packet of type 1 from UIN 0 dropped: L=10 is too short"), 1);
}

// A recording file never mixes record sizes: an identification that brings another layout ends
// the recording at once, after what was buffered under the old one; one that keeps the layout
// leaves the ending to the main thread.  Either way the log says which recording ends and why.
TEST_F(IdentificationTest, AnIdentificationWithAnotherLayoutEndsTheRecordingAtOnce) {
  // Data type 1 has a 1000 us sample period, so on the 1000 us grid each sample makes one record.
  context.timing.TypePeriods[0] = 1000;
  Types(R"([{"type": 3, "subType": 1, "dataFormat": "int16"}])");
  Handle(IdentFrame(1001, 3, 1, 2));
  dev->StartRecording("data//rec.dat", kFormatInt16, 1000);
  Handle(MeasFrame(1, 2, 0, Int16Samples({1, 2})));

  // With the same layout, the log already says "ends", in the present tense, and Recording stays
  // true.
  Handle(IdentFrame(1001, 3, 1, 2));  // the same layout: the recording goes on for now
  EXPECT_TRUE(dev->ReadSensor().Recording);
  EXPECT_EQ(log.CountPrefix("Recording file data//rec.dat ends: the sensor (UIN 1001) identified "
                            "itself again"),
            1);
  // These samples at 2000 and 3000 are still recorded, because the recording continues.
  Handle(MeasFrame(1, 2, 2000, Int16Samples({3, 4})));

  Types(R"([{"type": 3, "subType": 1, "dataFormat": "3i32"}])");
  Handle(IdentFrame(1001, 3, 1, 2));
  // The int16 to 3i32 change is logged with both codes and value counts, format 1 with 1 value and
  // format 5 with 3, and Recording is false at once.
  EXPECT_FALSE(dev->ReadSensor().Recording);
  EXPECT_EQ(log.CountPrefix("Recording file data//rec.dat ended: the sensor (UIN 1001, type 3/1) "
                            "identified itself again with another sample layout (format 5, 3 "
                            "values; was format 1, 1 values)"),
            1);
  // This 3i32 packet arrives after the end, so the file keeps only the four int16 records.
  Handle(MeasFrame(1, 2, 4000, Int32Samples({5, 6, 7, 8, 9, 10})));
  dev->StopRecording();
  EXPECT_EQ(Records(1), (std::vector<Record>{{0, {1}}, {1000, {2}}, {2000, {3}}, {3000, {4}}}));
}

// ValuesPerSample is preset to 3, so a row that matches nothing or gives no usable layout shows
// the count kept. Type numbers are not wrapped into 16 bits: -1, 65539 and 2^64-1 match nothing.
// FormatKnown is true whenever a row matched, even if its dataFormat gives kFormatNone. A missing
// or mistyped member counts as 0.
TEST_F(IdentificationTest, TheTypeTableDecidesTheLayout) {
  const struct {
    const char* name;
    std::string table;
    std::uint16_t type, subType;
    std::int32_t format, values;  // ValuesPerSample starts at 3
    bool known;
  } cases[] = {
      {"last match wins",
       R"([{"type": 3, "subType": 1, "dataFormat": "int16"},
           {"type": 3, "subType": 2, "dataFormat": "2i32"},
           {"type": 3, "subType": 1, "dataFormat": "str32"}])",
       3, 1, kFormatStr32, 2, true},
      {"text with a tail", R"([{"type": 3, "subType": 1, "dataFormat": "2i32xyz"}])", 3, 1,
       kFormat2i32, 2, true},
      {"text with a blank in front", R"([{"type": 3, "subType": 1, "dataFormat": " 2i32"}])", 3, 1,
       kFormatNone, 3, true},
      {"no match", R"([{"type": 3, "subType": 2, "dataFormat": "int16"}])", 3, 1, kFormatNone, 3,
       false},
      {"negative type", R"([{"type": -1, "subType": 1, "dataFormat": "int16"}])", 65535, 1,
       kFormatNone, 3, false},
      {"type above 65535", R"([{"type": 65539, "subType": 1, "dataFormat": "int16"}])", 3, 1,
       kFormatNone, 3, false},
      {"type far above 65535",
       R"([{"type": 18446744073709551615, "subType": 0, "dataFormat": "int16"}])", 0, 0,
       kFormatNone, 3, false},
      {"sub-type above 65535", R"([{"type": 3, "subType": 65537, "dataFormat": "int16"}])", 3, 1,
       kFormatNone, 3, false},
      {"missing members read as 0", R"([{"dataFormat": "int32"}])", 0, 0, kFormatInt32, 1, true},
      {"missing type does not match type 3", R"([{"subType": 1, "dataFormat": "int32"}])", 3, 1,
       kFormatNone, 3, false},
      {"mistyped type reads as 0", R"([{"type": "3", "subType": 0, "dataFormat": "3i32"}])", 0, 0,
       kFormat3i32, 3, true},
      {"mistyped type does not match 3", R"([{"type": "3", "subType": 1, "dataFormat": "3i32"}])",
       3, 1, kFormatNone, 3, false},
      {"dataFormat not a string", R"([{"type": 3, "subType": 1, "dataFormat": 2}])", 3, 1,
       kFormatNone, 3, true},
      {"elements that are not objects are skipped",
       R"([1, "x", null, [], {"type": 3, "subType": 1, "dataFormat": "int16"}, true])", 3, 1,
       kFormatInt16, 1, true},
      {"root not an array", R"({"type": 3, "subType": 1, "dataFormat": "int16"})", 3, 1,
       kFormatNone, 3, false},
      {"empty array", "[]", 3, 1, kFormatNone, 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Dev for each row keeps one row's layout and flags from reaching the next.
    dev = std::make_unique<Dev>(context.Link());
    SensorStateTestAccess::SetValuesPerSample(DevTestAccess::Sensor(*dev), 3);
    log.Clear();
    Types(c.table);
    Handle(IdentFrame(1, c.type, c.subType, 0));
    EXPECT_EQ(dev->ReadSensor().Format, c.format);
    EXPECT_EQ(dev->ReadSensor().ValuesPerSample, c.values);
    EXPECT_EQ(dev->ReadSensor().FormatKnown, c.known);
    EXPECT_TRUE(SensorStateTestAccess::IdentityChanged(DevTestAccess::Sensor(*dev)));
    // The file was read: the line is printed, match or not.
    EXPECT_EQ(DataTypeLines(), 1);
    // The table was read whether or not a row matched, so the last console line is always
    // "DataType=" followed by the resulting code.
    EXPECT_TRUE(log.Console().ends_with("DataType=" + std::to_string(c.format) + "\n"));
  }
}

// In order: 3i32 sets 3 values, an unknown text clears Format but keeps 3, and an empty table
// leaves FormatKnown set.
TEST_F(IdentificationTest, AMatchKeepsFormatKnownAndAnUnknownTextKeepsTheValueCount) {
  Types(R"([{"type": 3, "subType": 1, "dataFormat": "3i32"}])");
  Handle(IdentFrame(1, 3, 1, 0));
  EXPECT_EQ(dev->ReadSensor().ValuesPerSample, 3);
  Types(R"([{"type": 3, "subType": 1, "dataFormat": "float"}])");
  Handle(IdentFrame(1, 3, 1, 0));
  EXPECT_EQ(dev->ReadSensor().Format, kFormatNone);
  EXPECT_EQ(dev->ReadSensor().ValuesPerSample, 3);
  Types("[]");
  Handle(IdentFrame(1, 3, 1, 0));
  EXPECT_TRUE(dev->ReadSensor().FormatKnown);  // never cleared
}

// Types.txt is read at every identification on the converter's reader thread, under the sensor's
// lock: a FIFO or a device in its place must neither block it nor be read without end.
TEST_F(IdentificationTest, ATypeTableThatIsNotARegularFileIsRefusedAndLogged) {
  // Each case puts a non-regular file at the table path. Handle must return with the identity
  // stored, FormatKnown still false, and one level-0 line naming the file kind.
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> plant;
    const char* logged;
  } cases[] = {
      {"a FIFO", [](const std::filesystem::path& at) { ASSERT_EQ(mkfifo(at.c_str(), 0666), 0); },
       "settings//Types.txt is not a regular file but a FIFO; not read, the sensor's layout stays "
       "as it was"},
      {"a link to /dev/zero",
       [](const std::filesystem::path& at) { std::filesystem::create_symlink("/dev/zero", at); },
       "settings//Types.txt is not a regular file but a character device; not read, the sensor's "
       "layout stays as it was"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dev = std::make_unique<Dev>(context.Link());
    log.Clear();
    // The earlier table is removed first, because mkfifo and create_symlink fail on an existing
    // path.
    std::filesystem::remove(dir.path() / "settings/Types.txt");
    c.plant(dir.path() / "settings/Types.txt");
    Handle(IdentFrame(77, 3, 1, 4));
    EXPECT_EQ(dev->ReadSensor().UIN, 77u);
    EXPECT_FALSE(dev->FormatKnown());
    EXPECT_EQ(log.Count(c.logged, 0), 1);
  }
}

// JsonParseError leaves Handle only after the identity, SensorListChanged and the baud
// confirmation are in place. IdentityChanged and the DataType line never come, because both depend
// on the table. The level-0 log gives the byte offset and the parser message. A leading comment is
// refused at byte 0, so the table must be plain JSON.
TEST_F(IdentificationTest, AnInvalidTypeTableRaisesAfterTheIdentityIsStored) {
  struct Case {
    std::string text;
    std::string logged;  // the level-0 line naming where and why
  } cases[] = {
      {"", "at byte 0: The document is empty."},
      {"[{\"type\": 3,", "at byte 12: Missing a name for object member."},
      {"[1,]", "at byte 3: Invalid value."},
      {"// comment\n[]", "at byte 0: Invalid value."},
  };
  for (const auto& [text, logged] : cases) {
    SCOPED_TRACE(text);
    dev = std::make_unique<Dev>(context.Link());
    dev->SetBaudRate(3000000);
    log.Clear();
    context.changes.SensorListChanged = false;
    Types(text);
    try {
      Handle(IdentFrame(77, 3, 1, 4));
      // This is reached only if no exception was thrown.
      ADD_FAILURE() << "no exception";
    } catch (const JsonParseError& error) {
      EXPECT_STREQ(error.what(), "json parse error");
    }
    EXPECT_EQ(dev->ReadSensor().UIN, 77u);
    EXPECT_EQ(dev->ReadSensor().SensorId, 4);
    EXPECT_TRUE(context.changes.SensorListChanged);
    EXPECT_TRUE(dev->BaudConfirmed());
    EXPECT_EQ(log.Count("Baudrate 3000000", 2), 1);
    EXPECT_EQ(log.Count("settings//Types.txt: json parse error " + logged, 0), 1);
    EXPECT_FALSE(SensorStateTestAccess::IdentityChanged(DevTestAccess::Sensor(*dev)));
    EXPECT_EQ(DataTypeLines(), 0);
    // StateLock was released: the Dev takes the next packet.
    Types("[]");
    // An empty table matches nothing but still completes the identification, so IdentityChanged is
    // set.
    Handle(IdentFrame(78, 3, 1, 4));
    EXPECT_TRUE(SensorStateTestAccess::IdentityChanged(DevTestAccess::Sensor(*dev)));
  }
}

}  // namespace
}  // namespace acqd::test
