// Where records go: the RecordSink interface and RecordFile, the append to a recording file.
//
// Contract:
// - RecordSink::Append takes `size` bytes and reports how many reached their place; a short count
//   is not an error by itself, the caller keeps the rest.  Implementations are used from one
//   thread at a time.
// - RecordFile appends to the file named by its path: it opens it (append, created when missing,
//   mode 0666 less the umask) for this one call and closes it at once, so the file may be moved
//   or deleted between appends.  No symbolic link below the data folder is followed (SafeOpen's
//   checks): such a path fails to open with ELOOP or EXDEV.  Interrupted writes are retried; a
//   write that fails or makes no progress ends the call (kWriteFailed with errno, or EIO for no
//   progress) with the bytes written so far counted.  No logging: the caller reports.
// - The data folder (the part of the path SafeOpen opens as usual) is opened at the first append
//   and held, so that an append costs open+write+close and not three more calls for the folder.
//   It is let go by SetPath, ReleaseFolder (the owner calls it when a recording stops or the
//   sensor identifies anew), any failed open and destruction: a data folder that was moved away
//   or replaced is picked up again by the next recording, or at the latest after the next failed
//   open.  The file itself is still looked up by name below the folder at every append.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace acqd {

struct AppendOutcome {
  enum Status { kDone, kOpenFailed, kWriteFailed };
  Status status = kDone;
  std::size_t written = 0;
  int error = 0;  // errno of the failure
};

class RecordSink {
 public:
  virtual ~RecordSink() = default;
  virtual AppendOutcome Append(const std::uint8_t* data, std::size_t size) = 0;
};

class RecordFile final : public RecordSink {
 public:
  RecordFile() = default;
  RecordFile(const RecordFile&) = delete;
  RecordFile& operator=(const RecordFile&) = delete;
  ~RecordFile() override { ReleaseFolder(); }

  void SetPath(std::string path) {
    ReleaseFolder();
    path_ = std::move(path);
  }
  const std::string& Path() const { return path_; }
  AppendOutcome Append(const std::uint8_t* data, std::size_t size) override;
  void ReleaseFolder();

 private:
  int OpenForAppend();

  std::string path_;
  int folder_ = -1;   // the held data folder, or -1
  std::string rest_;  // path_ below the folder, set with folder_
};

}  // namespace acqd
