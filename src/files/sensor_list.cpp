#include "files/sensor_list.h"

namespace acqd {

void WriteSensorList() {}

}  // namespace acqd
