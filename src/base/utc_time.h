// Calendar time in UTC to seconds since 1970: a platform interface (the C library's name for it
// differs: timegm on Linux, _mkgmtime on Windows).  Stateless; any thread.
#pragma once

#include <ctime>

namespace acqd {

// The seconds since 1970 of the UTC calendar time `utc` (fields out of range are carried over,
// as mktime does); -1 when it cannot be represented.
std::time_t TimeFromUtc(std::tm utc);

}  // namespace acqd
