/*
 * Implements the shared test fixtures: a scratch directory made current for a fixture's lifetime,
 * a capture of log lines and console text fed through two taps, a deadline-bounded poll, and
 * helpers that build wire frames and print bytes as hex. ScopedWorkDir changes the process-wide
 * working directory, which every thread shares, and changes it back in its destructor. LogCapture
 * installs both taps on construction and removes them on destruction. Both callbacks append under
 * one mutex, and every reader copies under that mutex, so a test can read while other threads log.
 */
#include "test_support.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <thread>

#include "log/console.h"
#include "log/log.h"
#include "protocol/wire_format.h"

namespace acqd::test {
namespace fs = std::filesystem;

namespace {

// Each attempt draws 64 random bits, prints them as 16 zero-padded hex digits after the prefix,
// and gives up with runtime_error after 100 taken names; errors other than an existing name throw
// from create_directory itself.
fs::path MakeUniqueDirectory(const fs::path& parent, const std::string& prefix) {
  // create_directory fails on an existing name: a name taken by another test is drawn again.
  std::random_device seed;
  std::mt19937_64 draw(seed());
  for (int attempt = 0; attempt < 100; ++attempt) {
    // 16 hex digits plus the terminating null.
    char suffix[17];
    std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(draw()));
    const fs::path candidate = parent / (prefix + suffix);
    if (fs::create_directory(candidate)) return candidate;
  }
  throw std::runtime_error("no unique directory could be made in " + parent.string());
}

}  // namespace

// previous_ is taken in the initializer, before anything changes the working directory, so the
// destructor can return to it.
ScopedWorkDir::ScopedWorkDir(bool folders) : previous_(fs::current_path()) {
  path_ = MakeUniqueDirectory(fs::temp_directory_path(), "acqd-test-");
  if (folders) {
    for (const char* folder : {"settings", "logs", "data"}) fs::create_directory(path_ / folder);
  }
  fs::current_path(path_);
}

// The error_code overloads keep the destructor from throwing; the old directory is restored before
// removal so the process is never left inside a deleted directory.
ScopedWorkDir::~ScopedWorkDir() {
  std::error_code ignored;
  fs::current_path(previous_, ignored);
  fs::remove_all(path_, ignored);
}

// The path is joined to path_, not to the current directory; a missing parent folder makes the
// stream fail silently and nothing is written.
void ScopedWorkDir::WriteFile(const std::string& relative, const std::string& content) const {
  std::ofstream out(path_ / relative, std::ios::binary | std::ios::trunc);
  out << content;
}

// A missing file leaves the stream with nothing to copy, so str() returns "".
std::string ScopedWorkDir::ReadFile(const std::string& relative) const {
  std::ifstream in(path_ / relative, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

bool ScopedWorkDir::Exists(const std::string& relative) const {
  return fs::exists(path_ / relative);
}

LogCapture::LogCapture() {
  ConsoleOut.SetTap([this](std::string_view text) {
    std::lock_guard<std::mutex> hold(lock_);
    console_.append(text);
  });
  // The first 9 characters are the 8-character clock time and its space, so "10:00:00 started\n"
  // is stored as "started".
  SetLogTap([this](std::uint8_t level, std::string_view line) {
    // The line is "HH:MM:SS " + message + "\n".
    std::string text(line.substr(9));
    if (!text.empty() && text.back() == '\n') text.pop_back();
    std::lock_guard<std::mutex> hold(lock_);
    entries_.push_back({level, std::move(text)});
  });
}

// Both lambdas capture this, so the taps are cleared before the members they write to are
// destroyed.
LogCapture::~LogCapture() {
  SetLogTap(nullptr);
  ConsoleOut.SetTap(nullptr);
}

// Returns a copy, so callers iterate without holding the lock while new entries arrive.
std::vector<LogEntry> LogCapture::Entries() const {
  std::lock_guard<std::mutex> hold(lock_);
  return entries_;
}

std::vector<std::string> LogCapture::Messages() const {
  std::vector<std::string> texts;
  for (const auto& entry : Entries()) texts.push_back(entry.text);
  return texts;
}

// The default level -1 matches every level.
int LogCapture::Count(const std::string& text, int level) const {
  int n = 0;
  for (const auto& entry : Entries()) {
    if (entry.text == text && (level < 0 || entry.level == level)) ++n;
  }
  return n;
}

int LogCapture::CountPrefix(const std::string& prefix) const {
  int n = 0;
  // rfind from position 0 is a starts-with test; an empty prefix counts every entry.
  for (const auto& entry : Entries()) n += entry.text.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

std::string LogCapture::Console() const {
  std::lock_guard<std::mutex> hold(lock_);
  return console_;
}

void LogCapture::Clear() {
  std::lock_guard<std::mutex> hold(lock_);
  entries_.clear();
  console_.clear();
}

// The condition is tested before any sleep, and once more at the deadline, so a condition that
// became true during the last sleep still counts.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
               std::chrono::milliseconds poll) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(poll);
  }
  return true;
}

// Only reorders the arguments: the helper takes the type first and the sequence last so it can
// default.
Bytes Frame(std::uint8_t type, const Bytes& payload, std::uint8_t sequence) {
  return wire::BuildFrame(sequence, type, payload.data(), payload.size());
}

std::string Hex(const std::string& bytes) {
  std::string text;
  char part[4];
  for (unsigned char byte : bytes) {
    // A separator goes before every byte but the first; {0x3A, 0x01} gives "3A 01", and empty
    // input gives "".
    std::snprintf(part, sizeof part, text.empty() ? "%02X" : " %02X", byte);
    text += part;
  }
  return text;
}

std::string Hex(const std::vector<std::uint8_t>& bytes) {
  return Hex(std::string(bytes.begin(), bytes.end()));
}

}  // namespace acqd::test
