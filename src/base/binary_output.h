// Standard output written byte for byte: a platform interface.  The tools' text (CSV, status,
// JSON) then has LF line ends on Windows as on Linux, on a console and redirected into a file
// alike, so scripts read the same bytes from both.  Linux: nothing to do.  Windows: the C
// library's text mode (which puts CR before LF) is switched off.
// Main thread, once at start, before anything is written.
#pragma once

namespace acqd {

void UseBinaryStandardOutput();

}  // namespace acqd
