#include "base/page_memory.h"

#include "platform/windows/win32.h"

namespace acqd {

std::uint8_t* MapPages(std::size_t bytes) {
  return static_cast<std::uint8_t*>(
      ::VirtualAlloc(nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
}

void UnmapPages(std::uint8_t* pages, std::size_t) { ::VirtualFree(pages, 0, MEM_RELEASE); }

}  // namespace acqd
