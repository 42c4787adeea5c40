// Writing the status files that the controlling program reads (version, sensor list, current data).
//
// Contract (main thread only):
// - The files are written in place: create or truncate, the whole text in one write, close.
//   The text is JSON from the indenting writer (four blanks, no final line end), which is part
//   of the files' format.
// - A file that cannot be created or written is not reported: the next rewrite tries again.
#pragma once

#include <string_view>

namespace acqd {

void WriteStatusFile(const char* path, std::string_view text);

}  // namespace acqd
