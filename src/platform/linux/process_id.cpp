/*
 * Reports the calling process's ID from getpid, widened to 64 bits.
 */
#include "base/process_id.h"

#include <unistd.h>

namespace acqd {

std::int64_t OwnProcessId() { return getpid(); }

}  // namespace acqd
