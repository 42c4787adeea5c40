// Console output of the daemon: the echo of every log entry and the console-only status lines.
//
// Contract:
// - `ConsoleOut` is the one process-wide console, writing to standard output.
// - Every call writes one whole piece of text under the console's own lock and flushes it, so
//   lines written by different threads at the same moment never mix, and a pipe or a service
//   journal sees each line at once.
// - Line(...) is a status line: the arguments are inserted with the stream's default format
//   (integers in decimal, texts as they are), followed by a line end.
#pragma once

#include <functional>
#include <sstream>
#include <string_view>

#include "base/thread_safety.h"

namespace acqd {

class Console {
 public:
  Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Writes `parts...` and a line end as one unit.
  template <typename... Parts>
  void Line(const Parts&... parts) {
    std::ostringstream text;
    (text << ... << parts);
    text << '\n';
    Write(text.str());
  }

  // Writes `text` exactly as given, as one unit, and flushes.
  void Write(std::string_view text) EXCLUDES(lock_);

  // Test seam: while a tap is set, text goes to it instead of standard output (called under the
  // console's lock).  nullptr restores standard output.
  using Tap = std::function<void(std::string_view)>;
  void SetTap(Tap tap) EXCLUDES(lock_);

 private:
  Mutex lock_;
  Tap tap_ GUARDED_BY(lock_);
};

extern Console ConsoleOut;

}  // namespace acqd
