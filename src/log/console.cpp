#include "log/console.h"

#include <iostream>

namespace acqd {

Console ConsoleOut;

Console::Console() = default;

void Console::Write(std::string_view text) {
  MutexLock hold(lock_);
  if (tap_) {
    tap_(text);
    return;
  }
  std::cout.write(text.data(), static_cast<std::streamsize>(text.size()));
  std::cout.flush();
}

bool IsTraceEntry(std::string_view message) {
  static constexpr std::string_view kTracePrefixes[] = {
      "new ftdi", "Driver version = ", "del dev", "wr_thread ", "rd_thread ", "DEV Terminated",
  };
  for (const std::string_view prefix : kTracePrefixes) {
    if (message.starts_with(prefix)) return true;
  }
  // An unplugged converter: the people's console says "converter ... detached" for it.
  return message.starts_with("Converter ") && message.ends_with(" is gone");
}

std::string PeopleLine(const std::tm& local, std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  char time[16];
  const std::size_t used = std::strftime(time, sizeof time, "%H:%M:%S ", &local);
  std::string line(time, used);
  line.append(text);
  line += '\n';
  return line;
}

bool RepeatFilter::ShouldShow(std::string_view text, std::time_t now) {
  const auto found = last_seen_.find(text);
  if (found == last_seen_.end()) {
    // Old texts are forgotten, so a flood of different ones cannot grow the map for good.
    if (last_seen_.size() > 1000) last_seen_.clear();
    last_seen_.emplace(std::string(text), now);
    return true;
  }
  const bool show = now - found->second >= quiet_seconds_;
  found->second = now;
  return show;
}

void Console::SetTap(Tap tap) {
  MutexLock hold(lock_);
  tap_ = std::move(tap);
}

}  // namespace acqd
