/*
 * Converts a UTC broken-down time to time_t, ignoring the local zone.
 */
#include "base/utc_time.h"

namespace acqd {

std::time_t TimeFromUtc(std::tm utc) { return _mkgmtime(&utc); }

}  // namespace acqd
