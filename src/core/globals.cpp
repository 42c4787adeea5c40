#include "core/globals.h"

#include "device/dev.h"  // DevTable destroys its Devs
#include "protocol/record_writer.h"

namespace acqd {

std::array<std::unique_ptr<Dev>, MAX_DEV> DevTable{};
std::int32_t AttachedCount = 0;
std::atomic<bool> CurDataChanged{false};
std::atomic<bool> SensorListChanged{false};
std::atomic<bool> StopRequested{false};
std::array<std::int32_t, kDataTypes> TypePeriods{};
std::atomic<std::uint32_t> minPeriod{0};
std::int32_t PacketsTrace = kDefaultPacketsTrace;
std::int32_t BytesTrace = kDefaultBytesTrace;

// Never destroyed: Devs in DevTable may still end their recordings during the exit's destruction
// of globals.  The daemon stops it (drained and synced) before it returns.
RecordWriter& SharedRecordWriter() {
  static RecordWriter* const writer = new RecordWriter;
  return *writer;
}

}  // namespace acqd
