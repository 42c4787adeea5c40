// A status file that the daemon keeps up to date: the last text published reaches the file even
// when a write fails for a while (a full disk, a read-only folder).
//
// Contract (main thread only): Publish writes the text at once (WriteStatusFile); when that fails
// the text is kept, and every Retry (the main cycle calls it in every cycle) writes it again until
// it succeeds or a newer text is published.  The first failure of a streak is logged with the
// file and the reason, and the success that ends the streak once.  Forget drops a kept text.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/status.h"

namespace acqd {

class StatusFile {
 public:
  // Writes `text` to `path`, as WriteStatusFile does (and reports as it does: a failure's number is
  // an errno value).  WriteStatusFile unless a test puts in another.
  using Writer = std::function<Status(const char* path, std::string_view text)>;

  explicit StatusFile(const char* path) : path_(path) {}
  StatusFile(const StatusFile&) = delete;
  StatusFile& operator=(const StatusFile&) = delete;

  // Writes `text` now; on failure keeps it for Retry.  True when written.
  bool Publish(std::string_view text);
  // Writes the kept text again, if there is one.
  void Retry();
  // Drops a kept text (the file was removed on purpose, a rewrite would bring it back); the next
  // failure starts a new streak.
  void Forget() {
    pending_ = false;
    failing_ = false;
  }
  bool Pending() const { return pending_; }

  // Test seam: nullptr restores WriteStatusFile.
  void SetWriter(Writer writer) { writer_ = std::move(writer); }

 private:
  bool Write();

  const char* path_;
  Writer writer_;
  std::string text_;
  bool pending_ = false;  // text_ still has to reach the file
  bool failing_ = false;  // within a streak of failed writes (logged at its start)
};

}  // namespace acqd
