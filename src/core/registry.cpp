#include "core/registry.h"

namespace acqd {

void ScanDevices() {}
void RequestIdentification() {}
void DetachAllDevices() {}

}  // namespace acqd
