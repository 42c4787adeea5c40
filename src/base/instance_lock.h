// The working folder's instance lock: one acqd per working folder.
//
// acqd holds an exclusive open-file-description lock (fcntl F_OFD_SETLK, whole file) on
// "acqd.lock" in its working folder for as long as it runs, and keeps its process id in the file
// as a decimal number and a line end.  The kernel drops the lock when the process ends however it
// ends, so a stale file left by a crash locks nothing.  Other programs (acqd-ctl, a second acqd)
// ask who holds it with InstanceLockHolder(), which never takes the lock and so never disturbs a
// starting acqd.
//
// Threads: AcquireInstanceLock runs once at start on the main thread; InstanceLockHolder is
// reentrant.  Errors: AcquireInstanceLock's status (base/status.h); InstanceLockHolder answers
// nothing when it cannot tell.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/status.h"

namespace acqd {

inline constexpr const char* kInstanceLockName = "acqd.lock";

// The lock, held while the object lives (the descriptor stays open and is closed on destruction).
class InstanceLock {
 public:
  explicit InstanceLock(int fd) : fd_(fd) {}
  ~InstanceLock();
  InstanceLock(InstanceLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  InstanceLock& operator=(InstanceLock&&) = delete;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

 private:
  int fd_;
};

// The outcome of trying to take the lock.
struct InstanceLockResult {
  std::optional<InstanceLock> lock;  // set when taken
  std::int64_t holder = 0;           // the running acqd that holds it, when known (> 0)
  // Ok when taken; kBusy when another acqd holds it; kFail when the file cannot be opened, locked
  // or written (the system's error number).  The text says why, for the user.
  Status status;
};

// Takes the lock on `work_dir`/acqd.lock (created 0644 if missing; a symbolic link in its place is
// refused) and writes this process's id into it.
InstanceLockResult AcquireInstanceLock(const std::string& work_dir);

// The process id of the acqd holding `work_dir`'s lock, or nothing when no process holds it (no
// file, or a file left over without a lock).  A holder whose id cannot be read from the file
// gives -1.
std::optional<std::int64_t> InstanceLockHolder(const std::string& work_dir);

}  // namespace acqd
