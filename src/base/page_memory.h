// Memory in whole pages straight from the operating system, for buffers that grow in a burst and
// must be given back when it is over (the recording writer's chunks): unlike the allocator, which
// may keep freed memory, UnmapPages returns it to the system at once.
//
// Contract: MapPages gives `bytes` (a multiple of the page size) of zeroed, writable memory, or
// null when the system refuses; UnmapPages gives back exactly what one MapPages gave.  Any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace acqd {

std::uint8_t* MapPages(std::size_t bytes);
void UnmapPages(std::uint8_t* pages, std::size_t bytes);

}  // namespace acqd
