// FTDI bus instance IDs as Windows' SetupAPI reports them, and the serial numbers taken from them.
#include "platform/ftdi_names.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace acqd {
namespace {

struct IdCase {
  const char* id;
  bool taken;
  unsigned vendor = 0;
  unsigned product = 0;
  const char* serial = "";
  char channel = 'A';
};

TEST(FtdiInstanceId, TheFormsOfTheBusDriverAreParsedAndOthersRefused) {
  const IdCase cases[] = {
      // FT232R, FT232H, FT-X: one interface, channel A.
      {"FTDIBUS\\VID_0403+PID_6001+A50285BIA\\0000", true, 0x0403, 0x6001, "A50285BI", 'A'},
      {"FTDIBUS\\VID_0403+PID_6014+FT6Z1XQ3A\\0000", true, 0x0403, 0x6014, "FT6Z1XQ3", 'A'},
      {"FTDIBUS\\VID_0403+PID_6015+DN05J1ZUA\\0001", true, 0x0403, 0x6015, "DN05J1ZU", 'A'},
      // A dual chip's second interface, and a quad chip's fourth.
      {"FTDIBUS\\VID_0403+PID_6010+FT4ABCDEB\\0000", true, 0x0403, 0x6010, "FT4ABCDE", 'B'},
      {"FTDIBUS\\VID_0403+PID_6011+FTX9Q2K1D\\0000", true, 0x0403, 0x6011, "FTX9Q2K1", 'D'},
      // Another vendor's ID on FTDI's chip and driver; lower case in the fixed parts.
      {"FTDIBUS\\VID_1A86+PID_7523+SN0001A\\0000", true, 0x1A86, 0x7523, "SN0001", 'A'},
      {"ftdibus\\vid_0403+pid_6001+a50285biA\\0000", true, 0x0403, 0x6001, "a50285bi", 'A'},
      // A one-character serial number.
      {"FTDIBUS\\VID_0403+PID_6001+7A\\0000", true, 0x0403, 0x6001, "7", 'A'},
      // No serial number: a location-made ID.
      {"FTDIBUS\\VID_0403+PID_6001+5&2A3B4C5D&0&1\\0000", false},
      // Other buses and broken forms.
      {"USB\\VID_0403&PID_6001\\A50285BI", false},
      {"FTDIBUS\\COMPORT&VID_0403&PID_6001", false},
      {"FTDIBUS\\VID_0403+PID_6001+A50285BIA", false},    // no instance part
      {"FTDIBUS\\VID_0403+PID_6001+A50285BIA\\", false},  // empty instance part
      {"FTDIBUS\\VID_0403+PID_6001+A\\0000", false},      // a channel without a serial
      {"FTDIBUS\\VID_0403+PID_6001+\\0000", false},
      {"FTDIBUS\\VID_040+PID_6001+A50285BIA\\0000", false},  // three hex digits
      {"FTDIBUS\\VID_04G3+PID_6001+A50285BIA\\0000", false},
      {"FTDIBUS\\VID_0403-PID_6001+A50285BIA\\0000", false},
      {"FTDIBUS\\VID_0403+PID_6001+A50285BIZ\\0000", false},  // no channel letter Z
      {"FTDIBUS\\VID_0403+PID_6001+A50285BI1\\0000", false},  // nor a digit
      {"", false},
  };
  for (const IdCase& c : cases) {
    SCOPED_TRACE(c.id);
    const std::optional<FtdiInstanceId> parsed = ParseFtdiInstanceId(c.id);
    ASSERT_EQ(parsed.has_value(), c.taken);
    if (!parsed) continue;
    EXPECT_EQ(parsed->vendor_id, c.vendor);
    EXPECT_EQ(parsed->product_id, c.product);
    EXPECT_EQ(parsed->usb_serial, c.serial);
    EXPECT_EQ(parsed->channel, c.channel);
  }
}

TEST(FtdiInstanceId, AMultiPortChipsPortsAreNamedWithTheirChannelLetter) {
  const auto port = [](const char* serial, char channel) {
    FtdiInstanceId id;
    id.usb_serial = serial;
    id.channel = channel;
    return id;
  };
  const std::vector<FtdiInstanceId> ports = {
      port("A50285BI", 'A'),  // a single-port converter
      port("FT4ABCDE", 'A'),  // both ports of a dual chip
      port("FT4ABCDE", 'B'),
      port("FTONLYB1", 'B'),  // a dual chip whose first port is disabled: its letter stays
  };
  EXPECT_EQ(FtdiReportedSerials(ports),
            (std::vector<std::string>{"A50285BI", "FT4ABCDEA", "FT4ABCDEB", "FTONLYB1B"}));
}

TEST(ComPortList, NamesAreTrimmedUpperCasedAndTakenOnce) {
  struct Case {
    const char* text;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"COM5", {"COM5"}},
      {"COM5,COM7", {"COM5", "COM7"}},
      {" com5 , Com7,COM5 ", {"COM5", "COM7"}},
      {"COM5,,COM256,", {"COM5", "COM256"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string bad;
    const auto names = ParseComPortList(c.text, &bad);
    ASSERT_TRUE(names.has_value());
    EXPECT_EQ(*names, c.names);
  }
}

TEST(ComPortList, AnythingButACommunicationsPortMakesTheListInvalid) {
  struct Case {
    const char* text;
    const char* bad;
  };
  const Case cases[] = {
      {"COM5,LPT1", "LPT1"},
      {"COM0", "COM0"},
      {"COM257", "COM257"},
      {"COM", "COM"},
      {"COM05", "COM05"},
      {"COM5x", "COM5x"},
      {"\\\\.\\COM5", "\\\\.\\COM5"},
      {"COM5;COM7", "COM5;COM7"},
      {"/dev/ttyUSB0", "/dev/ttyUSB0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string bad;
    EXPECT_FALSE(ParseComPortList(c.text, &bad).has_value());
    EXPECT_EQ(bad, c.bad);
  }
}

}  // namespace
}  // namespace acqd
