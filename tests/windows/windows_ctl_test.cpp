// The Windows build's acqd-ctl.exe against acqd.exe, both under wine, with the Linux build's
// acqd-sim on a pseudo-terminal mapped to a COM port: status, a recording started and stopped
// (checked record by record against what the simulator sent), the watch ended by Ctrl-C, and the
// status files read the same by the Linux acqd-ctl (LF line ends, the same members).
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "windows_harness.h"

namespace acqd::e2e {
namespace {

struct CtlResult {
  std::optional<int> status;
  std::string out;
  std::string err;
};

// Runs acqd-ctl.exe ARGS under wine in the run's folder (its default working folder) to its end.
CtlResult WindowsCtl(const DaemonRun& run, std::vector<std::string> args,
                     const std::string& timeout = "20") {
  args.insert(args.begin(), {ACQD_WINDOWS_CTL, "--timeout", timeout});
  test::ChildProcess ctl(ACQD_WINE_PATH, args, run.dir(), "ctl-windows.");
  return {ctl.WaitForExit(kDeadline), ctl.Stdout(), ctl.Stderr()};
}

CtlResult LinuxCtl(const DaemonRun& run, std::vector<std::string> args) {
  args.insert(args.begin(), {"--timeout", "20"});
  test::ChildProcess ctl(test::BuiltProgram("acqd-ctl"), args, run.dir(), "ctl-linux.");
  return {ctl.WaitForExit(kDeadline), ctl.Stdout(), ctl.Stderr()};
}

std::string FileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(WindowsCtl, StatusStartStopAndWatchThroughAcqdCtlExe) {
  DaemonRun run;
  run.WriteSetting("measuringFrequency.txt", R"({"1": 1000})");
  run.WriteSetting("Types.txt", R"([{"type": 1, "subType": 1, "dataFormat": "int32"}])");
  DaemonRun::Sim& sim =
      run.StartSim("sim", {"--sensor", "serial=WCTL1,uin=5001,id=3,period=1000,samples=5"});
  const WindowsDaemon daemon(run, {"WCTL1"});
  ASSERT_TRUE(run.WaitIdentified(sim, "WCTL1", 5001)) << run.Report();

  // The Windows process id, as acqd.exe keeps it in its lock file.
  CtlResult status = WindowsCtl(run, {"status", "--json"});
  ASSERT_EQ(status.status, 0) << status.err << run.Report();
  EXPECT_FALSE(HasCarriageReturn(status.out));
  const rapidjson::Document document = ParseJson(status.out);
  EXPECT_TRUE(FindMember(document, "running")->GetBool()) << status.out;
  EXPECT_EQ(std::to_string(FindMember(document, "pid")->GetInt64()) + "\n",
            FileText(run.dir() / "acqd.lock"));
  const rapidjson::Value& sensors = *FindMember(document, "sensors");
  ASSERT_EQ(sensors.Size(), 1u) << status.out;
  EXPECT_EQ(FindMember(sensors[0], "uin")->GetUint(), 5001u);
  EXPECT_EQ(GetInt(sensors[0], "sensorId"), 3);

  const CtlResult start =
      WindowsCtl(run, {"start", "5001", "rec", "--format", "int32", "--command", "53 03 01 01 01"});
  ASSERT_EQ(start.status, 0) << start.err << run.Report();
  EXPECT_EQ(start.out, "uin 5001: recording into data/rec.dat\n");
  ASSERT_TRUE(Eventually([&] { return run.CurValue(5001).value_or(-20000) >= -9800; }))
      << run.Report();

  // The watch shows the recording and ends on Ctrl-C (wine hands SIGINT over as the console's
  // Ctrl-C event), which wakes its wait for a change.
  test::ChildProcess watch(ACQD_WINE_PATH, {ACQD_WINDOWS_CTL, "watch"}, run.dir(), "watch.");
  EXPECT_TRUE(Eventually([&] { return watch.Stdout().find("data/rec.dat") != std::string::npos; }))
      << watch.Stdout() << watch.Stderr();
  watch.Signal(SIGINT);
  EXPECT_EQ(watch.WaitForExit(kDeadline), std::optional<int>(0)) << watch.Stderr();

  // The status files acqd.exe wrote: LF line ends only, and read by the Linux acqd-ctl exactly as
  // by the Windows one (the running daemon and its request outcomes included).
  for (const char* name : {"sensorList.txt", "CurData.txt", "acqdStatus.json"}) {
    EXPECT_FALSE(HasCarriageReturn(FileText(run.dir() / "settings" / name))) << name;
  }
  const std::string status_file = FileText(run.dir() / "settings" / "acqdStatus.json");
  EXPECT_NE(status_file.find("\"outcome\": \"started\""), std::string::npos) << status_file;
  ASSERT_TRUE(Eventually([&] {
    const CtlResult windows = WindowsCtl(run, {"status", "--json"});
    const CtlResult linux = LinuxCtl(run, {"status", "--json"});
    return windows.status == 0 && windows.out == linux.out;
  })) << run.Report();

  const CtlResult stop = WindowsCtl(run, {"stop", "--all"});
  ASSERT_EQ(stop.status, 0) << stop.err;
  EXPECT_EQ(stop.out, "uin 5001: stopped\n");
  ASSERT_TRUE(Eventually([&] { return sim.log.Count("stop,WCTL1") >= 1; })) << run.Report();
  const auto records = ReadRecords(run.DataFile("rec"), 1);
  EXPECT_GE(records.size(), 200u);
  EXPECT_TRUE(IsPrefix(
      records, Predict(sim.log.Samples("WCTL1"), {sim::Layout::kInt32, 5, 1000, 1000}).records));
}

// Without an acqd, a request is not taken and is withdrawn again (the lock of acqd.exe is what
// tells acqd-ctl.exe whether one runs).
TEST(WindowsCtl, WithoutAnAcqdARequestIsWithdrawn) {
  DaemonRun run;
  run.WriteSetting("sensorList.txt", ListOf({ListEntry(1, 1001, 1, 1)}));
  const CtlResult stop = WindowsCtl(run, {"stop", "1001"}, "1");
  EXPECT_EQ(stop.status, 1);
  EXPECT_NE(stop.err.find("withdrawn"), std::string::npos) << stop.err;
  EXPECT_FALSE(fs::exists(run.dir() / "settings" / "sensorSettings.txt"));
  for (const auto& entry : fs::directory_iterator(run.dir() / "settings")) {
    EXPECT_EQ(entry.path().filename().string().rfind(".sensorSettings", 0), std::string::npos)
        << entry.path();
  }
}

}  // namespace
}  // namespace acqd::e2e
