// acqd-ctl's file side: reading the status files of a working folder and handing a request to the
// acqd that works there.
//
// - ReadStatus reads settings/sensorList.txt and settings/CurData.txt.  The daemon writes them in
//   place, so a text that does not parse is read again after the next change, until the deadline.
// - HandOverRequest writes the request beside settings/sensorSettings.txt and links it into place
//   only while no other request waits there (a waiting request is never overwritten: the hand-over
//   waits until the daemon has taken it).  It then waits until the daemon has taken this request:
//   the file is gone or is another one.  When the deadline passes first and no acqd holds the
//   folder's lock, the request is withdrawn, so that a later acqd does not act on a stale request.
// - WaitForOutcomes reads settings/acqdStatus.json until acqd reports what it did with each entry
//   of a request (found by the request id the entries carry).
// The waits are those of base/change_watch.h, and the file operations those of
// base/file_placement.h: this file reaches the operating system only through them.
//
// Threads: objects belong to one thread.  Errors: CtlError with a message for the user.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ctl/status.h"

namespace acqd::ctl {

using Clock = std::chrono::steady_clock;

class CtlError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Whether an acqd holds the folder's lock, in words: "an acqd (pid 12) holds DIR/acqd.lock".
std::string LockDescription(const std::string& dir);

// The folder's status; throws CtlError when a status file stays unreadable until `deadline`.
Status ReadStatus(const std::string& dir, Clock::time_point deadline);

// acqd's own status (settings/acqdStatus.json); nothing when there is none or it is not acqd's.
std::optional<DaemonStatus> ReadDaemonStatus(const std::string& dir);

// Waits until acqd reports the outcome of request `request_id` for every one of `uins`, or until
// `deadline`; the outcomes reported by then, by UIN.
std::map<std::uint32_t, RequestOutcome> WaitForOutcomes(const std::string& dir,
                                                        const std::vector<std::uint32_t>& uins,
                                                        const std::string& request_id,
                                                        Clock::time_point deadline);

enum class HandOver {
  kTaken,          // acqd took the request
  kPreviousWaits,  // another request was not taken in time; nothing written
  kNotTaken,       // not taken in time; it still waits (an acqd holds the lock)
  kWithdrawn,      // not taken in time and no acqd runs: removed again
};

// Hands `request` over (see above).  Throws CtlError when the request cannot be written.
HandOver HandOverRequest(const std::string& dir, const std::string& request,
                         Clock::time_point deadline);

}  // namespace acqd::ctl
