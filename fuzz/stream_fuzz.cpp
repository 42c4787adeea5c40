// A received byte stream, cut into reads of varying size, through framing into the packet
// handling of an identified, recording sensor (layout and grid chosen by the input): nothing is
// read past a frame or the buffer, at most one incomplete frame is held between reads, and the
// recording is a whole number of records.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "daemon/context.h"
#include "device/dev.h"
#include "protocol/wire_format.h"
#include "fuzz_support.h"

using namespace acqd;

namespace {

constexpr std::uint32_t kGrids[] = {1, 15, 100, 1000, 10000, 100000, 1u << 28};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::Prepare();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::int32_t format = 1 + in.Byte() % 5;
  const std::uint32_t grid = kGrids[in.Byte() % std::size(kGrids)];
  DaemonContext context;
  context.timing.TypePeriods[0] = static_cast<std::int32_t>(in.U32() % 2000000);
  std::uint32_t seed = in.U32() | 1;  // read sizes

  Dev dev(context.Link());
  const std::vector<std::uint8_t> ident = {1, 0, 0, 0, 1, 0, 1, 0, 0, 0, 1};
  dev.HandlePacket(fuzz::BuildFrame(1, ident).get());
  dev.StartRecording("data//stream.dat", format, grid);

  FrameAssembler assembler([&](const std::uint8_t* frame) { dev.HandlePacket(frame); });
  const std::vector<std::uint8_t> stream = in.Rest();
  for (std::size_t at = 0; at < stream.size();) {
    seed ^= seed << 13, seed ^= seed >> 17, seed ^= seed << 5;
    const std::size_t count = std::min<std::size_t>(1 + seed % 300, stream.size() - at);
    std::memcpy(assembler.PrepareRead(count), stream.data() + at, count);
    (void)assembler.CommitRead(count);
    try {
      assembler.Process();
    } catch (...) {
      assembler.Clear();  // as the reader thread does
    }
    if (assembler.HeldCount() >= wire::kMaxFrame) std::abort();  // at most one incomplete frame
    at += count;
  }
  dev.StopRecording();

  std::error_code error;
  const auto file_size = std::filesystem::file_size("data/stream.dat", error);
  const std::uintmax_t values = static_cast<std::uintmax_t>(dev.ReadSensor().ValuesPerSample);
  if (!error && file_size % (4 + 4 * values) != 0) {
    std::abort();
  }
  fuzz::ClearData();
  return 0;
}
