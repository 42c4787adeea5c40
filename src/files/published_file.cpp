/*
 * StatusFile keeps the last published text and whether it still has to reach the file. Publish
 * stores the text and calls Write; Retry calls Write only while the text is pending. Write clears
 * the pending flag on success and uses failing_ so that a failure streak logs just its start and
 * its end.
 */
#include "files/published_file.h"

#include "base/safe_open.h"
#include "base/status_file.h"
#include "log/log.h"

namespace acqd {

bool StatusFile::Publish(std::string_view text) {
  text_.assign(text);
  pending_ = true;
  return Write();
}

void StatusFile::Retry() {
  if (pending_) Write();
}

bool StatusFile::Write() {
  // A test writer replaces WriteStatusFile when one is set.
  const Status written = writer_ ? writer_(path_, text_) : WriteStatusFile(path_, text_);
  if (written) {
    pending_ = false;
    if (failing_) WriteLog(std::string("Status file ") + path_ + " is written again", 0);
    failing_ = false;
    return true;
  }
  if (!failing_) {
    WriteLog(std::string("Cannot write status file ") + path_ + " (" +
                 OpenErrorText(written.os_error()) + "); it is tried again every cycle",
             0);
  }
  failing_ = true;
  return false;
}

}  // namespace acqd
