// The daemon's own process id, as the operating system numbers it: a platform interface.
// Any thread.
#pragma once

#include <cstdint>

namespace acqd {

std::int64_t OwnProcessId();

}  // namespace acqd
