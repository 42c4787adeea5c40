#include "device/dev.h"

namespace acqd {

void Dev::HandlePacket(const std::uint8_t*) {}

}  // namespace acqd
