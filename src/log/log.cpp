#include "log/log.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "base/safe_open.h"
#include "base/thread_safety.h"
#include "log/console.h"

namespace acqd {
namespace {

// The log sink's process-wide state (base/process_wide.h says why it is process-wide).
Mutex log_lock;  // keeps entries of different threads from mixing
LogClock log_clock GUARDED_BY(log_lock);
LogTap log_tap GUARDED_BY(log_lock);
std::atomic<std::uint8_t> console_max_level{4};
RepeatFilter people_repeats GUARDED_BY(log_lock){60};

std::time_t ReadClock() REQUIRES(log_lock) { return log_clock ? log_clock() : std::time(nullptr); }

// The day file that was last refused for not being a regular file; it is named on the console
// once, not with every entry.
std::string refused_day_file GUARDED_BY(log_lock);

// Appends `entry` to the day file at `path`.  The file is opened non-blocking and used only when
// it is a regular file: a FIFO or a device in its place would hold every thread that logs.  A file
// that cannot be opened is silent (no logs/ folder means console only); one that is not a regular
// file is named once on the console.
void AppendToDayFile(const char* path, std::string_view entry) REQUIRES(log_lock) {
  const int error = AppendToRegularFile(path, entry);
  if (error != kNotRegularFile) {
    if (error == 0 && refused_day_file == path) refused_day_file.clear();
    return;
  }
  if (refused_day_file == path) return;
  refused_day_file = path;
  ConsoleOut.Write(std::string(path) +
                   " is not a regular file; log entries reach the console only until it is\n");
}

}  // namespace

void WriteLog(const char* message, std::size_t length, std::uint8_t level) {
  if (level > 4) return;

  MutexLock hold(log_lock);
  const std::time_t now = ReadClock();
  std::tm local{};
  localtime_r(&now, &local);

  char path[64];
  std::strftime(path, sizeof path, "logs/%Y-%m-%d.log", &local);

  char line[kLogLineBuffer];
  std::size_t used = std::strftime(line, sizeof line, "%H:%M:%S ", &local);
  const std::size_t wanted = length < kMaxMessage ? length : kMaxMessage;
  const std::size_t copied = strnlen(message, wanted);
  std::memcpy(line + used, message, copied);
  used += copied;
  line[used++] = '\n';
  const std::string_view entry(line, used);

  AppendToDayFile(path, entry);
  if (ConsoleOut.Style() == ConsoleStyle::kPeople) {
    const std::string_view message(line + used - 1 - copied, copied);
    if (level == 0 && !IsTraceEntry(message) && people_repeats.ShouldShow(message, now)) {
      ConsoleOut.Write(PeopleLine(local, message));
    }
  } else if (level <= console_max_level.load(std::memory_order_relaxed)) {
    // The echo ends with an extra line end, so every entry is followed by an empty line.
    line[used++] = '\n';
    ConsoleOut.Write(std::string_view(line, used));
  }
  if (log_tap) log_tap(level, entry);
}

void TellPeople(std::string_view event) {
  if (ConsoleOut.Style() != ConsoleStyle::kPeople) return;
  MutexLock hold(log_lock);
  const std::time_t now = ReadClock();
  std::tm local{};
  localtime_r(&now, &local);
  ConsoleOut.Write(PeopleLine(local, event));
}

void LogF(std::uint8_t level, const char* format, ...) {
  if (level > 4) return;
  char text[kMaxMessage + 1];
  va_list args;
  va_start(args, format);
  const int written = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (written < 0) text[0] = '\0';
  WriteLog(text, sizeof text - 1, level);  // WriteLog stops at the terminator
}

void LogByteTrace(std::uint8_t level, std::size_t lineBuffer, std::string_view prefix,
                  const std::uint8_t* bytes, std::size_t count, ByteStyle style) {
  if (level > 4 || lineBuffer == 0) return;
  std::string line(prefix.substr(0, lineBuffer - 1));
  for (std::size_t i = 0; i < count; ++i) {
    const unsigned value =
        style == ByteStyle::kSigned
            ? static_cast<unsigned>(static_cast<int>(static_cast<std::int8_t>(bytes[i])))
            : bytes[i];
    char group[12];
    const int n = std::snprintf(group, sizeof group, "%X ", value);
    if (n < 0 || line.size() + static_cast<std::size_t>(n) >= lineBuffer) break;
    line.append(group, static_cast<std::size_t>(n));
  }
  WriteLog(line, level);
}

int FormatText(char* buffer, std::size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int written = std::vsnprintf(buffer, size, format, args);
  va_end(args);
  if (written < 0) {
    if (size > 0) buffer[0] = '\0';
    return -1;
  }
  // A text cut at the end of the array has the array's length less the terminator.
  return static_cast<std::size_t>(written) < size ? written : static_cast<int>(size) - 1;
}

void SetConsoleLogLevel(std::uint8_t max_level) {
  console_max_level.store(max_level, std::memory_order_relaxed);
}

void SetLogClock(LogClock clock) {
  MutexLock hold(log_lock);
  log_clock = std::move(clock);
}

void SetLogTap(LogTap tap) {
  MutexLock hold(log_lock);
  log_tap = std::move(tap);
}

}  // namespace acqd
