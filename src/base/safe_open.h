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

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace acqd {

// Permission bits of a file that an open creates, as open(2) takes them (0666 and the like).
using FileMode = std::uint32_t;

// The open flags of the recording files, in the platform's spelling, for the portable code that
// includes no system header: appending (created when missing), with reading too when the tail is
// to be repaired through the same descriptor; and changing a file that exists (read and write,
// not created, not held by a FIFO).  Neither is inherited by a child process.
int AppendFlags(bool with_read);
int ReadWriteFlags();

// Opens `path` (folder/rest as above) with `flags` and `mode` as open(2) takes them.
int SafeOpen(const std::string& path, int flags, FileMode mode);

// The two steps of SafeOpen, for callers that open many files below one folder and keep the
// folder open between them.  OpenFolderOf opens the folder of `path` (O_PATH, as SafeOpen does;
// -errno on failure) and sets `rest` to the part below it.  OpenBeneath opens `relative` below the
// open folder `dir_fd` with the same checks as SafeOpen.
int OpenFolderOf(const std::string& path, std::string& rest);
int OpenBeneath(int dir_fd, const std::string& relative, int flags, FileMode mode);

// Opens `relative` below the open folder `dir_fd`, with the component-wise O_NOFOLLOW walk only
// (the fallback of SafeOpen; public so that tests exercise it on kernels that have openat2).
int OpenBeneathByWalk(int dir_fd, std::string_view relative, int flags, FileMode mode);

// A returned -kNotRegularFile: the entry opened is not a regular file (a FIFO, a device, a folder).
// Outside the range of errno values.
inline constexpr int kNotRegularFile = 4096;

// OpenBeneath for a file that is read or appended to: opened with O_NONBLOCK (a FIFO or a device
// cannot hold the caller), accepted only when it is a regular file (else closed again and
// -kNotRegularFile), then switched back to blocking I/O.
int OpenRegularBeneath(int dir_fd, const std::string& relative, int flags, FileMode mode);

// Creates the missing folders that lead to `relative` below the open folder `dir_fd` (all its
// components but the last), each with mode 0777 less the umask.  Every component is looked at
// without following links: a symbolic link in the way gives -ELOOP, anything else that is not a
// folder -ENOTDIR, a ".." -EXDEV; 0 when all folders exist now.
int MakeFoldersBeneath(int dir_fd, std::string_view relative);

// The reason for an open that failed with `error` (an errno value or kNotRegularFile), as the log
// gives it: the system's text, or what the refusals above mean.
std::string OpenErrorText(int error);

// Files that are read or appended to by name (settings, the day log): opened without blocking, so
// that a FIFO or a device in their place cannot hold the caller, and used only when they are
// regular files.  Both return 0, an errno value, or kNotRegularFile (for an append also when the
// entry is a FIFO that nobody reads).
// ReadRegularFile reads the whole file into `text`; EFBIG when it is larger than `limit` bytes
// (nothing more than limit + one chunk is read).
int ReadRegularFile(const char* path, std::string& text, std::size_t limit);
// AppendToRegularFile appends `bytes` (created when missing, 0666 less the umask).
int AppendToRegularFile(const char* path, std::string_view bytes);
// What the entry at `path` is, for the log: "not a regular file but a FIFO" and the like.
std::string FileKindText(const char* path);

// 0 when no existing component of `path` below its folder is a symbolic link and the rest does
// not lead out of the folder; -ELOOP or -EXDEV otherwise.  Components that do not exist yet are
// fine.  A check ahead of time only: SafeOpen is what keeps the later open safe.
int CheckBeneath(const std::string& path);

}  // namespace acqd
