// Test helpers for the sensor protocol: a frame builder for hand-built packets, a reader of
// recording files, and a fixture with a scratch working directory, a log capture, fresh globals
// and a Dev without threads (HandlePacket is called on it directly).
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "device_fixtures.h"
#include "device/dev.h"
#include "protocol/record_writer.h"
#include "test_support.h"

namespace acqd::test {

using Bytes = std::vector<std::uint8_t>;

// Little-endian payload bytes, built field by field.
class Payload {
 public:
  Payload& U8(std::uint8_t value) {
    bytes_.push_back(value);
    return *this;
  }
  Payload& S8(std::int8_t value) { return U8(static_cast<std::uint8_t>(value)); }
  Payload& U16(std::uint16_t value) { return U8(value & 0xFF).U8(value >> 8); }
  Payload& S16(std::int16_t value) { return U16(static_cast<std::uint16_t>(value)); }
  Payload& U32(std::uint32_t value) { return U16(value & 0xFFFF).U16(value >> 16); }
  Payload& S32(std::int32_t value) { return U32(static_cast<std::uint32_t>(value)); }
  Payload& Append(const Bytes& more) {
    bytes_.insert(bytes_.end(), more.begin(), more.end());
    return *this;
  }
  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
};

// An identification packet with `extra` payload bytes after the 11 the fields need.
inline Bytes IdentFrame(std::uint32_t uin, std::uint16_t type, std::uint16_t subType,
                        std::uint8_t sensorId, std::uint8_t packetType = 1, int extra = 0) {
  Payload payload;
  payload.U32(uin).U16(type).U16(subType).U16(0xBEEF).U8(sensorId);
  for (int i = 0; i < extra; ++i) payload.U8(0xEE);
  return Frame(packetType, payload.bytes());
}

// A measurement packet: 2 bytes not interpreted, data type, N, T0, then `samples` as given.
inline Bytes MeasFrame(std::int8_t dataType, std::uint8_t n, std::uint32_t t0,
                       const Bytes& samples = {}) {
  Payload payload;
  payload.U16(0).S8(dataType).U8(n).U32(t0).Append(samples);
  return Frame(65, payload.bytes());
}

inline Bytes Int16Samples(std::initializer_list<std::int16_t> values) {
  Payload payload;
  for (auto v : values) payload.S16(v);
  return payload.bytes();
}

inline Bytes Int32Samples(std::initializer_list<std::int32_t> values) {
  Payload payload;
  for (auto v : values) payload.S32(v);
  return payload.bytes();
}

using Pairs = std::vector<std::pair<std::int8_t, std::int8_t>>;  // (value, count)

// The "str32" sample block: P, Q, two bytes not interpreted, then the pairs of both series.
inline Bytes Str32Samples(const Pairs& first, const Pairs& second) {
  Payload payload;
  payload.S8(static_cast<std::int8_t>(first.size())).S8(static_cast<std::int8_t>(second.size()));
  payload.U16(0);
  for (const auto& [value, count] : first) payload.S8(value).S8(count);
  for (const auto& [value, count] : second) payload.S8(value).S8(count);
  return payload.bytes();
}

struct Record {
  std::uint32_t time;
  std::vector<float> values;
  bool operator==(const Record&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Record& record) {
  out << "{" << record.time;
  for (float v : record.values) out << ", " << v;
  return out << "}";
}

// Splits recording-file bytes into records of `values` values each.
inline std::vector<Record> ParseRecords(const std::string& bytes, int values) {
  std::vector<Record> records;
  const std::size_t size = 4 + 4 * static_cast<std::size_t>(values);
  EXPECT_EQ(bytes.size() % size, 0u) << "file is not whole records";
  auto u32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (int b = 3; b >= 0; --b) v = (v << 8) | static_cast<std::uint8_t>(bytes[at + b]);
    return v;
  };
  for (std::size_t at = 0; at + size <= bytes.size(); at += size) {
    Record record{u32(at), {}};
    for (int v = 0; v < values; ++v)
      record.values.push_back(std::bit_cast<float>(u32(at + 4 + 4 * v)));
    records.push_back(record);
  }
  return records;
}

class ProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override { dev = std::make_unique<Dev>(context.Link()); }
  void TearDown() override { dev.reset(); }

  void Handle(const Bytes& frame) { dev->HandlePacket(frame.data()); }
  // Identifies the sensor (no Types.txt needed) so that measurement packets are accepted.
  void Identify(std::uint32_t uin = 1001) { Handle(IdentFrame(uin, 3, 1, 2)); }
  // The file as the writer has it once every record handed over so far has been written.
  std::string File(const std::string& name = "data//rec.dat") {
    context.writer.Flush();
    return dir.ReadFile(name);
  }
  std::vector<Record> Records(int values = 1, const std::string& name = "data//rec.dat") {
    return ParseRecords(File(name), values);
  }

  ScopedWorkDir dir;
  LogCapture log;
  test::DevShared context;
  std::unique_ptr<Dev> dev;
};

}  // namespace acqd::test
