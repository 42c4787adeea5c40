/*
 * Keeps the stop request in one atomic flag that signal handlers may set and the main cycle reads.
 */
#include "base/process_wide.h"

#include <atomic>

namespace acqd {
namespace {

std::atomic<bool> stop_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

}  // namespace

void RequestStop() { stop_requested.store(true); }
bool StopRequested() { return stop_requested.load(); }
// A request that arrives before this call is lost, so the main thread clears before its cycle
// starts.
void ClearStopRequest() { stop_requested.store(false); }

}  // namespace acqd
