/*
 * Defines the process-wide shared state: the converter slot table, attached count, change flags,
 * per-type periods, the shared grid step and trace levels.
 */
#include "daemon/globals.h"

#include "device/dev.h"  // DevTable destroys its Devs

namespace acqd {

std::array<std::unique_ptr<Dev>, MAX_DEV> DevTable{};
std::int32_t AttachedCount = 0;
std::atomic<bool> CurDataChanged{false};
std::atomic<bool> SensorListChanged{false};
std::array<std::int32_t, kDataTypes> TypePeriods{};
std::atomic<std::uint32_t> minPeriod{0};
std::int32_t PacketsTrace = kDefaultPacketsTrace;
std::int32_t BytesTrace = kDefaultBytesTrace;

}  // namespace acqd
