#include "base/process_id.h"

#include "platform/windows/win32.h"

namespace acqd {

std::int64_t OwnProcessId() { return static_cast<std::int64_t>(::GetCurrentProcessId()); }

}  // namespace acqd
