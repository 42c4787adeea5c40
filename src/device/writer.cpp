#include "device/dev.h"

namespace acqd {

void wr_thread(Dev* dev) {
  while (!dev->Terminate) dev->TxEvent.Wait();
}

}  // namespace acqd
