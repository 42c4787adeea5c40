// Counts the allocations through operator new, per thread, in the test program that uses it.
//
// Linking this file into a test program replaces the global operator new and delete with versions
// over malloc and free that count each allocation on the calling thread.  Used to show that a
// path makes no allocation once running: read the count before and after, on the same thread.
#pragma once

#include <cstdint>

namespace acqd::test {

std::uint64_t AllocationsOnThisThread();

}  // namespace acqd::test
