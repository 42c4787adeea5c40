/*
 * Defines the process-wide console. Each write holds the lock and goes to the tap when one is set;
 * otherwise it goes to standard output and is flushed.
 */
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

void Console::SetTap(Tap tap) {
  MutexLock hold(lock_);
  tap_ = std::move(tap);
}

}  // namespace acqd
