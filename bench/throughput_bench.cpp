// Throughput of the receive path: framing received bytes and handling measurement packets while a
// recording runs.  A sensor at the full line rate of 3,000,000 baud delivers about 300 kB/s; these
// numbers show how much of one core that costs.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/globals.h"
#include "device/dev.h"
#include "protocol/wire_format.h"
#include "log/console.h"
#include "protocol/data_format.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

void PutU32(Bytes& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// A measurement frame of `n` int16 samples starting at `t0`.
Bytes Int16Frame(std::uint8_t n, std::uint32_t t0) {
  Bytes payload;
  payload.reserve(8 + 2u * n);
  for (std::uint8_t byte : {std::uint8_t{0}, std::uint8_t{0}, std::uint8_t{1}, n}) payload.push_back(byte);
  PutU32(payload, t0);
  for (int i = 0; i < n; ++i) {
    const auto value = static_cast<std::uint16_t>(i * 7);
    payload.push_back(static_cast<std::uint8_t>(value));
    payload.push_back(static_cast<std::uint8_t>(value >> 8));
  }
  const auto length = static_cast<std::uint8_t>(payload.size());
  Bytes frame;
  frame.reserve(payload.size() + 6);
  for (std::uint8_t byte : {std::uint8_t{':'}, std::uint8_t{1}, std::uint8_t{65}, length}) frame.push_back(byte);
  for (std::uint8_t byte : payload) frame.push_back(byte);
  frame.push_back(length);
  frame.push_back('\n');
  return frame;
}

// A scratch working directory with data/, removed at the end.
class ScratchDir {
 public:
  ScratchDir() : previous_(std::filesystem::current_path()) {
    std::string pattern = (std::filesystem::temp_directory_path() / "acqd-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
    std::filesystem::create_directory(path_ / "data");
    std::filesystem::current_path(path_);
  }
  ~ScratchDir() {
    std::filesystem::current_path(previous_);
    std::filesystem::remove_all(path_);
  }

 private:
  std::filesystem::path previous_;
  std::filesystem::path path_;
};

void BM_FrameAssembler(benchmark::State& state) {
  Bytes stream;
  for (int i = 0; i < 64; ++i) {
    const Bytes frame = Int16Frame(100, static_cast<std::uint32_t>(i) * 100000);
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  std::int64_t frames = 0;
  acqd::FrameAssembler framer([&frames](const std::uint8_t*) { ++frames; });
  const std::size_t chunk = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
      const std::size_t n = std::min(chunk, stream.size() - at);
      std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(at), n, framer.PrepareRead(n));
      (void)framer.CommitRead(n);
      framer.Process();
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(stream.size()));
  state.counters["frames"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FrameAssembler)->Arg(64)->Arg(4096)->Arg(65000);

// One sensor recording int16 samples at 1 kHz on a 1 ms grid: one record per sample, flushed to
// the recording file about every 100 ms of sample time.
void BM_HandleMeasurementPacket(benchmark::State& state) {
  ScratchDir dir;
  acqd::ConsoleOut.SetTap([](std::string_view) {});
  acqd::TypePeriods.fill(1000);
  constexpr std::uint8_t kSamples = 100;
  {
    acqd::Dev dev;
    dev.BaudConfirmed = true;
    dev.StartRecording("data//bench.dat", acqd::ParseStructFormat("int16"), 1000);
    std::uint32_t t0 = 0;
    for (auto _ : state) {
      state.PauseTiming();
      const Bytes frame = Int16Frame(kSamples, t0);
      state.ResumeTiming();
      dev.HandlePacket(frame.data());
      t0 += kSamples * 1000u;
    }
  }
  acqd::ConsoleOut.SetTap(nullptr);
  state.SetItemsProcessed(state.iterations() * kSamples);
}
BENCHMARK(BM_HandleMeasurementPacket);

}  // namespace
