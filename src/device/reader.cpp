#include "device/dev.h"

namespace acqd {

void rd_thread(Dev* dev) {
  while (!dev->Terminate) dev->RxEvent.Wait();
}

}  // namespace acqd
