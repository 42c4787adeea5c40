// Writing the status files that the controlling program reads (version, sensor list, current data).
//
// Contract (main thread only):
// - A file is replaced whole: the text goes to a new temporary file beside it in the same folder
//   (".<name>.<pid>.tmp", created exclusively, so never through a link), which is then renamed
//   over the old one.  A reader sees the old or the new file, never a part of one, and a link
//   planted in the file's place is replaced, not followed.  The new file has the usual creation
//   mode (0666 less the umask).
// - The text is JSON from the indenting writer (four blanks, no final line end), which is part
//   of the files' format.
// - A file that cannot be written is not reported and the old one stays: the next rewrite tries
//   again.  No temporary file is left behind.  Returns whether the file was replaced.
#pragma once

#include <string>
#include <string_view>

namespace acqd {

bool WriteStatusFile(const char* path, std::string_view text);

// The temporary file that WriteStatusFile uses for `path`.
std::string StatusTempPath(const char* path);

}  // namespace acqd
