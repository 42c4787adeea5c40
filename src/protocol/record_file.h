// Where records go: the RecordSink interface (a hand-over of record bytes), RecordFileOps (the
// recording writer's view of one file) and RecordFile, the append to a recording file.
//
// Contract:
// - RecordSink::Append takes `size` bytes and reports how many it took; a short count is not an
//   error by itself, the caller keeps the rest.  Implementations are used from one thread at a
//   time.
// - RecordFileOps::Append appends `size` bytes (0 is allowed) and, when `sync` is set, brings the
//   file's data to stable storage afterwards (fdatasync); a failed sync is reported in
//   `sync_error` and does not change `written`.  Release() lets go of whatever the object holds
//   between appends.  Used by one thread at a time (the recording writer's).
// - RecordFile appends to the file named by its path: it opens it (append, created when missing,
//   mode 0666 less the umask) for this one call and closes it at once, so the file may be moved
//   or deleted between appends.  No symbolic link below the data folder is followed (SafeOpen's
//   checks): such a path fails to open with ELOOP or EXDEV.  Interrupted writes are retried; a
//   write that fails or makes no progress ends the call (kWriteFailed with errno, or EIO for no
//   progress) with the bytes written so far counted.  No logging: the caller reports.
// - The data folder (the part of the path SafeOpen opens as usual) is opened at the first append
//   and held, so that an append costs open+write+close and not three more calls for the folder.
//   It is let go by SetPath, ReleaseFolder (Release; the writer calls it when a recording ends),
//   any failed open and destruction: a data folder that was moved away or replaced is picked up
//   again by the next recording, or at the latest after the next failed open.  The file itself is
//   still looked up by name below the folder at every append.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace acqd {

struct AppendOutcome {
  enum Status { kDone, kOpenFailed, kWriteFailed };
  Status status = kDone;
  std::size_t written = 0;
  int error = 0;       // errno of the failure
  int sync_error = 0;  // errno of a failed sync after the bytes were written
};

class RecordSink {
 public:
  virtual ~RecordSink() = default;
  virtual AppendOutcome Append(const std::uint8_t* data, std::size_t size) = 0;
};

class RecordFileOps {
 public:
  virtual ~RecordFileOps() = default;
  virtual AppendOutcome Append(const std::uint8_t* data, std::size_t size, bool sync) = 0;
  virtual void Release() = 0;
};

class RecordFile final : public RecordSink, public RecordFileOps {
 public:
  RecordFile() = default;
  explicit RecordFile(std::string path) : path_(std::move(path)) {}
  RecordFile(const RecordFile&) = delete;
  RecordFile& operator=(const RecordFile&) = delete;
  ~RecordFile() override { ReleaseFolder(); }

  void SetPath(std::string path) {
    ReleaseFolder();
    path_ = std::move(path);
  }
  const std::string& Path() const { return path_; }
  AppendOutcome Append(const std::uint8_t* data, std::size_t size) override {
    return Append(data, size, false);
  }
  AppendOutcome Append(const std::uint8_t* data, std::size_t size, bool sync) override;
  void Release() override { ReleaseFolder(); }
  void ReleaseFolder();

 private:
  int OpenForAppend();

  std::string path_;
  int folder_ = -1;   // the held data folder, or -1
  std::string rest_;  // path_ below the folder, set with folder_
};

}  // namespace acqd
