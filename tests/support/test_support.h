// Shared test fixtures: a scratch working directory, a capture of the log and console, and waiting
// for a condition with a deadline (never a fixed sleep).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace acqd::test {

// Creates a fresh temporary directory with settings/, logs/ and data/ and makes it the working
// directory for the object's lifetime; the previous directory is restored and the scratch one
// removed afterwards.  `folders` = false leaves the three folders out.
class ScopedWorkDir {
 public:
  explicit ScopedWorkDir(bool folders = true);
  ~ScopedWorkDir();
  ScopedWorkDir(const ScopedWorkDir&) = delete;
  ScopedWorkDir& operator=(const ScopedWorkDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes `content` to `relative` (binary, exactly as given).
  void WriteFile(const std::string& relative, const std::string& content) const;
  // The whole content of `relative`, or "" when it does not exist.
  std::string ReadFile(const std::string& relative) const;
  bool Exists(const std::string& relative) const;

 private:
  std::filesystem::path previous_;
  std::filesystem::path path_;
};

struct LogEntry {
  std::uint8_t level;
  std::string text;  // the message, without the time prefix and line end
};

// Captures every log entry (with its level, through the log tap) and everything written to the
// console for its lifetime.  Thread-safe.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogEntry> Entries() const;
  std::vector<std::string> Messages() const;  // texts of Entries()
  // Number of entries whose text equals `text` (and, when level >= 0, has that level).
  int Count(const std::string& text, int level = -1) const;
  // Number of entries whose text starts with `prefix`.
  int CountPrefix(const std::string& prefix) const;
  // Everything the console received so far.
  std::string Console() const;
  void Clear();

 private:
  mutable std::mutex lock_;
  std::vector<LogEntry> entries_;
  std::string console_;
};

// Polls `condition` every `poll` until it holds or `timeout` passes; returns its last value.
bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(10),
               std::chrono::milliseconds poll = std::chrono::milliseconds(2));

using Bytes = std::vector<std::uint8_t>;

// A frame as sensors send it and the writer sends commands: ':', a sequence byte, the packet type
// or command code, L, L payload bytes, L again and a line feed.
Bytes Frame(std::uint8_t type, const Bytes& payload, std::uint8_t sequence = 1);

// Hex text of bytes, "3A 01 0A", for readable assertions.
std::string Hex(const std::string& bytes);
std::string Hex(const std::vector<std::uint8_t>& bytes);

}  // namespace acqd::test
