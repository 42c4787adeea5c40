#include "device/dev.h"

namespace acqd {

void Dev::StartRecording(const std::string&, std::int32_t, std::uint32_t) {}
void Dev::StopRecording() {}
Dev::SensorSnapshot Dev::ReadSensor() { return {}; }

}  // namespace acqd
