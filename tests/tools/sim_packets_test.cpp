// acqd-sim's side of the sensor protocol: the packets it sends must decode, by the packet
// layouts the daemon reads, to the documented waveforms; its frame scanner and command
// classification follow the daemon's rules; its options parse as documented.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "sim/sim_config.h"
#include "sim/sim_protocol.h"
#include "test_support.h"

namespace acqd::sim {
namespace {

using test::Hex;

std::int32_t I32(const std::string& frame, std::size_t at) {
  std::uint32_t value = 0;
  // The bytes are combined from at + 3 down to at, so the value is read little endian and then
  // taken as signed.
  for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<std::uint8_t>(frame[at + i]);
  return static_cast<std::int32_t>(value);
}
std::int16_t I16(const std::string& frame, std::size_t at) {
  // Two bytes, low byte first, taken as a signed 16-bit value.
  return static_cast<std::int16_t>(static_cast<std::uint8_t>(frame[at]) |
                                   static_cast<std::uint8_t>(frame[at + 1]) << 8);
}

// The documented waveform, written out independently of the simulator's code.
std::int32_t Expected(Layout layout, std::int32_t offset, std::uint64_t k, int j) {
  // str32 runs from −100 to 99, each step held for four samples, with value j shifted by 50. The
  // other layouts run from offset − 10000 to offset + 9999 with period 20000, with value j shifted
  // by 1000 samples. For example, k = 0, j = 1 with offset 7 gives −8993.
  if (layout == Layout::kStr32) return static_cast<std::int32_t>((k / 4 + 50 * j) % 200) - 100;
  return offset + static_cast<std::int32_t>((k + 1000 * j) % 20000) - 10000;
}

// Sample i of a measurement frame, decoded with the daemon's offsets (from the ':').
std::vector<std::int32_t> DecodeSample(const std::string& frame, Layout layout, int i) {
  // Bytes 0 to 3 are ':', the first BuildFrame argument, the frame type and the payload length L.
  // Then come the data type at 6, the count at 7 and T0 at 8. Samples of the fixed layouts start
  // at 12.
  switch (layout) {
    case Layout::kInt16:
      return {I16(frame, 12 + 2 * i)};
    case Layout::kInt32:
      return {I32(frame, 12 + 4 * i)};
    case Layout::k2i32:
      return {I32(frame, 12 + 8 * i), I32(frame, 16 + 8 * i)};
    case Layout::k3i32:
      return {I32(frame, 12 + 12 * i), I32(frame, 16 + 12 * i), I32(frame, 20 + 12 * i)};
    case Layout::kStr32: {
      // Run-length expansion into two series of 200 entries.
      const int p = static_cast<std::int8_t>(frame[12]);
      const int q = static_cast<std::int8_t>(frame[13]);
      std::vector<std::int32_t> series[2] = {std::vector<std::int32_t>(200, 0),
                                             std::vector<std::int32_t>(200, 0)};
      for (int s = 0; s < 2; ++s) {
        int position = 0;
        const int from = s == 0 ? 0 : p;
        const int to = s == 0 ? p : p + q;
        for (int k = from; k < to && position < 200; ++k) {
          const int value = static_cast<std::int8_t>(frame[16 + 2 * k]);
          const int count = static_cast<std::int8_t>(frame[17 + 2 * k]);
          for (int c = 0; c < count && position < 200; ++c) series[s][position++] = value;
        }
      }
      return {series[0][i], series[1][i]};
    }
  }
  return {};
}

TEST(SimPackets, IdentificationFrameHasTheFieldsAtTheirOffsets) {
  const std::string frame =
      BuildFrame(7, kIdentificationType, IdentificationPayload(0x04030201, 0x0605, 0x0807, 9));
  // The frame is ':', 07, type 01 and L = 11, followed by 0x04030201 and the two 16-bit fields low
  // byte first, 00 00, 09, the copy of L and the newline.
  EXPECT_EQ(Hex(frame), "3A 07 01 0B 01 02 03 04 05 06 07 08 00 00 09 0B 0A");
}

TEST(SimPackets, MeasurementPacketsDecodeToTheWaveformInEveryLayout) {
  const struct {
    Layout layout;
    std::int32_t offset;
    std::size_t payload_per_sample;  // 0: run-length coded
  } cases[] = {
      {Layout::kInt16, 123, 2}, {Layout::kInt32, -5000000, 4}, {Layout::k2i32, 7, 8},
      {Layout::k3i32, 0, 12},   {Layout::kStr32, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(LayoutName(c.layout));
    // first = 19998 makes the batch cross the waveform's 20000-sample period. 37 is not a multiple
    // of four, so str32 starts partway through a held step.
    for (const std::uint64_t first : {std::uint64_t{0}, std::uint64_t{19998}, std::uint64_t{37}}) {
      const int count = MaxSamples(c.layout);
      const std::uint32_t t0 = 4294967000u;  // near the wrap: T0 is sent as it is
      const std::string frame = BuildFrame(
          3, kMeasurementType, MeasurementPayload({c.layout, c.offset, 5, first, count, t0}));
      // A frame is ':', two header bytes, L, the L payload bytes, a copy of L and '\n'. It is
      // therefore L + 6 bytes long, with the copy at index L + 4.
      const std::size_t length = static_cast<std::uint8_t>(frame[3]);
      ASSERT_EQ(frame.size(), length + 6);
      EXPECT_EQ(static_cast<std::uint8_t>(frame[length + 4]), length);
      EXPECT_EQ(frame.back(), '\n');
      EXPECT_EQ(frame[2], 65);
      EXPECT_EQ(frame[6], 5);  // data type
      EXPECT_EQ(static_cast<std::uint8_t>(frame[7]), count);
      EXPECT_EQ(static_cast<std::uint32_t>(I32(frame, 8)), t0);
      if (c.payload_per_sample != 0) {
        // Fixed layouts carry 8 payload bytes before the samples (frame bytes 4 to 11, ending with
        // the data type, the count and T0), so L = 8 + size × count.
        EXPECT_EQ(length, 8 + c.payload_per_sample * count);
      }
      for (int i = 0; i < count; ++i) {
        const auto values = DecodeSample(frame, c.layout, i);
        for (std::size_t j = 0; j < values.size(); ++j) {
          ASSERT_EQ(values[j], Expected(c.layout, c.offset, first + i, static_cast<int>(j)))
              << "sample " << i << " value " << j << " from " << first;
        }
      }
    }
  }
}

TEST(SimPackets, CommandsAreClassifiedByCodeAndForm) {
  const struct {
    std::vector<std::uint8_t> block;
    CommandKind kind;
    std::uint8_t data_type;
  } cases[] = {
      {{0x01, 0x01, 0x00}, CommandKind::kIdentify, 0},
      {{0x53, 0x03, 0x01, 0x01, 0x05}, CommandKind::kStart, 5},
      {{0x53, 0x03, 0x01, 0x01, 0x14}, CommandKind::kStart, 20},
      {{0x43, 0x03, 0x01, 0x01, 0x03}, CommandKind::kStop, 0},
      {{0x43, 0x01, 0x00}, CommandKind::kStop, 0},
      {{0x43, 0x03, 0x01, 0x01, 0x04}, CommandKind::kOther, 0},  // not a stop form
      {{0x43, 0x01, 0x01}, CommandKind::kOther, 0},
      {{0x53, 0x01, 0x00}, CommandKind::kOther, 0},  // start without a data type
      {{0x53, 0x03, 0x01}, CommandKind::kOther, 0},  // cut short
      {{0x42}, CommandKind::kOther, 0},
  };
  for (const auto& c : cases) {
    // data_type is reset for each case. A start form reports its last byte as the data type (0x14
    // gives 20), and every other form leaves it at 0.
    std::uint8_t data_type = 0;
    // Start is 53 03 01 01 plus a data type, and stop is 43 03 01 01 03 or 43 01 00. A different
    // last byte, a missing data type or a short block is kOther.
    EXPECT_EQ(Classify(c.block.data(), c.block.size(), &data_type), c.kind) << Hex(c.block);
    EXPECT_EQ(data_type, c.data_type) << Hex(c.block);
  }
}

TEST(SimPackets, FrameScannerFollowsTheReadersRules) {
  const auto feed = [](FrameScanner& scanner, const std::string& bytes) {
    std::vector<std::string> hex;
    for (const auto& frame :
         scanner.Feed(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())) {
      hex.push_back(Hex(frame));
    }
    return hex;
  };
  FrameScanner scanner;
  // Noise before the frame is dropped; the frame is found.
  EXPECT_EQ(feed(scanner, std::string("\x55\x3A\x07\x41\x02\x11\x22\x02\x0A", 9)),
            std::vector<std::string>{"3A 07 41 02 11 22 02 0A"});
  EXPECT_EQ(scanner.held(), 0u);
  // A frame split over two feeds is held, then found.
  EXPECT_TRUE(feed(scanner, std::string("\x3A\x01\x01\x01", 4)).empty());
  EXPECT_EQ(feed(scanner, std::string("\x00\x01\x0A", 3)),
            std::vector<std::string>{"3A 01 01 01 00 01 0A"});
  // A frame with a wrong copy of L is stepped over; the valid one behind it is found.
  EXPECT_EQ(feed(scanner, std::string("\x3A\x01\x41\x00\x01\x0A\x3A\x02\x43\x01\x00\x01\x0A", 13)),
            std::vector<std::string>{"3A 02 43 01 00 01 0A"});
  // Bytes without any ':' are dropped.
  EXPECT_TRUE(feed(scanner, "abcdefgh").empty());
  EXPECT_EQ(scanner.held(), 0u);
  // L = 0 and L = 255 frames.
  const std::string longest = BuildFrame(9, 65, std::string(255, '\x3A'));
  EXPECT_EQ(feed(scanner, std::string("\x3A\x01\x02\x00\x00\x0A", 6) + longest).size(), 2u);
}

std::vector<char*> Argv(std::vector<std::string>& args) {
  std::vector<char*> argv;
  // The pointers point into args, which must outlive the returned vector.
  for (auto& arg : args) argv.push_back(arg.data());
  return argv;
}

SimConfig Parse(std::vector<std::string> args) {
  args.insert(args.begin(), "acqd-sim");
  auto argv = Argv(args);
  return ParseSimConfig(static_cast<int>(argv.size()), argv.data());
}

TEST(SimOptions, DefaultsAndPerSensorSettings) {
  // With --sensors 2 and no per-sensor settings, sensor n gets serial SIM00n, uin 1000 + n and id
  // n. The other fields show the defaults.
  const SimConfig two = Parse({"--dir", "d", "--sensors", "2"});
  ASSERT_EQ(two.sensors.size(), 2u);
  EXPECT_EQ(two.sensors[0].serial, "SIM001");
  EXPECT_EQ(two.sensors[1].serial, "SIM002");
  EXPECT_EQ(two.sensors[1].uin, 1002u);
  EXPECT_EQ(two.sensors[1].sensor_id, 2);
  EXPECT_EQ(two.sensors[0].period_us, 10000u);
  EXPECT_EQ(two.sensors[0].samples, 10);
  EXPECT_EQ(two.sensors[0].layout, Layout::kInt32);
  EXPECT_EQ(two.line_rate, 300000u);
  EXPECT_EQ(two.pacing_ms, 0u);
  EXPECT_EQ(two.handover_path, "");
  const SimConfig paced = Parse({"--dir", "d", "--pacing", "5", "--handover-log", "h.csv"});
  EXPECT_EQ(paced.pacing_ms, 5u);
  EXPECT_EQ(paced.handover_path, "h.csv");
  EXPECT_EQ(LinkName("SIM001"), "usb-acqd_sim_SIM001-if00-port0");

  // The global --layout reaches the first sensor, which sets no layout of its own. plug=500/250
  // splits into the up and down milliseconds. The second --sensor has no serial and takes SIM002
  // from its position.
  const SimConfig one =
      Parse({"--dir", "d", "--layout", "3i32", "--sensor",
             "serial=AB-1,uin=4294967295,type=7,subtype=3,id=0,period=2000,packets=40,"
             "plug=500/250",
             "--sensor", "layout=str32,samples=200"});
  ASSERT_EQ(one.sensors.size(), 2u);
  const SensorConfig& a = one.sensors[0];
  EXPECT_EQ(a.serial, "AB-1");
  EXPECT_EQ(a.uin, 4294967295u);
  EXPECT_EQ(a.type, 7);
  EXPECT_EQ(a.sub_type, 3);
  EXPECT_EQ(a.sensor_id, 0);
  EXPECT_EQ(a.layout, Layout::k3i32);
  EXPECT_EQ(a.period_us, 2000u);
  EXPECT_EQ(a.plug_up_ms, 500u);
  EXPECT_EQ(a.plug_down_ms, 250u);
  EXPECT_EQ(a.packets, 40u);
  EXPECT_EQ(one.sensors[1].serial, "SIM002");
  EXPECT_EQ(one.sensors[1].packets, 0u);
  EXPECT_EQ(one.sensors[1].layout, Layout::kStr32);
  EXPECT_EQ(one.sensors[1].tx_buffer, 0u) << "the simulator's own large buffer";

  const SimConfig lossy = Parse(
      {"--dir", "d", "--tx-buffer", "4096", "--sensor", "txbuffer=300", "--sensor", "serial=B"});
  EXPECT_EQ(lossy.sensors[0].tx_buffer, 300u);
  EXPECT_EQ(lossy.sensors[1].tx_buffer, 4096u);
  EXPECT_TRUE(lossy.log_samples);
  EXPECT_FALSE(Parse({"--dir", "d", "--log-events-only"}).log_samples);
}

// Which packets a garble setting picks, from the option and the per-sensor key (which wins).
TEST(SimOptions, GarblePicksPacketsByNumberOrEveryNth) {
  const struct {
    std::vector<std::string> args;
    std::vector<std::uint64_t> garbled;  // among packets 0 .. 11
  } cases[] = {
      {{}, {}},
      {{"--garble", "3/1/3"}, {1, 3}},
      {{"--garble", "%4"}, {3, 7, 11}},
      {{"--garble", "%1"}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
      {{"--garble", "%5", "--sensor", "garble=0/10"}, {0, 10}},
      {{"--sensor", "garble=%6"}, {5, 11}},
  };
  // "P/P/..." lists packet numbers, and a number given twice counts once ("3/1/3" picks 1 and 3).
  // "%N" picks every Nth packet counting from 1, so %4 gives 3, 7 and 11. %5 together with
  // garble=0/10 picks only 0 and 10. Only sensor 0 is checked.
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--dir", "d"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const SimConfig config = Parse(args);
    std::vector<std::uint64_t> garbled;
    for (std::uint64_t packet = 0; packet < 12; ++packet) {
      if (config.sensors.at(0).garble.Garbles(packet)) garbled.push_back(packet);
    }
    EXPECT_EQ(garbled, c.garbled) << ::testing::PrintToString(c.args);
  }
}

// The garbled T0s alternate between 10 s ahead and near 2^31, so that two in a row never
// continue each other; the frame stays valid and the samples untouched.
TEST(SimPackets, AGarbledPacketChangesOnlyItsT0) {
  const struct {
    std::uint32_t t0;
    std::uint64_t nth;
    std::uint32_t sent;
  } cases[] = {
      {0, 0, 10000000},
      {120000, 1, 0x7FFF0000u + 120000},
      {130000, 2, 10130000},
      {0xFFFFFF00u, 0, 0xFFFFFF00u + 10000000u},  // wraps like every time on the wire
  };
  // An even nth adds 10 s (10000000 us) and an odd nth adds 0x7FFF0000, both modulo 2^32, so
  // 0xFFFFFF00 + 10000000 wraps to a small value.
  for (const auto& c : cases) EXPECT_EQ(GarbledT0(c.t0, c.nth), c.sent) << c.nth;
  const std::string clean = MeasurementPayload({Layout::kInt32, 0, 1, 40, 10, 400000});
  const std::string garbled =
      MeasurementPayload({Layout::kInt32, 0, 1, 40, 10, GarbledT0(400000, 1)});
  // T0 is payload bytes 4 to 7 (frame bytes 8 to 11), so only those bytes may differ.
  ASSERT_EQ(clean.size(), garbled.size());
  EXPECT_EQ(clean.substr(0, 4), garbled.substr(0, 4));
  EXPECT_EQ(clean.substr(8), garbled.substr(8));
  EXPECT_NE(clean.substr(4, 4), garbled.substr(4, 4));
}

TEST(SimOptions, FullRateFillsTheLine) {
  const SimConfig config = Parse({"--dir", "d", "--full-rate", "--layout", "int16"});
  const SensorConfig& s = config.sensors[0];
  // 123 is the int16 sample count: L = 8 + 2 × 123 = 254, and 6 framing bytes make the 260-byte
  // frame.
  EXPECT_EQ(s.samples, 123);
  // A 260-byte frame per 123 samples at 300,000 bytes/s: 7.05 us per sample, so 8.
  EXPECT_EQ(s.period_us, 8u);
  // At 8 us per sample, 260e6 / (8 × 123) ≈ 264228 bytes/s, which is between 80 % and 100 % of the
  // line rate. At 7 us the rate would be about 301974 bytes/s, over the limit.
  const double bytes_per_second = 260.0 * 1e6 / (s.period_us * s.samples);
  EXPECT_LE(bytes_per_second, 300000.0);
  EXPECT_GT(bytes_per_second, 0.8 * 300000.0);
}

TEST(SimOptions, BadInputIsRefusedWithAReason) {
  const struct {
    std::vector<std::string> args;
    const char* reason;
  } cases[] = {
      {{"--sensors", "1"}, "--dir is required"},
      {{"--dir", "d", "--layout", "float"},
       "layout 'float' is none of int16, int32, str32, 2i32, 3i32"},
      {{"--dir", "d", "--sensor", "layout=3i32,samples=21"},
       "sensor SIM001: a 3i32 packet carries at most 20 samples"},
      {{"--dir", "d", "--sensor", "serial=A_B"},
       "serial 'A_B': use 1 to 64 letters, digits, '-' or '.'"},
      {{"--dir", "d", "--sensor", "serial=X", "--sensor", "serial=X"}, "serial X is used twice"},
      {{"--dir", "d", "--sensor", "type=70000"}, "type: '70000' is not a number from 0 to 65535"},
      {{"--dir", "d", "--sensor", "colour=red"}, "unknown sensor setting 'colour'"},
      {{"--dir", "d", "--period"}, "option '--period' needs a value"},
      {{"--dir", "d", "--bogus"}, "unknown option '--bogus'"},
      {{"--dir", "d", "--pacing", "1001"}, "--pacing: '1001' is not a number from 0 to 1000"},
      {{"--dir", "d", "--tx-buffer", "0"}, "--tx-buffer: '0' is not a number from 1 to 100000000"},
      {{"--dir", "d", "--garble", "%0"},
       "garble '%0' is neither packet numbers P/P/... nor %N (N from 1)"},
      {{"--dir", "d", "--sensor", "garble=4//9"},
       "garble '4//9' is neither packet numbers P/P/... nor %N (N from 1)"},
      {{"--dir", "d", "--garble", "x"},
       "garble 'x' is neither packet numbers P/P/... nor %N (N from 1)"},
  };
  // Each input must throw ConfigError with exactly this text, and an accepted input fails the
  // case. --tx-buffer 0 is refused, although a sensor's tx_buffer of 0 stands for the simulator's
  // own buffer.
  for (const auto& c : cases) {
    try {
      Parse(c.args);
      ADD_FAILURE() << "accepted: " << c.reason;
    } catch (const ConfigError& error) {
      EXPECT_STREQ(error.what(), c.reason);
    }
  }
}

TEST(SimOptions, JsonConfigFile) {
  test::ScopedWorkDir dir(false);
  dir.WriteFile("sim.json",
                R"({"dir": "links", "samples": 5, "noise": 3, "split": true, "pacing": 2,
    "garble": "7", "sensors": [{"serial": "J1", "uin": 77, "layout": "2i32", "garble": "%2"}, {"serial": "J2", "period": 500}]})");
  // The JSON keys mirror the options. Top-level samples and garble reach the sensors that lack
  // their own, so J1's "%2" garbles packet 1 and J2 keeps packet 7.
  const SimConfig config = Parse({"--config", "sim.json"});
  EXPECT_EQ(config.dir, "links");
  EXPECT_EQ(config.noise, 3);
  EXPECT_TRUE(config.split);
  EXPECT_EQ(config.pacing_ms, 2u);
  ASSERT_EQ(config.sensors.size(), 2u);
  EXPECT_EQ(config.sensors[0].uin, 77u);
  EXPECT_EQ(config.sensors[0].layout, Layout::k2i32);
  EXPECT_EQ(config.sensors[0].samples, 5);
  EXPECT_EQ(config.sensors[1].period_us, 500u);
  EXPECT_TRUE(config.sensors[0].garble.Garbles(1));
  EXPECT_EQ(config.sensors[1].garble.packets, std::vector<std::uint64_t>{7});
  // The unclosed object is malformed JSON and is refused with ConfigError.
  dir.WriteFile("bad.json", "{\"sensors\": [1]");
  EXPECT_THROW(Parse({"--config", "bad.json"}), ConfigError);
}

}  // namespace
}  // namespace acqd::sim
