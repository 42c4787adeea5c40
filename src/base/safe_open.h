// Opening files below a folder without following symbolic links.
//
// The folders data/ and settings/ can be written by the controlling program, often another user
// than the one acqd runs as.  A link planted there must not make acqd write elsewhere, so files
// below them are opened with every path component checked:
// - The folder is the part before the first double slash, the daemon's spelling of its files
//   ("data" in "data//run1/a.dat"), or else everything before the last slash ("." without one).
//   It is opened as usual: it may be a link that the operator made.
// - Below it no component may be a symbolic link (ELOOP), and none may lead out of the folder
//   (".." : EXDEV).  Where the kernel has openat2 (Linux 5.6) it checks this itself with
//   RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH; otherwise (ENOSYS, or EPERM from a sandbox that
//   does not know the call) each component is opened in turn with O_NOFOLLOW.
//
// Contract: any thread; no state.  Errors are returned as -errno (the caller owns a returned
// descriptor >= 0 and closes it).
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace acqd {

// Opens `path` (folder/rest as above) with `flags` and `mode` as open(2) takes them.
int SafeOpen(const std::string& path, int flags, mode_t mode);

// The two steps of SafeOpen, for callers that open many files below one folder and keep the
// folder open between them.  OpenFolderOf opens the folder of `path` (O_PATH, as SafeOpen does;
// -errno on failure) and sets `rest` to the part below it.  OpenBeneath opens `relative` below the
// open folder `dir_fd` with the same checks as SafeOpen.
int OpenFolderOf(const std::string& path, std::string& rest);
int OpenBeneath(int dir_fd, const std::string& relative, int flags, mode_t mode);

// Opens `relative` below the open folder `dir_fd`, with the component-wise O_NOFOLLOW walk only
// (the fallback of SafeOpen; public so that tests exercise it on kernels that have openat2).
int OpenBeneathByWalk(int dir_fd, std::string_view relative, int flags, mode_t mode);

// 0 when no existing component of `path` below its folder is a symbolic link and the rest does
// not lead out of the folder; -ELOOP or -EXDEV otherwise.  Components that do not exist yet are
// fine.  A check ahead of time only: SafeOpen is what keeps the later open safe.
int CheckBeneath(const std::string& path);

}  // namespace acqd
