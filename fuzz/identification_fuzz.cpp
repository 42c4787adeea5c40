// Types.txt, an identification and measurement packets: whatever the type table and the packets
// hold, nothing is read past a frame, nothing crashes, and the recording holds whole records.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "daemon/context.h"
#include "base/json.h"
#include "device/dev.h"
#include "fuzz_support.h"

using namespace acqd;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::Prepare();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::size_t types_length = in.Byte() | (static_cast<std::size_t>(in.Byte()) << 8);
  const std::vector<std::uint8_t> types = in.Bytes(types_length);
  {
    std::ofstream out("settings/Types.txt", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(types.data()),
              static_cast<std::streamsize>(types.size()));
  }
  DaemonContext context;
  context.timing.TypePeriods[in.Byte() % kDataTypes] = static_cast<std::int32_t>(in.U32());

  Dev dev(context.Link());
  const std::uint8_t ident_type = (in.Byte() & 1) + 1;
  const auto ident = fuzz::BuildFrame(ident_type, in.Bytes(in.Byte()));
  try {
    dev.HandlePacket(ident.get());
  } catch (const JsonParseError&) {
  }
  const std::uint32_t grid = in.U32() % 2000000 + 1;
  dev.StartRecording("data//fuzz.dat", dev.ReadSensor().Format, grid);
  for (int packet = 0; packet < 4 && !in.Empty(); ++packet) {
    const auto frame = fuzz::BuildFrame(65, in.Bytes(in.Byte()));
    dev.HandlePacket(frame.get());
  }
  dev.StopRecording();
  context.writer.Flush();  // the file as the writer leaves it

  std::error_code error;
  const auto file_size = std::filesystem::file_size("data/fuzz.dat", error);
  const std::uintmax_t values = static_cast<std::uintmax_t>(dev.ReadSensor().ValuesPerSample);
  if (!error && file_size % (4 + 4 * values) != 0) {
    std::abort();  // a recording that no reader can split into records
  }
  fuzz::ClearData();
  return 0;
}
