// Console output of the daemon: the echo of every log entry and the console-only status lines.
//
// Contract:
// - `ConsoleOut` is the one process-wide console, writing to standard output.
// - Every call writes one whole piece of text under the console's own lock and flushes it, so
//   lines written by different threads at the same moment never mix, and a pipe or a service
//   journal sees each line at once.
// - Line(...) is a status line: the arguments are inserted with the stream's default format
//   (integers in decimal, texts as they are), followed by a line end.
// - Two styles.  kTrace (the start value) shows the status lines and the log echo as they always
//   were.  kPeople (acqd --quiet) leaves the status lines out; the log module then shows only
//   problems and the events a person cares about (see log.h), one line each.
#pragma once

#include <atomic>
#include <ctime>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <string_view>

#include "base/thread_safety.h"

namespace acqd {

enum class ConsoleStyle { kTrace, kPeople };

class Console {
 public:
  Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  void SetStyle(ConsoleStyle style) { style_.store(style, std::memory_order_relaxed); }
  ConsoleStyle Style() const { return style_.load(std::memory_order_relaxed); }

  // Writes `parts...` and a line end as one unit (nothing in the people's style).
  template <typename... Parts>
  void Line(const Parts&... parts) {
    if (Style() == ConsoleStyle::kPeople) return;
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
  std::atomic<ConsoleStyle> style_{ConsoleStyle::kTrace};
};

// True for the daemon's own trace entries that it logs at level 0 although they report no
// problem ("new ftdi", "Driver version = ...", "del dev3", "wr_thread terminated", ...), and
// "Converter X is gone", which the event "converter X detached" tells: the people's console
// leaves them out.
bool IsTraceEntry(std::string_view message);

// The people's console line for a log message or an event: "HH:MM:SS " + the text without the
// line ends it may carry at its end + one line end.
std::string PeopleLine(const std::tm& local, std::string_view text);

// Keeps a repeated text off the people's console: the same text is shown again only after
// `quiet_seconds` without it.  Not thread-safe (the owner locks).
class RepeatFilter {
 public:
  explicit RepeatFilter(std::time_t quiet_seconds) : quiet_seconds_(quiet_seconds) {}
  bool ShouldShow(std::string_view text, std::time_t now);

 private:
  std::time_t quiet_seconds_;
  std::map<std::string, std::time_t, std::less<>> last_seen_;
};

extern Console ConsoleOut;

}  // namespace acqd
