#include "log/console.h"

#include <iostream>

namespace acqd {

Console ConsoleOut;

Console::Console() = default;

void Console::Write(std::string_view text) {
  std::lock_guard<std::mutex> hold(lock_);
  if (tap_) {
    tap_(text);
    return;
  }
  std::cout.write(text.data(), static_cast<std::streamsize>(text.size()));
  std::cout.flush();
}

void Console::SetTap(Tap tap) {
  std::lock_guard<std::mutex> hold(lock_);
  tap_ = std::move(tap);
}

}  // namespace acqd
