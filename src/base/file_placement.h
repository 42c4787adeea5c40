// Placing a file under a name only while that name is free, and telling files apart by identity:
// a platform interface (acqd-ctl hands its requests over with it, and the daemon never sees a
// half-written request or one that replaced another still waiting).
//
// - WriteNewFile creates `path`, which must not exist, and writes `bytes` into it (binary, no line
//   end translation): ok, kExists when `path` exists, else kFail.  A file half written is removed
//   again.
// - PlaceIfAbsent gives the file at `from` the name `to` as well, in one step that fails while `to`
//   exists: ok, kExists (the file stays where it is), else kFail.  Linux: a hard link, so `from`
//   stays too.  Windows: a move without replacement (hard links need NTFS; a move works on every
//   local file system), so `from` is gone.  Callers remove `from` either way (RemoveFile tolerates
//   it gone).
// - IdentityOf tells a file from any other, also after a rename or link: device and inode on
//   Linux, volume serial number and file index on Windows.  Nothing when the path is not there.
// - RemoveFile removes a file's name: ok, kMissing when there was none, else kFail.
//
// Errors (base/status.h): the system's error number and its text, for the user.  Paths are UTF-8.
// Stateless; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"

namespace acqd {

Status WriteNewFile(const std::string& path, std::string_view bytes);
Status PlaceIfAbsent(const std::string& from, const std::string& to);

struct FileIdentity {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  bool operator==(const FileIdentity&) const = default;
};
std::optional<FileIdentity> IdentityOf(const std::string& path);

Status RemoveFile(const std::string& path);

}  // namespace acqd
