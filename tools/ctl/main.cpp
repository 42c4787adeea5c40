// acqd-ctl: starts and stops recordings and shows the sensors of a running acqd, through the
// settings files of its working folder.
#include <chrono>
#include <ctime>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "base/binary_output.h"
#include "base/change_watch.h"
#include "base/file_placement.h"
#include "base/process_id.h"
#include "base/stop_requests.h"
#include "ctl/args.h"
#include "ctl/request.h"
#include "ctl/status.h"
#include "ctl/work_dir.h"

namespace {

using acqd::ctl::Arguments;
using acqd::ctl::Clock;
using acqd::ctl::CtlError;
using acqd::ctl::Entry;
using acqd::ctl::HandOver;
using Command = Arguments::Command;

constexpr int kExitDone = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

int Fail(const std::string& message, int status) {
  std::cerr << "acqd-ctl: " << message << "\n";
  return status;
}

std::string Clock24() {
  char text[16];
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::strftime(text, sizeof text, "%H:%M:%S", &local);
  return text;
}

// Why a UIN may be missing from the list: no list at all most often means the wrong folder.
std::string NotListedHint(const Arguments& args, bool none_listed) {
  if (!none_listed) return "";
  if (acqd::IdentityOf(args.dir + "/settings/sensorList.txt")) {
    return " (no sensor is listed)";
  }
  const std::string where =
      args.dir_given ? "" : "; without --dir acqd-ctl looks in the current folder";
  return " (there is no sensor list: no sensor is attached, acqd is not running, or its working "
         "folder is another one: give it with --dir DIR" +
         where + ")";
}

// A request id no other acqd-ctl run uses: process id and a clock reading.
std::string NewRequestId() {
  return "ctl-" + std::to_string(acqd::OwnProcessId()) + "-" +
         std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
}

// The request's entries; unknown UINs are a usage error, found before anything is written.
std::vector<Entry> Entries(const Arguments& args, const acqd::ctl::Status& status,
                           const std::string& request_id) {
  std::set<std::uint32_t> listed;
  for (const auto& sensor : status.sensors) listed.insert(sensor.uin);
  std::vector<std::uint32_t> uins = args.uins;
  if (args.all) {
    for (const auto& sensor : status.sensors) uins.push_back(sensor.uin);
  }
  std::vector<Entry> entries;
  for (const std::uint32_t uin : uins) {
    if (listed.count(uin) == 0) {
      throw acqd::ctl::UsageError("uin " + std::to_string(uin) + " is not in " + args.dir +
                                  "/settings/sensorList.txt" + NotListedHint(args, listed.empty()));
    }
    Entry entry;
    entry.uin = uin;
    entry.kind = args.command == Command::kStart  ? Entry::Kind::kStart
                 : args.command == Command::kSend ? Entry::Kind::kSend
                                                  : Entry::Kind::kStop;
    entry.command = args.command_block;
    entry.file_name = args.file_name;
    entry.layout = args.layout;
    entry.request_id = request_id;
    entries.push_back(std::move(entry));
  }
  return entries;
}

// What acqd did with each entry, as its status file reports it: one line per entry, exit status 1
// when any entry was refused or its outcome did not show within the deadline.
int ReportOutcomes(const Arguments& args, const std::vector<Entry>& entries,
                   Clock::time_point deadline, const std::string& within) {
  std::vector<std::uint32_t> uins;
  for (const Entry& entry : entries) uins.push_back(entry.uin);
  const auto outcomes =
      acqd::ctl::WaitForOutcomes(args.dir, uins, entries.front().request_id, deadline);
  const auto daemon = acqd::ctl::ReadDaemonStatus(args.dir);
  int status = kExitDone;
  for (const Entry& entry : entries) {
    const std::string uin = "uin " + std::to_string(entry.uin);
    const auto found = outcomes.find(entry.uin);
    if (found == outcomes.end()) {
      std::cerr << "acqd-ctl: " << uin << ": acqd took the request but did not report what it "
                << "did with it " << within << " (" << args.dir << "/settings/"
                << acqd::schema::kDaemonStatusName
                << (daemon ? "" : " is missing: an acqd of an older version?") << ")\n";
      status = kExitFailed;
      continue;
    }
    const acqd::RequestOutcome& outcome = found->second;
    if (outcome.outcome == "refused") {
      std::cerr << "acqd-ctl: " << uin << ": acqd refused the " << outcome.action << ": "
                << outcome.reason << "\n";
      status = kExitFailed;
    } else if (outcome.outcome == "started") {
      std::string file = entry.file_name;
      if (daemon) {
        for (const auto& sensor : daemon->sensors) {
          if (sensor.uin == entry.uin && !sensor.file.empty()) file = sensor.file;
        }
      }
      std::cout << uin << ": recording into " << file << "\n";
    } else {
      std::cout << uin << ": " << outcome.outcome << "\n";
    }
  }
  return status;
}

int Request(const Arguments& args) {
  const auto deadline = Clock::now() + args.timeout;
  const std::vector<Entry> entries =
      Entries(args, acqd::ctl::ReadStatus(args.dir, deadline), NewRequestId());
  if (entries.empty()) {
    std::cerr << "acqd-ctl: no sensor is listed; nothing to stop\n";
    return kExitDone;
  }
  const std::string seconds = std::to_string(args.timeout.count() / 1000.0);
  const std::string within = "within " + seconds.substr(0, seconds.find('.') + 2) + " s";
  switch (acqd::ctl::HandOverRequest(args.dir, acqd::ctl::RequestJson(entries), deadline)) {
    case HandOver::kTaken:
      return ReportOutcomes(args, entries, deadline, within);
    case HandOver::kPreviousWaits:
      return Fail("an earlier request in settings/sensorSettings.txt was not taken " + within +
                      "; nothing written (" + acqd::ctl::LockDescription(args.dir) + ")",
                  kExitFailed);
    case HandOver::kNotTaken:
      return Fail("acqd did not take the request " + within + "; it still waits in " +
                      "settings/sensorSettings.txt (" + acqd::ctl::LockDescription(args.dir) + ")",
                  kExitFailed);
    case HandOver::kWithdrawn:
      break;
  }
  return Fail("acqd did not take the request " + within + "; withdrawn, since " +
                  acqd::ctl::LockDescription(args.dir),
              kExitFailed);
}

int ShowStatus(const Arguments& args) {
  const auto status = acqd::ctl::ReadStatus(args.dir, Clock::now() + args.timeout);
  std::cout << (args.json ? StatusJson(status) : StatusText(status)) << std::flush;
  return std::cout ? kExitDone : kExitFailed;
}

// Reprints the status whenever it changes, until a stop request: Ctrl-C, SIGTERM or SIGHUP on
// Linux; Ctrl-C, Ctrl-Break or the console's closing on Windows.
int Watch(const Arguments& args) {
  acqd::InstallStopRequestHandlers();
  acqd::ChangeWatch watch({args.dir, args.dir + "/settings"}, acqd::ChangeWatch::StopWakes::kYes);
  std::string shown;
  for (;;) {
    try {
      const std::string now =
          StatusText(acqd::ctl::ReadStatus(args.dir, Clock::now() + args.timeout));
      if (now != shown) {
        std::cout << "-- " << Clock24() << "\n" << now << std::flush;
        // A closed output (acqd-ctl watch | head) ends the watch: stop requests ignore SIGPIPE.
        if (!std::cout) return kExitFailed;
        shown = now;
      }
    } catch (const CtlError& error) {
      std::cerr << "acqd-ctl: " << error.what() << "\n";
    }
    // The lock drops without a file event when acqd ends, hence the one-second cap.
    const auto woken = watch.Wait(Clock::now() + std::chrono::hours(1), std::chrono::seconds(1));
    if (woken == acqd::ChangeWatch::Woken::kStop) break;
  }
  return kExitDone;
}

}  // namespace

int main(int argc, char** argv) {
  // Status, JSON and messages as on Linux (LF line ends), for scripts that read them.
  acqd::UseBinaryStandardOutput();
  try {
    const Arguments args =
        acqd::ctl::ParseArguments(std::vector<std::string>(argv + 1, argv + argc));
    switch (args.command) {
      case Command::kHelp:
        std::cout << acqd::ctl::kUsage;
        return kExitDone;
      case Command::kStatus:
        return ShowStatus(args);
      case Command::kWatch:
        return Watch(args);
      case Command::kStart:
      case Command::kStop:
      case Command::kSend:
        return Request(args);
    }
  } catch (const acqd::ctl::UsageError& error) {
    std::cerr << "acqd-ctl: " << error.what() << "\n"
              << "Try 'acqd-ctl --help'.\n";
    return kExitUsage;
  } catch (const CtlError& error) {
    return Fail(error.what(), kExitFailed);
  }
  return kExitFailed;
}
