// Regression test on a recorded stream: the frames of tests/data/protocol/stream.txt go through
// HandlePacket, and the recording file must equal stream.expected.dat byte for byte.
//
// The expected file is not just trusted: a second, deliberately plain decoder below (straight
// 32-bit times with signed-difference comparisons, no buffer, no files) replays the same stream
// and must produce the same bytes, and a few records are checked against bytes worked out by hand.
// Setting ACQD_REGENERATE_PROTOCOL_STREAM=1 rewrites the expected file (see the README there).
#include <array>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "protocol/data_format.h"
#include "protocol_test_support.h"
#include "sensor_state_access.h"
#include "dev_access.h"

namespace acqd::test {
namespace {

const std::string kDataDir = std::string(ACQD_TEST_DATA_DIR) + "/protocol/";

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The plain decoder.  It keeps no record bytes back: everything it records is appended to `out`
// at once, which is what the file must hold when nothing recorded is lost.  It tracks the
// daemon's buffer fill only as a count, because the gap fill's early stop depends on it.
class PlainDecoder {
 public:
  explicit PlainDecoder(const std::array<std::int32_t, kDataTypes>& periods) : periods_(&periods) {}

  std::string out;

  void Start(std::int32_t format, std::uint32_t grid) {
    fill_ = 0;
    clock_ = 0;
    values_[0] = 0;
    format_ = format;
    if (format == 1 || format == 2) count_ = 1;
    if (format == 3 || format == 4) count_ = 2;
    if (format == 5) count_ = 3;
    grid_ = grid;
    recording_ = true;
  }
  void Stop() {
    fill_ = 0;
    recording_ = false;
  }
  void ClearRecording() { recording_ = false; }

  void Packet(const Bytes& f) {
    const int type = static_cast<std::int8_t>(f[2]);
    const unsigned length = f[3];
    if (type == 1 || type == 2) {
      if (length < 11) return;
      identified_ = true;
      fill_ = 0;  // an identification writes out what is buffered
      return;
    }
    if (type != 65 || !identified_ || !recording_) return;
    const std::uint32_t n = f[7];
    unsigned needed = 8;
    if (format_ == 1) needed += 2 * n;
    if (format_ == 2) needed += 4 * n;
    if (format_ == 4) needed += 8 * n;
    if (format_ == 5) needed += 12 * n;
    if (format_ == 3) {
      needed = 12;
      if (length >= 12) {
        needed += 2 * (std::max(0, int(std::int8_t(f[12]))) + std::max(0, int(std::int8_t(f[13]))));
      }
    }
    if (length < needed) return;
    // Decode into a copy first: a packet that would make too many records changes nothing.
    PlainDecoder after = *this;
    after.out.clear();
    if (!after.Decode(f)) return;
    after.out = out + after.out;
    *this = std::move(after);
  }

 private:
  const std::array<std::int32_t, kDataTypes>* periods_;
  static std::uint32_t U32(const Bytes& f, std::size_t at) {
    return f[at] | f[at + 1] << 8 | f[at + 2] << 16 | std::uint32_t(f[at + 3]) << 24;
  }
  static std::int32_t I32(const Bytes& f, std::size_t at) { return std::int32_t(U32(f, at)); }
  static bool Before(std::uint32_t a, std::uint32_t b) { return std::int32_t(a - b) < 0; }

  bool Emit() {
    const std::uint32_t size = 4 + 4 * count_;
    if (fill_ + size > RecordBuffer::kCapacity)
      fill_ = 0;  // the daemon writes a full buffer out first
    auto put = [&](std::uint32_t v) {
      for (int b = 0; b < 4; ++b) out.push_back(char(v >> (8 * b)));
    };
    put(clock_);
    for (int v = 0; v < count_; ++v) put(std::bit_cast<std::uint32_t>(values_[v]));
    fill_ += size;
    clock_ += grid_;
    return ++records_ <= Resampler::kMaxRecordsPerPacket;
  }

  bool Decode(const Bytes& f) {
    records_ = 0;
    const int dataType = static_cast<std::int8_t>(f[6]);
    const std::uint32_t n = f[7];
    std::uint32_t period = 1000000, threshold = 1;
    if (dataType >= 1 && dataType <= 19) {
      period = (*periods_)[dataType - 1] > 0 ? (*periods_)[dataType - 1] : grid_;
      threshold = 100000 / grid_;
    }
    std::int8_t a[200] = {}, b[200] = {};
    if (format_ == 3) {
      const int p = std::max(0, int(std::int8_t(f[12]))), q = std::max(0, int(std::int8_t(f[13])));
      for (int series = 0; series < 2; ++series) {
        std::int8_t* entries = series == 0 ? a : b;
        int position = 0;
        for (int k = series == 0 ? 0 : p; k < (series == 0 ? p : p + q); ++k) {
          for (int c = 0; c < std::int8_t(f[17 + 2 * k]) && position < 200; ++c) {
            entries[position++] = std::int8_t(f[16 + 2 * k]);
          }
        }
      }
    }
    std::uint32_t t = U32(f, 8);
    while (Before(clock_, t)) {
      if (!Emit()) return false;
      if (fill_ > threshold) break;
    }
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::size_t s = 12;
      if (format_ == 1) values_[0] = float(std::int16_t(f[s + 2 * i] | f[s + 2 * i + 1] << 8));
      if (format_ == 2) values_[0] = float(I32(f, s + 4 * i));
      if (format_ == 3) {
        values_[0] = float(i < 200 ? a[i] : 0);
        values_[1] = float(double(i < 200 ? b[i] : 0) + 0.1);
      }
      if (format_ == 4 || format_ == 5) {
        for (int v = 0; v < count_; ++v) values_[v] = float(I32(f, s + 4 * (count_ * i + v)));
      }
      while (!Before(t, clock_)) {
        if (!Emit()) return false;
      }
      t += period;
    }
    if (fill_ + n > threshold) fill_ = 0;
    return true;
  }

  bool identified_ = false, recording_ = false;
  std::uint32_t clock_ = 0, grid_ = 0, fill_ = 0, records_ = 0;
  std::int32_t format_ = 0, count_ = 1;
  float values_[3] = {0, 0, 0};
};

class ReferenceStreamTest : public ProtocolTest {};

TEST_F(ReferenceStreamTest, RecordingFileMatchesTheExpectedBytes) {
  std::ifstream stream(kDataDir + "stream.txt");
  ASSERT_TRUE(stream) << "cannot read " << kDataDir << "stream.txt";
  PlainDecoder plain(context.timing.TypePeriods);
  int frames = 0;
  std::string line;
  while (std::getline(stream, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line.substr(0, line.find('#')));
    if (line[0] == '@') {
      std::string at, what;
      words >> at >> what;
      if (what == "period") {
        int dataType = 0, period = 0;
        words >> dataType >> period;
        context.timing.TypePeriods[dataType - 1] = period;
      } else if (what == "types") {
        dir.WriteFile("settings/Types.txt", line.substr(line.find('[')));
      } else if (what == "start") {
        std::int32_t format = 0;
        std::uint32_t grid = 0;
        words >> format >> grid;
        dev->StartRecording("data//stream.dat", format, grid);
        plain.Start(format, grid);
      } else if (what == "stop") {
        dev->StopRecording();
        plain.Stop();
      } else if (what == "clear-recording") {
        SensorStateTestAccess::SetRecording(DevTestAccess::Sensor(*dev), false);
        plain.ClearRecording();
      } else {
        FAIL() << "unknown directive: " << line;
      }
      continue;
    }
    Bytes frame;
    unsigned byte = 0;
    while (words >> std::hex >> byte) frame.push_back(static_cast<std::uint8_t>(byte));
    ASSERT_EQ(frame.size(), frame[3] + 6u) << "malformed line: " << line;
    Handle(frame);
    plain.Packet(frame);
    ++frames;
  }
  EXPECT_GT(frames, 90);
  dev.reset();  // teardown writes whatever is still buffered
  const std::string recorded = File("data/stream.dat");

  // The plain decoder agrees with the daemon.
  ASSERT_EQ(recorded.size(), plain.out.size());
  EXPECT_TRUE(recorded == plain.out) << "the plain decoder disagrees";

  const std::string expectedPath = kDataDir + "stream.expected.dat";
  const char* regenerate = std::getenv("ACQD_REGENERATE_PROTOCOL_STREAM");
  if (regenerate != nullptr && std::string(regenerate) == "1") {
    ASSERT_TRUE(recorded == plain.out) << "not regenerated: the two decoders disagree";
    std::ofstream(expectedPath, std::ios::binary | std::ios::trunc) << recorded;
    GTEST_SKIP() << "regenerated " << expectedPath;
  }
  const std::string expected = ReadAll(expectedPath);
  ASSERT_EQ(recorded.size(), expected.size());
  EXPECT_TRUE(recorded == expected) << "the recording differs from " << expectedPath;

  // Records worked out by hand from the frames (recording A: 2i32, 12-byte records).
  auto at = [&](std::size_t offset) { return Hex(expected.substr(offset, 12)); };
  EXPECT_EQ(at(0), "00 00 00 00 00 00 80 3F 00 00 7A C4");    // time 0: 1, -1000
  EXPECT_EQ(at(12), "E8 03 00 00 00 00 00 40 00 00 FA C4");   // time 1000: 2, -2000
  EXPECT_EQ(at(120), "10 27 00 00 00 00 C8 42 00 00 80 4B");  // time 10000: 100, 2^24+1 -> 2^24
  EXPECT_EQ(at(240), "20 4E 00 00 00 00 48 43 00 00 00 00");  // time 20000: 200, 0
  EXPECT_EQ(at(252), "08 52 00 00 00 00 49 43 00 00 80 BF");  // 2000 us period: 201, -1
  EXPECT_EQ(at(264), "F0 55 00 00 00 00 49 43 00 00 80 BF");  //   ... twice
  EXPECT_EQ(at(396), "E8 80 00 00 00 80 99 43 00 00 E0 40");  // gap at 33000: held 307, 7
  // Recording A has 1066 records; recording B (str32) follows, its clock back at 0.
  EXPECT_EQ(at(1066 * 12), "00 00 00 00 00 00 A0 40 33 33 E3 40");  // 5, 7 + 0.1
}

}  // namespace
}  // namespace acqd::test
