/*
 * Parses acqd-ctl's command line in a single pass. Options are taken wherever they stand, the
 * first other word names the command, and every later word is an operand. After the loop,
 * ParseArguments checks that --json and --all go with their commands. TakeOperands then checks the
 * operand count and values for the chosen command and fills the Arguments fields. The Uin, Hex and
 * ParseTimeout helpers, and the catch blocks around the request helpers, turn each bad value into
 * a UsageError, so every mistake surfaces as that one exception type.
 */
#include "ctl/args.h"

#include <charconv>
#include <cmath>
#include <optional>

#include "ctl/request.h"

namespace acqd::ctl {

const char* const kUsage =
    "usage: acqd-ctl [--dir DIR] [--timeout SECONDS] status [--json]\n"
    "       acqd-ctl [--dir DIR] watch\n"
    "       acqd-ctl [--dir DIR] [--timeout SECONDS] start UIN FILE --format FORMAT --command HEX\n"
    "       acqd-ctl [--dir DIR] [--timeout SECONDS] stop UIN... | stop --all\n"
    "       acqd-ctl [--dir DIR] [--timeout SECONDS] send UIN HEX\n"
    "Talks to the acqd working in DIR (default: the current folder) through its settings files.\n"
    "  status        whether acqd runs there, and the listed sensors with their current values\n"
    "  watch         status again whenever it changes, until Ctrl-C\n"
    "  start         record sensor UIN into data/FILE.dat with the sample layout FORMAT (int16,\n"
    "                int32, str32, 2i32, 3i32), sending it the command block HEX\n"
    "  stop          end the recordings of the sensors named (or of all listed sensors)\n"
    "  send          pass the command block HEX to sensor UIN\n"
    "UIN as the sensor list shows it.  HEX: code, length L and L payload bytes as hex bytes,\n"
    "blanks allowed (\"53 03 01 01 01\").  A request waits until acqd has taken it, at most\n"
    "--timeout seconds (default 3), and until acqd reports what it did with it (in\n"
    "settings/acqdStatus.json): a recording started, stopped, a command sent, or refused and why.\n"
    "Exit status: 0 done, 1 refused, not taken or not reported in time, or files unreadable,\n"
    "2 bad command line.\n";

namespace {

using Command = Arguments::Command;

std::optional<Command> CommandNamed(const std::string& name) {
  if (name == "status") return Command::kStatus;
  if (name == "watch") return Command::kWatch;
  if (name == "start") return Command::kStart;
  if (name == "stop") return Command::kStop;
  if (name == "send") return Command::kSend;
  return std::nullopt;
}

// from_chars must consume the whole text, and isfinite rules out inf and nan. The value is rounded
// to the nearest millisecond: "1.5" gives 1500 ms and "0.0004" gives 0 ms.
std::chrono::milliseconds ParseTimeout(const std::string& text) {
  double seconds = -1;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (result.ec != std::errc() || result.ptr != text.data() + text.size() ||
      !std::isfinite(seconds) || seconds < 0 || seconds > 86400) {
    throw UsageError("--timeout needs a number of seconds (0 to 86400), not '" + text + "'");
  }
  return std::chrono::milliseconds(static_cast<long long>(std::llround(seconds * 1000)));
}

std::uint32_t Uin(const std::string& text) {
  const auto uin = ParseUin(text);
  if (!uin) throw UsageError("bad UIN '" + text + "': a number from 0 to 4294967295");
  return *uin;
}

// A RequestError is rethrown as UsageError with the same message, so a malformed hex block counts
// as a command-line mistake rather than a failed request.
std::vector<std::uint8_t> Hex(const std::string& text) {
  try {
    return ParseCommandHex(text);
  } catch (const RequestError& error) {
    throw UsageError(error.what());
  }
}

// Checks the positional arguments after the command and fills the command's fields.
void TakeOperands(Arguments& parsed, const std::vector<std::string>& operands,
                  const std::optional<std::string>& format,
                  const std::optional<std::string>& command) {
  const std::size_t count = operands.size();
  // The operand count must match exactly. On a mismatch the message shows the command's full form
  // instead of saying which operand is wrong.
  const auto expect = [&](std::size_t wanted, const char* form) {
    if (count != wanted) throw UsageError(std::string("usage: acqd-ctl ") + form);
  };
  const bool takes_format = parsed.command == Command::kStart;
  // --format or --command given with any other command is refused, even when its value is well
  // formed.
  if (!takes_format && (format || command)) {
    throw UsageError("--format and --command go with start");
  }
  switch (parsed.command) {
    case Command::kStatus:
    case Command::kWatch:
      expect(0, parsed.command == Command::kStatus ? "status [--json]" : "watch");
      break;
    case Command::kStart:
      expect(2, "start UIN FILE --format FORMAT --command HEX");
      parsed.uins = {Uin(operands[0])};
      try {
        parsed.file_name = RecordingFileName(operands[1]);
      } catch (const RequestError& error) {
        throw UsageError(error.what());
      }
      if (!format) throw UsageError("start needs --format (int16, int32, str32, 2i32 or 3i32)");
      if (!IsLayoutName(*format)) {
        throw UsageError("bad format '" + *format + "': int16, int32, str32, 2i32 or 3i32");
      }
      if (!command) throw UsageError("start needs --command HEX");
      parsed.layout = *format;
      parsed.command_block = Hex(*command);
      break;
    case Command::kStop:
      // Exactly one of --all and a UIN list is accepted, so both "stop" alone and "stop --all 7"
      // throw.
      if (parsed.all != (count == 0)) throw UsageError("usage: acqd-ctl stop UIN... | stop --all");
      for (const auto& operand : operands) parsed.uins.push_back(Uin(operand));
      break;
    case Command::kSend:
      expect(2, "send UIN HEX (quote HEX when it has blanks)");
      parsed.uins = {Uin(operands[0])};
      parsed.command_block = Hex(operands[1]);
      break;
    // CommandNamed never yields kHelp, and --help returns before TakeOperands, so this case only
    // completes the switch.
    case Command::kHelp:
      break;
  }
}

}  // namespace

Arguments ParseArguments(const std::vector<std::string>& args) {
  Arguments parsed;
  std::optional<Command> command;
  std::optional<std::string> format;
  std::optional<std::string> hex;
  std::vector<std::string> operands;
  bool json = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // The lambda advances i past the value, so the value is never read as the command or an
    // operand: "--dir status status" takes the first "status" as the folder.
    const auto value = [&]() -> const std::string& {
      if (i + 1 >= args.size()) throw UsageError("option '" + arg + "' needs a value");
      return args[++i];
    };
    // Parsing stops here, so anything after --help goes unchecked. A mistake before it, such as
    // "--timeout x --help", has already thrown.
    if (arg == "--help" || arg == "-h") {
      parsed.command = Command::kHelp;
      return parsed;
    }
    if (arg == "--dir") {
      parsed.dir = value();
      parsed.dir_given = true;
      if (parsed.dir.empty()) throw UsageError("--dir needs a folder");
    } else if (arg == "--timeout") {
      parsed.timeout = ParseTimeout(value());
    } else if (arg == "--format") {
      format = value();
    } else if (arg == "--command") {
      hex = value();
    } else if (arg == "--json") {
      json = true;
    } else if (arg == "--all") {
      parsed.all = true;
    } else if (arg.size() > 1 && arg[0] == '-' && !(arg[1] >= '0' && arg[1] <= '9')) {
      throw UsageError("unknown option '" + arg + "'");
    } else if (!command) {
      command = CommandNamed(arg);
      if (!command) throw UsageError("unknown command '" + arg + "'");
    } else {
      operands.push_back(arg);
    }
  }
  // The pairing checks below run only after the loop, because options may appear before the
  // command word.
  if (!command) throw UsageError("no command given");
  parsed.command = *command;
  if (json && parsed.command != Command::kStatus) throw UsageError("--json goes with status");
  if (parsed.all && parsed.command != Command::kStop) throw UsageError("--all goes with stop");
  parsed.json = json;
  TakeOperands(parsed, operands, format, hex);
  return parsed;
}

}  // namespace acqd::ctl
