// The built daemon as a whole process: start, version file, main cycle, orderly stop.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <string_view>

#include "child_process.h"
#include "daemon/daemon.h"
#include "test_support.h"

namespace acqd {
namespace {

using namespace std::chrono_literals;
using test::BuiltProgram;
using test::ChildProcess;
using test::ScopedWorkDir;
using test::WaitUntil;

// Starts the daemon with a stale "[]" sensor list in its folder. It checks that startup deletes
// the list, writes Version.txt as a JSON object led by a "version" key, and prints that same text
// as the very first stdout output.
TEST(DaemonProcess, WritesVersionCyclesAndStopsOnSigterm) {
  ScopedWorkDir dir;
  dir.WriteFile("settings/sensorList.txt", "[]");
  ChildProcess daemon(BuiltProgram("acqd"), {}, dir.path());

  // The test waits for the deletion instead of sleeping a fixed time, and reads Version.txt only
  // after the list has gone.
  ASSERT_TRUE(WaitUntil([&] { return !dir.Exists("settings/sensorList.txt"); }))
      << "stale sensor list not deleted";
  const std::string version = dir.ReadFile("settings/Version.txt");
  // rfind(prefix, 0) == 0 is a starts-with test, because rfind is only allowed to match at
  // position 0.
  EXPECT_EQ(version.rfind("{\n    \"version\": \"", 0), 0u) << version;
  // Stdout has to begin with the whole file content followed by one newline, not just some part of
  // it.
  EXPECT_EQ(daemon.Stdout().rfind(version + "\n", 0), 0u) << daemon.Stdout();

  // A list written while the daemon runs is gone again by a later cycle.
  dir.WriteFile("settings/sensorList.txt", "[]");
  // A second deletion shows that the main cycle keeps removing the list, not only at startup.
  ASSERT_TRUE(WaitUntil([&] { return !dir.Exists("settings/sensorList.txt"); }));

  daemon.Signal(SIGTERM);
  // An orderly stop means exit status 0 within one second. Stderr is printed on failure.
  EXPECT_EQ(daemon.WaitForExit(1s), std::optional<int>(0)) << daemon.Stderr();
}

TEST(DaemonProcess, SigintAndSighupStopInOrderToo) {
  // Each signal gets its own folder and daemon, so one run leaves nothing behind for the next.
  for (const int signal_number : {SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal_number));
    ScopedWorkDir dir;
    ChildProcess daemon(BuiltProgram("acqd"), {}, dir.path());
    // Here the appearance of Version.txt is the sign that the daemon is up before the signal is
    // sent.
    ASSERT_TRUE(WaitUntil([&] { return dir.Exists("settings/Version.txt"); }));
    daemon.Signal(signal_number);
    EXPECT_EQ(daemon.WaitForExit(1s), std::optional<int>(0));
  }
}

// Writes to a closed pipe or past the file-size limit fail with an error the daemon handles,
// instead of killing it.
TEST(DaemonProcess, SigpipeAndSigxfszAreIgnored) {
  ScopedWorkDir dir;
  ChildProcess daemon(BuiltProgram("acqd"), {}, dir.path());
  ASSERT_TRUE(WaitUntil([&] { return dir.Exists("settings/Version.txt"); }));
  // The "SigIgn:" line of /proc/<pid>/status holds a hex mask of ignored signals, where signal n
  // is bit n - 1; SIGPIPE (13 on Linux) is bit 12.
  std::ifstream status("/proc/" + std::to_string(daemon.pid()) + "/status");
  std::string line;
  std::uint64_t ignored = 0;
  while (std::getline(status, line)) {
    // substr(7) drops "SigIgn:", and stoull skips the tab after it and parses the rest in base 16.
    if (line.rfind("SigIgn:", 0) == 0) ignored = std::stoull(line.substr(7), nullptr, 16);
  }
  EXPECT_TRUE(ignored & (1ull << (SIGPIPE - 1)));
  EXPECT_TRUE(ignored & (1ull << (SIGXFSZ - 1)));
  // SIGHUP must stay handled, not ignored, because SigintAndSighupStopInOrderToo relies on it to
  // stop the daemon.
  EXPECT_FALSE(ignored & (1ull << (SIGHUP - 1)));
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(1s), std::optional<int>(0));
}

// A truncated "{" in measuringFrequency.txt has to end startup with status 1. Stderr must name
// both the parse error and the file, and this must happen before Version.txt is written.
TEST(DaemonProcess, UnparsableSettingsExitWithStatusOneAndNoVersionFile) {
  ScopedWorkDir dir;
  dir.WriteFile("settings/measuringFrequency.txt", "{");
  ChildProcess daemon(BuiltProgram("acqd"), {}, dir.path());
  EXPECT_EQ(daemon.WaitForExit(10s), std::optional<int>(1));
  const std::string error = daemon.Stderr();
  EXPECT_NE(error.find("json parse error"), std::string::npos) << error;
  EXPECT_NE(error.find("measuringFrequency.txt"), std::string::npos) << error;
  EXPECT_FALSE(dir.Exists("settings/Version.txt"));
}

// Each case gives the arguments, the expected exit status and a text that stdout and stderr must
// each contain.
TEST(DaemonProcess, CommandLineOptions) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* out_has;
    const char* err_has;
  } cases[] = {
      {{"--help"}, 0, "usage: acqd", ""},
      {{"--version"}, 0, "acqd ", ""},
      {{"--frobnicate"}, 2, "", "usage: acqd"},
  };
  // Every case runs in a fresh folder, and Version.txt must not appear, so these options end the
  // process before the daemon's startup writes.
  for (const auto& c : cases) {
    ScopedWorkDir dir;
    ChildProcess run(BuiltProgram("acqd"), c.args, dir.path());
    EXPECT_EQ(run.WaitForExit(10s), std::optional<int>(c.status)) << c.args[0];
    EXPECT_NE(run.Stdout().find(c.out_has), std::string::npos) << c.args[0];
    EXPECT_NE(run.Stderr().find(c.err_has), std::string::npos) << c.args[0];
    EXPECT_FALSE(dir.Exists("settings/Version.txt")) << c.args[0];
  }
}

// The whole stdout must be exactly "acqd X.Y.Z (built YYYY-MM-DD HH:MM:SS)" and a newline.
TEST(DaemonProcess, VersionOptionGivesTheNumberAndTheBuildDate) {
  ScopedWorkDir dir;
  ChildProcess run(BuiltProgram("acqd"), {"--version"}, dir.path());
  ASSERT_EQ(run.WaitForExit(10s), std::optional<int>(0));
  EXPECT_TRUE(std::regex_match(
      run.Stdout(), std::regex(R"(acqd \d+\.\d+\.\d+ \(built \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\)\n)")))
      << run.Stdout();
  // The very stamp that Version.txt holds (one place for both, so a rebuild cannot part them):
  // "Mar  5 2025 14:03:11" shows as 2025-03-05 14:03:11.
  const std::string stamp = BuildStamp();
  // Each month takes three characters, so its index comes from its offset divided by 3, plus 1:
  // "Mar" sits at offset 6, and 6 / 3 + 1 = 3.
  static constexpr std::string_view kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  char date[16];
  // The year is at characters 7 to 10 and the day at 4 and 5. A space-padded " 5" goes through
  // atoi to 5 and is printed as "05".
  std::snprintf(date, sizeof date, "%s-%02d-%02d", stamp.substr(7, 4).c_str(),
                static_cast<int>(kMonths.find(stamp.substr(0, 3)) / 3 + 1),
                std::atoi(stamp.substr(4, 2).c_str()));
  // substr(11) keeps the leading space, " 14:03:11", so the text joins up as "2025-03-05
  // 14:03:11".
  EXPECT_NE(run.Stdout().find(std::string("(built ") + date + stamp.substr(11) + ")"),
            std::string::npos)
      << run.Stdout() << " / " << stamp;
}

// A second daemon in a folder that is in use must exit with status 1 and name the first one's
// process id on stderr. It must print nothing on stdout and leave Version.txt as it was.
TEST(DaemonProcess, ASecondDaemonInTheFolderNamesTheFirstAndTouchesNothing) {
  ScopedWorkDir dir;
  ChildProcess first(BuiltProgram("acqd"), {}, dir.path(), "first.");
  ASSERT_TRUE(WaitUntil([&] { return dir.Exists("settings/Version.txt"); }));
  struct stat version_before {};
  // The inode is recorded before the second start so it can be compared afterwards.
  ASSERT_EQ(stat((dir.path() / "settings/Version.txt").c_str(), &version_before), 0);
  ChildProcess second(BuiltProgram("acqd"), {}, dir.path(), "second.");
  EXPECT_EQ(second.WaitForExit(10s), std::optional<int>(1));
  EXPECT_NE(second.Stderr().find("another acqd runs in this working folder"), std::string::npos)
      << second.Stderr();
  EXPECT_NE(second.Stderr().find("process " + std::to_string(first.pid())), std::string::npos)
      << second.Stderr();
  EXPECT_EQ(second.Stdout(), "");
  struct stat version_after {};
  ASSERT_EQ(stat((dir.path() / "settings/Version.txt").c_str(), &version_after), 0);
  // An unchanged inode shows that the file was not replaced by a new one.
  EXPECT_EQ(version_after.st_ino, version_before.st_ino) << "the version file was rewritten";
  EXPECT_TRUE(first.Running());

  // Once the first has ended, the folder is free again.
  first.Signal(SIGTERM);
  ASSERT_EQ(first.WaitForExit(10s), std::optional<int>(0));
  ChildProcess third(BuiltProgram("acqd"), {}, dir.path(), "third.");
  // The third start gets as far as printing its version, which shows that the folder was freed
  // when the first daemon exited.
  ASSERT_TRUE(WaitUntil([&] { return third.Stdout().find("version") != std::string::npos; }));
  third.Signal(SIGTERM);
  EXPECT_EQ(third.WaitForExit(10s), std::optional<int>(0)) << third.Stderr();
}

// Only logs/ and empty/ exist here. The daemon must name the missing settings/ and data/ folders
// on stderr and the converter-less device folder on stdout, and then keep running.
TEST(DaemonProcess, WrongFolderAndNoConvertersAreNamed) {
  ScopedWorkDir dir(false);
  std::filesystem::create_directory(dir.path() / "logs");
  std::filesystem::create_directory(dir.path() / "empty");
  ChildProcess daemon(BuiltProgram("acqd"), {"--device-dir", "empty"}, dir.path());
  // canonical resolves symlinks, so the path matches the absolute one the daemon prints.
  const std::string here = std::filesystem::canonical(dir.path()).string();
  ASSERT_TRUE(WaitUntil([&] { return daemon.Stdout().find("No converter") != std::string::npos; }))
      << daemon.Stdout();
  const std::string error = daemon.Stderr();
  EXPECT_NE(error.find("no folder settings/ in the working folder " + here + "\n"),
            std::string::npos)
      << error;
  EXPECT_NE(error.find("no folder data/ in the working folder " + here + "\n"), std::string::npos)
      << error;
  EXPECT_EQ(error.find("no folder logs/"), std::string::npos) << error;
  // The relative --device-dir "empty" is reported as an absolute path under the working folder.
  EXPECT_NE(daemon.Stdout().find("No converter found in " + here +
                                 "/empty (--device-dir); without --device-dir acqd takes the "
                                 "serial ports of the kernel's FTDI driver (ftdi_sio)"),
            std::string::npos)
      << daemon.Stdout();
  EXPECT_TRUE(daemon.Running()) << "it runs on";
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(10s), std::optional<int>(0));
}

}  // namespace
}  // namespace acqd
