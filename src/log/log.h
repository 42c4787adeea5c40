// The daily log: one time-stamped line per event in "logs/<YYYY-MM-DD>.log", echoed on the console.
//
// Contract:
// - WriteLog(message, length, level) keeps no state between calls: it opens the day's file in
//   append mode, writes one entry and closes it, so the file may be moved or deleted at any time.
//   The `logs` folder is never created; without it entries reach the console only.
// - An entry is "%H:%M:%S " + at most `length` bytes of `message` (fewer if its terminator comes
//   first; at most kMaxMessage bytes) + a line end.  On the console it is followed by an empty
//   line.
// - Levels 0 to 4 are written; above 4 nothing happens at all.  The level is not written.
// - The date of the file name and the time of the line come from one clock reading.
// - Safe to call from any thread: one lock covers the file append and the console echo, so
//   entries never mix inside a line.  Any failure to open or write the file is silent,
//   except that a day file that is not a regular file (a FIFO, a device) is never written and is
//   named once on the console; it is opened without blocking, so it cannot hold the caller.
// - LogF(level, format, ...) is the one way to log a formatted text; LogByteTrace the one way to
//   log a dump of bytes.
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

// The people's console (ConsoleStyle::kPeople, acqd --quiet): instead of the echo above, the
// console shows the level-0 entries that report a problem (not the trace ones, see
// IsTraceEntry) and the events of TellPeople, one line each with its time ("HH:MM:SS text"), no
// empty line after it; a problem shown within the last minute is not shown again (each event
// is shown).  The log file is the same in either style.
//
// An event a person cares about (a converter attached, a sensor identified, a recording started):
// on the people's console only; the log file and the trace console never see it.  Any thread.
void TellPeople(std::string_view event);

// The highest level echoed on the console (4, all of them, at start; 0 for --quiet).  Entries
// above it still go to the file and the tap.  Any thread.
void SetConsoleLogLevel(std::uint8_t max_level);

// printf-style entry: formats into a line buffer of its own (at most kMaxMessage bytes are kept)
// and writes it with WriteLog at `level`.  The compiler checks the arguments against the format.
void LogF(std::uint8_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// A byte trace: `prefix`, then one "%X " group per byte of `bytes` (kUnsigned: the byte's value,
// at most two digits; kSigned: the byte taken as a signed 8-bit value, so 0x80 to 0xFF show as
// FFFFFF80 to FFFFFFFF), logged at `level`.  The line is built in a buffer of `lineBuffer` bytes
// (terminator included) and stops at the last whole group that fits.
enum class ByteStyle { kUnsigned, kSigned };
void LogByteTrace(std::uint8_t level, std::size_t lineBuffer, std::string_view prefix,
                  const std::uint8_t* bytes, std::size_t count, ByteStyle style);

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
