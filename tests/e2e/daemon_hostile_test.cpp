// The whole daemon against a working folder and a device folder that are not what they seem:
// FIFOs and devices where acqd reads or appends, device entries it cannot open, two sensors with
// one UIN, and recordings into sub-folders.  acqd goes on, says what it refused, and SIGTERM still
// ends it in order.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "daemon_harness.h"

namespace acqd::e2e {
namespace {

constexpr const char* kInt32Type = R"([{"type": 1, "subType": 1, "dataFormat": "int32"}])";

// logs/<date>.log for today and tomorrow (local time, as the daemon names them), so that a test
// that runs across midnight still meets its FIFO.
std::vector<std::string> DayLogNames() {
  std::vector<std::string> names;
  for (const std::time_t when : {std::time(nullptr), std::time(nullptr) + 24 * 3600}) {
    std::tm local{};
    localtime_r(&when, &local);
    char name[32];
    std::strftime(name, sizeof name, "%Y-%m-%d.log", &local);
    names.emplace_back(name);
  }
  return names;
}

std::size_t Occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

void MakeFifo(const fs::path& at) { ASSERT_EQ(mkfifo(at.c_str(), 0666), 0) << at; }

struct PlantCase {
  const char* name;
  std::function<void(DaemonRun&)> plant;  // before acqd starts
  const char* file;                       // the recording started ("fifo" meets the FIFO)
  const char* said;                       // a line acqd logs (or, for the day log, prints)
  bool on_console;                        // the day log itself is the FIFO
};

TEST(DaemonHostileFiles, FifosAndDevicesWhereAcqdReadsOrAppendsAreRefusedAndSigtermStillEndsIt) {
  const PlantCase cases[] = {
      {"a FIFO as the recording file",
       [](DaemonRun& run) { MakeFifo(run.DataFile("fifo")); }, "fifo",
       "Cannot open recording file data//fifo.dat (refused: not a regular file)", false},
      {"a FIFO as Types.txt",
       [](DaemonRun& run) {
         fs::remove(run.dir() / "settings/Types.txt");
         MakeFifo(run.dir() / "settings/Types.txt");
       },
       "ok", "settings//Types.txt is not a regular file but a FIFO", false},
      {"a FIFO as measuringFrequency.txt",
       [](DaemonRun& run) { MakeFifo(run.dir() / "settings/measuringFrequency.txt"); }, "ok",
       "settings//measuringFrequency.txt is not a regular file but a FIFO; not read, the "
       "defaults apply",
       false},
      {"/dev/zero as measuringFrequency.txt",
       [](DaemonRun& run) {
         fs::create_symlink("/dev/zero", run.dir() / "settings/measuringFrequency.txt");
       },
       "ok",
       "settings//measuringFrequency.txt is not a regular file but a character device; not read, "
       "the defaults apply",
       false},
      {"a FIFO as serversettings.txt",
       [](DaemonRun& run) { MakeFifo(run.dir() / "settings/serversettings.txt"); }, "ok",
       "settings//serversettings.txt is not a regular file but a FIFO", false},
      {"/dev/zero as serversettings.txt",
       [](DaemonRun& run) {
         fs::create_symlink("/dev/zero", run.dir() / "settings/serversettings.txt");
       },
       "ok", "settings//serversettings.txt is not a regular file but a character device", false},
      {"a FIFO as sensorSettings.txt",
       [](DaemonRun& run) { MakeFifo(run.dir() / "settings/sensorSettings.txt"); }, "ok",
       "sensorSettings.txt: not a regular file but a FIFO; deleted unread", false},
      {"a FIFO as the day's log file",
       [](DaemonRun& run) {
         for (const std::string& name : DayLogNames()) MakeFifo(run.dir() / "logs" / name);
       },
       "ok", ".log is not a regular file; log entries reach the console only until it is", true},
  };
  for (const PlantCase& c : cases) {
    SCOPED_TRACE(c.name);
    DaemonRun run;
    run.WriteSetting("Types.txt", kInt32Type);
    c.plant(run);
    DaemonRun::Sim& sim =
        run.StartSim("sim", {"--sensor", "serial=HOST1,uin=1001,period=1000,samples=5"});
    run.StartDaemon();
    // The day log cannot be read while it is a FIFO: such a case reports the console only.
    const auto report = [&] {
      return c.on_console ? Tail(run.daemon().Stdout(), 3000) : run.Report();
    };
    const auto said = [&] {
      if (c.on_console) return run.daemon().Stdout().find(c.said) != std::string::npos;
      return run.DayLog().find(c.said) != std::string::npos;
    };
    ASSERT_TRUE(run.WaitIdentified(sim, "HOST1", 1001)) << report();
    // Requests are still taken: the main cycle goes on.
    ASSERT_TRUE(run.Apply("{" + StartEntry("1001", c.file, "int32", 1) + "}")) << report();
    ASSERT_TRUE(Eventually(said)) << report();
    EXPECT_TRUE(Eventually([&] { return sim.log.Count("start,HOST1,1") == 1; })) << report();
    if (std::string(c.file) == "ok") {
      EXPECT_TRUE(Eventually([&] { return !ReadText(run.DataFile("ok")).empty(); })) << report();
    }
    EXPECT_TRUE(run.daemon().Running());
    run.daemon().Signal(SIGTERM);
    EXPECT_EQ(run.daemon().WaitForExit(kDeadline), std::optional<int>(0)) << report();
    if (c.on_console) {
      // Nothing was written into the FIFO, and it is still a FIFO.
      for (const std::string& name : DayLogNames()) {
        EXPECT_TRUE(fs::is_fifo(run.dir() / "logs" / name));
        fs::remove(run.dir() / "logs" / name);
      }
      EXPECT_EQ(Occurrences(run.daemon().Stdout(), c.said), 1u) << "named once, not per entry";
    }
  }
}

}  // namespace
}  // namespace acqd::e2e
