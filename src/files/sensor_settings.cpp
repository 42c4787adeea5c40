#include "files/sensor_settings.h"

namespace acqd {

void ApplySensorSettings() {}

}  // namespace acqd
