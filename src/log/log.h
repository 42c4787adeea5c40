// The daily log: one time-stamped line per event in "logs/<YYYY-MM-DD>.log", echoed on the console.
//
// Contract:
// - WriteLog(message, length, level) keeps no state between calls: it opens the day's file in
//   append mode, writes one entry and closes it, so the file may be moved or deleted at any time.
//   The `logs` folder is never created; without it entries reach the console only.
// - An entry is "%H:%M:%S " + at most `length` bytes of `message` (fewer if its terminator comes
//   first; at most kMaxMessage bytes) + a line end.  On the console it is followed by an empty line.
// - Levels 0 to 4 are written; above 4 nothing happens at all.  The level is not written.
// - The date of the file name and the time of the line come from one clock reading.
// - Safe to call from any thread: one lock covers the file append and the console echo, so
//   entries never mix inside a line.  Any failure to open or write the file is silent.
// - LogF(level, format, ...) is the one way to log a formatted text.
// - FormatText is bounded printf-style formatting into a caller's array; it always terminates the
//   text and returns its length, or -1 when formatting fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string_view>

namespace acqd {

inline constexpr std::size_t kLogLineBuffer = 2048;
// The time prefix takes 9 bytes and the line end 1; the terminator the last one.
inline constexpr std::size_t kMaxMessage = kLogLineBuffer - 9 - 1 - 1;

void WriteLog(const char* message, std::size_t length, std::uint8_t level);

// Convenience for literals and built texts: the whole text.
inline void WriteLog(std::string_view message, std::uint8_t level) {
  WriteLog(message.data(), message.size(), level);
}

// printf-style entry: formats into a line buffer of its own (at most kMaxMessage bytes are kept)
// and writes it with WriteLog at `level`.  The compiler checks the arguments against the format.
void LogF(std::uint8_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));

int FormatText(char* buffer, std::size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Test seams.  The clock that WriteLog reads (nullptr restores the system clock), and a tap that
// sees every entry that is written, with its level (nullptr removes it).  Set them before other
// threads run.
using LogClock = std::function<std::time_t()>;
using LogTap = std::function<void(std::uint8_t level, std::string_view line)>;
void SetLogClock(LogClock clock);
void SetLogTap(LogTap tap);

}  // namespace acqd
