// The request file applied to three identified sensors: whatever it asks, every recording file
// lies in data/, and nothing else appears in the working folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>

#include "daemon/context.h"
#include "device/dev.h"
#include "daemon/sensor_settings.h"
#include "fuzz_support.h"

using namespace acqd;
namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kUins[] = {1001, 1002, 4294967295u};  // the last one is "-1"

std::vector<std::uint8_t> Identification(std::uint32_t uin) {
  std::vector<std::uint8_t> payload = {static_cast<std::uint8_t>(uin),
                                       static_cast<std::uint8_t>(uin >> 8),
                                       static_cast<std::uint8_t>(uin >> 16),
                                       static_cast<std::uint8_t>(uin >> 24),
                                       1,
                                       0,
                                       1,
                                       0,
                                       0,
                                       0,
                                       7};
  return payload;
}

// A file whose lexical path leaves the data folder, or anything besides settings/ and data/.
bool InsideData(const std::string& name) {
  const fs::path path = fs::path(name).lexically_normal();
  if (path.is_absolute() || path.empty() || *path.begin() != "data") return false;
  for (const auto& part : path) {
    if (part == "..") return false;
  }
  return true;
}

void CheckFolder() {
  for (const auto& entry : fs::directory_iterator(fuzz::Scratch())) {
    const std::string name = entry.path().filename().string();
    if (name != "settings" && name != "data") std::abort();
  }
  for (const auto& entry : fs::directory_iterator(fuzz::Scratch() / "settings")) {
    if (entry.path().filename() != "sensorSettings.txt") std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::Prepare();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  DaemonContext context;
  for (std::size_t i = 0; i < std::size(kUins); ++i) {
    context.DevTable[i] = std::make_unique<Dev>(context.Link());
    context.DevTable[i]->HandlePacket(fuzz::BuildFrame(1, Identification(kUins[i])).get());
  }
  {
    std::ofstream out(kSensorSettingsPath, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  try {
    ApplySensorSettings(context);
  } catch (...) {
    // the main cycle's catch-all ("Catch comfile")
  }
  // A packet for every recording, so that its file is made.
  const std::vector<std::uint8_t> packet = {0, 0, 1, 2, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0,
                                            3, 0, 0, 0, 4, 0, 0, 0, 5, 0, 0, 0, 6, 0, 0, 0};
  for (std::size_t i = 0; i < std::size(kUins); ++i) {
    Dev& dev = *context.DevTable[i];
    if (dev.ReadSensor().Recording) dev.HandlePacket(fuzz::BuildFrame(65, packet).get());
    dev.StopRecording();
    const std::string name = dev.ReadSensor().RecFileName;
    if (!name.empty() && !InsideData(name)) std::abort();
  }
  context.writer.Flush();  // every file the recordings made
  CheckFolder();
  for (auto& slot : context.DevTable) slot.reset();
  std::error_code ignored;
  fs::remove(kSensorSettingsPath, ignored);
  fuzz::ClearData();
  return 0;
}
