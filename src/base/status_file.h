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
// - WriteStatusFile returns 0 when the file was replaced, else the errno of the step that failed;
//   the old file stays then and no temporary file is left behind.
// - StatusFile keeps the text of a write that failed and writes it again at every Retry (the
//   main cycle calls it every cycle), until it succeeds or a newer text is published.  The first
//   failure of a streak is logged with its reason, and the success that ends the streak once.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace acqd {

int WriteStatusFile(const char* path, std::string_view text);

class StatusFile {
 public:
  // Writes `text` to `path`; 0 or an errno value.  WriteStatusFile unless a test puts in another.
  using Writer = std::function<int(const char* path, std::string_view text)>;

  explicit StatusFile(const char* path) : path_(path) {}
  StatusFile(const StatusFile&) = delete;
  StatusFile& operator=(const StatusFile&) = delete;

  // Writes `text` now; on failure keeps it for Retry.  True when written.
  bool Publish(std::string_view text);
  // Writes the kept text again, if there is one.
  void Retry();
  // Drops a kept text (the file was removed on purpose, a rewrite would bring it back).
  void Forget() { pending_ = false; }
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
