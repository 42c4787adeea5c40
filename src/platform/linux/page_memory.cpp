/*
 * Maps and unmaps private anonymous read-write pages; MapPages returns nullptr rather than
 * MAP_FAILED when mmap fails.
 */
#include "base/page_memory.h"

#include <sys/mman.h>

namespace acqd {

std::uint8_t* MapPages(std::size_t bytes) {
  void* pages = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return pages == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(pages);
}

void UnmapPages(std::uint8_t* pages, std::size_t bytes) { ::munmap(pages, bytes); }

}  // namespace acqd
