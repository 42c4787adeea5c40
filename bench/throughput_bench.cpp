// Throughput of the receive path, in memory: received bytes are cut into frames, each measurement
// frame is decoded, its samples resampled onto the grid and the records collected in a record
// buffer that writes to a memory sink.  No files, no globals, no logging: the figures are the
// CPU cost of the path itself.  Bytes per second count the frame bytes received.  The ten
// converters' line rate is about 3 MB/s.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/data_format.h"
#include "protocol/record_buffer.h"
#include "protocol/resampler.h"
#include "protocol/sample_decoder.h"
#include "protocol/wire_format.h"
#include "sim/sim_protocol.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using acqd::sim::Layout;

constexpr std::uint32_t kPeriod = 1000;  // sample period and grid step, microseconds
constexpr int kFramesPerStream = 64;
constexpr std::size_t kReadSize = 4096;

// The simulator's measurement frames of `layout`, full packets, back to back in time.
Bytes MeasurementStream(Layout layout) {
  Bytes stream;
  const int samples = acqd::sim::MaxSamples(layout);
  for (int k = 0; k < kFramesPerStream; ++k) {
    const std::uint64_t first = static_cast<std::uint64_t>(k) * static_cast<std::uint64_t>(samples);
    const acqd::sim::PacketSamples packet{
        layout, 0, 1, first, samples, static_cast<std::uint32_t>(first * kPeriod)};
    const std::string frame = acqd::sim::BuildFrame(1, acqd::sim::kMeasurementType,
                                                    acqd::sim::MeasurementPayload(packet));
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  return stream;
}

// Counts what reaches it and keeps nothing.
class MemorySink final : public acqd::RecordSink {
 public:
  acqd::AppendOutcome Append(const std::uint8_t*, std::size_t size) override {
    bytes_ += size;
    return {acqd::AppendOutcome::kDone, size, 0};
  }
  std::uint64_t bytes() const { return bytes_; }

 private:
  std::uint64_t bytes_ = 0;
};

class NoReport final : public acqd::RecordBuffer::FailureReport {
 public:
  void RecordFailure(acqd::RecordBuffer::Failure, int, std::uint32_t) override {}
};

// One sensor's receive path: framing, decoding, resampling, record buffer.
class ReceivePath {
 public:
  explicit ReceivePath(std::int32_t format)
      : format_(format),
        buffer_(sink_, report_),
        framer_([this](const std::uint8_t* frame) { Handle(frame); }) {
    buffer_.SetValuesPerRecord(acqd::ValuesPerSampleFor(format, 1));
  }

  void Receive(const Bytes& stream) {
    for (std::size_t at = 0; at < stream.size(); at += kReadSize) {
      const std::size_t n = std::min(kReadSize, stream.size() - at);
      std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(at), n, framer_.PrepareRead(n));
      (void)framer_.CommitRead(n);
      framer_.Process();
    }
  }
  // The stream starts again at time 0.
  void Restart() { resampler_.Restart(); }
  std::uint64_t records_bytes() const { return sink_.bytes() + buffer_.Fill(); }

 private:
  void Handle(const std::uint8_t* frame) {
    if (acqd::DecodeSamples(frame, format_, packet_) != acqd::DecodeStatus::kOk) return;
    const acqd::Resampler::Timing timing{kPeriod, kPeriod};
    const auto placement = resampler_.Place(packet_.t0, packet_.count, timing);
    if (!placement.accepted) return;
    buffer_.BeginPacket(100000 / kPeriod);
    resampler_.Emit(packet_, placement, timing, buffer_);
    buffer_.EndPacket(packet_.count, true);
  }

  std::int32_t format_;
  MemorySink sink_;
  NoReport report_;
  acqd::RecordBuffer buffer_;
  acqd::Resampler resampler_;
  acqd::DecodedPacket packet_;
  acqd::FrameAssembler framer_;
};

void BM_ReceivePath(benchmark::State& state, Layout layout) {
  const Bytes stream = MeasurementStream(layout);
  ReceivePath path(static_cast<std::int32_t>(layout));
  for (auto _ : state) {
    path.Restart();
    path.Receive(stream);
  }
  benchmark::DoNotOptimize(path.records_bytes());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(stream.size()));
  state.counters["samples/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kFramesPerStream * acqd::sim::MaxSamples(layout),
      benchmark::Counter::kIsRate);
}
BENCHMARK_CAPTURE(BM_ReceivePath, int16, Layout::kInt16);
BENCHMARK_CAPTURE(BM_ReceivePath, int32, Layout::kInt32);
BENCHMARK_CAPTURE(BM_ReceivePath, str32, Layout::kStr32);
BENCHMARK_CAPTURE(BM_ReceivePath, 2i32, Layout::k2i32);
BENCHMARK_CAPTURE(BM_ReceivePath, 3i32, Layout::k3i32);

// Framing alone, by read size.
void BM_FrameAssembler(benchmark::State& state) {
  const Bytes stream = MeasurementStream(Layout::kInt16);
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
  state.counters["frames"] =
      benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FrameAssembler)->Arg(64)->Arg(4096)->Arg(65000);

}  // namespace
