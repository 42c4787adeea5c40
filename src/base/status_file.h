// Writing the status files that the controlling program reads (version, sensor list, current data).
//
// Contract (main thread only):
// - A file is replaced whole: the text goes to a new temporary file beside it in the same folder
//   (".<name>.<16 random hex digits>.tmp", created exclusively and without following a link),
//   which is then renamed over the old one.  A reader sees the old or the new file, never a part
//   of one, and a link planted in the file's place is replaced, not followed.  The new file has
//   the usual creation mode (0666 less the umask).  No one can name the temporary file ahead:
//   whatever is found at a name (a file, a link, a folder) is left alone and another name is
//   drawn, so nothing planted in the folder stops the updates.
// - The text is JSON from the indenting writer (four blanks, no final line end), which is part
//   of the files' format.
// - WriteStatusFile returns ok when the file was replaced, else kFail with the errno of the step
//   that failed (on Windows too: the system's code turned into the nearest errno value, since the
//   callers' log texts are made from errno values) and the system's text; the old file stays
//   then and no temporary file is left behind.
// - Callers keep and retry a failed write through StatusFile (files/published_file.h).
#pragma once

#include <string>
#include <string_view>

#include "base/status.h"

namespace acqd {

Status WriteStatusFile(const char* path, std::string_view text);

}  // namespace acqd
