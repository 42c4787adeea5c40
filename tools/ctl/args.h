// acqd-ctl's command line, parsed without touching any file.
//
//   acqd-ctl [--dir DIR] [--timeout SECONDS] status [--json]
//   acqd-ctl [--dir DIR] watch
//   acqd-ctl [--dir DIR] [--timeout SECONDS] start UIN FILE --format FORMAT --command HEX
//   acqd-ctl [--dir DIR] [--timeout SECONDS] stop UIN... | stop --all
//   acqd-ctl [--dir DIR] [--timeout SECONDS] send UIN HEX
//
// Options may stand anywhere on the line.  Contract: pure, any thread; every mistake throws
// UsageError (exit status 2) with a message that names it, checked in full before anything acts:
// UINs, layout name, hex and recording name are checked here already.
#pragma once

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace acqd::ctl {

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

extern const char* const kUsage;

struct Arguments {
  enum class Command { kHelp, kStatus, kWatch, kStart, kStop, kSend };
  Command command = Command::kHelp;
  std::string dir = ".";
  bool dir_given = false;  // --dir was given
  std::chrono::milliseconds timeout{3000};
  bool json = false;                        // status --json
  bool all = false;                         // stop --all
  std::vector<std::uint32_t> uins;          // start and send: one; stop: one or more
  std::string file_name;                    // start
  std::string layout;                       // start
  std::vector<std::uint8_t> command_block;  // start and send
};

Arguments ParseArguments(const std::vector<std::string>& args);

}  // namespace acqd::ctl
