// acqd-ctl against the whole daemon: status, a recording started and stopped, a command passed
// through, all through the built acqd-ctl; the recording is checked against what the simulator
// sent.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "daemon_harness.h"

namespace acqd::e2e {
namespace {

// What one acqd-ctl run left: its exit status as WaitForExit returned it, and everything it
// printed on stdout and stderr.
struct CtlResult {
  std::optional<int> status;
  std::string out;
  std::string err;
};

// Runs acqd-ctl --dir <run folder> ARGS to its end.
CtlResult Ctl(const DaemonRun& run, std::vector<std::string> args) {
  // --dir and --timeout go in front of the subcommand; acqd-ctl's 20 s timeout is shorter than
  // kDeadline (30 s), so acqd-ctl gives up and reports before this wait would end.
  args.insert(args.begin(), {"--dir", run.dir().string(), "--timeout", "20"});
  test::ChildProcess ctl(test::BuiltProgram("acqd-ctl"), args, run.dir(), "ctl.");
  CtlResult result;
  result.status = ctl.WaitForExit(kDeadline);
  result.out = ctl.Stdout();
  result.err = ctl.Stderr();
  return result;
}

// The sensor with the highest UIN has a negative member name in requests.
constexpr std::uint32_t kUin = 4294967295u;

TEST(CtlDaemon, StatusStartSendStopThroughAcqdCtl) {
  DaemonRun run;
  run.WriteSetting("measuringFrequency.txt", R"({"1": 1000})");
  run.WriteSetting("Types.txt", R"([{"type": 1, "subType": 1, "dataFormat": "int32"}])");
  DaemonRun::Sim& sim =
      run.StartSim("sim", {"--sensor", "serial=CTL1,uin=4294967295,id=7,period=1000,samples=5"});
  run.StartDaemon();
  // acqd-ctl looks the UIN up in the sensor list, so nothing is asked before the sensor is
  // identified and listed.
  ASSERT_TRUE(run.WaitIdentified(sim, "CTL1", kUin)) << run.Report();

  CtlResult status = Ctl(run, {"status", "--json"});
  ASSERT_EQ(status.status, 0) << status.err;
  const rapidjson::Document document = ParseJson(status.out);
  EXPECT_TRUE(FindMember(document, "running")->GetBool());
  // The pid must be the running daemon's, so the status describes this acqd.
  EXPECT_EQ(FindMember(document, "pid")->GetInt(), run.daemon().pid());
  const rapidjson::Value& sensors = *FindMember(document, "sensors");
  ASSERT_EQ(sensors.Size(), 1u) << status.out;
  EXPECT_EQ(FindMember(sensors[0], "uin")->GetUint(), kUin);
  EXPECT_EQ(GetInt(sensors[0], "sensorId"), 7);
  // CurData.txt lists it with 0.0, but it has not sent a sample yet: no value.
  EXPECT_EQ(FindMember(sensors[0], "data"), nullptr) << status.out;
  EXPECT_FALSE(FindMember(sensors[0], "recording")->GetBool());

  // Refused before anything is written: an unknown UIN.
  const CtlResult unknown =
      Ctl(run, {"start", "1001", "x", "--format", "int32", "--command", "53 03 01 01 01"});
  // Exit 2 marks a request acqd-ctl refuses by itself, unlike exit 1 for acqd's own refusal in the
  // next test.
  EXPECT_EQ(unknown.status, 2);
  EXPECT_NE(unknown.err.find("uin 1001 is not in"), std::string::npos) << unknown.err;

  const CtlResult start =
      Ctl(run, {"start", "4294967295", "rec", "--format", "int32", "--command", "53 03 01 01 01"});
  ASSERT_EQ(start.status, 0) << start.err << run.Report();
  // acqd-ctl prints where the recording goes: under data/, with .dat added to the name.
  EXPECT_EQ(start.out, "uin 4294967295: recording into data/rec.dat\n");
  // Once the simulator has logged the start, wait for a sample to reach CurData.txt;
  // value_or(-20000) keeps the wait going while the value is missing.
  ASSERT_TRUE(Eventually([&] { return sim.log.Count("start,CTL1,1") == 1; })) << run.Report();
  ASSERT_TRUE(Eventually([&] { return run.CurValue(kUin).value_or(-20000) >= -9800; }))
      << run.Report();
  // Records written show as they reach the file.
  ASSERT_TRUE(Eventually([&] {
    const CtlResult json = Ctl(run, {"status", "--json"});
    try {
      const rapidjson::Document now = ParseJson(json.out);
      const rapidjson::Value* written =
          FindMember((*FindMember(now, "sensors"))[0], "recordsWritten");
      return written != nullptr && written->GetUint64() > 0;
    } catch (const JsonParseError&) {
      return false;
    }
  })) << run.Report();
  // The same status as a text table: the header, the sensor's row with its value, the recording
  // file and the start request's state.
  status = Ctl(run, {"status"});
  EXPECT_EQ(status.status, 0);
  EXPECT_NE(status.out.find("UIN         ID  TYPE  VALUE "), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("4294967295  7   1/1   -9"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("data/rec.dat"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("start: started"), std::string::npos) << status.out;

  // Bytes given to send reach the simulator unchanged, as its command log line shows.
  const CtlResult send = Ctl(run, {"send", "4294967295", "0A 02 BE EF"});
  ASSERT_EQ(send.status, 0) << send.err;
  EXPECT_TRUE(Eventually([&] { return sim.log.Count("command,CTL1,0A 02 BE EF") == 1; }))
      << run.Report();

  // Counted first, since stop lines may already be in the simulator log; the stop must add exactly
  // one.
  const std::size_t stops = sim.log.Count("stop,CTL1");
  const CtlResult stop = Ctl(run, {"stop", "--all"});
  ASSERT_EQ(stop.status, 0) << stop.err;
  // --all stops every recording; only this sensor records, so there is one line.
  EXPECT_EQ(stop.out, "uin 4294967295: stopped\n");
  ASSERT_TRUE(Eventually([&] { return sim.log.Count("stop,CTL1") == stops + 1; })) << run.Report();

  // One value per record for int32; at least 200 records were written before the stop.
  const auto records = ReadRecords(run.DataFile("rec"), 1);
  EXPECT_GE(records.size(), 200u);
  // Samples() takes only those since the last start; the Stream assumes 5 samples per packet, a
  // sample period of 1000 and a grid step of 1000, as the sensor and measuringFrequency.txt were
  // set up, and the file must match the prediction from its first record.
  EXPECT_TRUE(IsPrefix(
      records, Predict(sim.log.Samples("CTL1"), {sim::Layout::kInt32, 5, 1000, 1000}).records));
}

// acqd-ctl reports what acqd did with its request: a refusal exits 1 with acqd's reason.
TEST(CtlDaemon, ARefusedStartExitsNonZeroWithAcqdsReason) {
  DaemonRun run;
  run.WriteSetting("Types.txt", R"([{"type": 1, "subType": 1, "dataFormat": "int32"}])");
  DaemonRun::Sim& sim = run.StartSim("sim", {"--sensor", "serial=CTL2,uin=1001,id=1"});
  run.StartDaemon();
  ASSERT_TRUE(run.WaitIdentified(sim, "CTL2", 1001)) << run.Report();
  // data/sub is a link to a folder outside data/, so writing sub/x would land in elsewhere; acqd
  // must refuse it and elsewhere must stay empty.
  const fs::path elsewhere = run.dir() / "elsewhere";
  fs::create_directory(elsewhere);
  fs::create_directory_symlink(elsewhere, run.dir() / "data" / "sub");

  const CtlResult refused =
      Ctl(run, {"start", "1001", "sub/x", "--format", "int32", "--command", "53 03 01 01 01"});
  // acqd's refusal gives exit 1, and acqd-ctl passes acqd's reason on in full.
  EXPECT_EQ(refused.status, 1) << refused.out;
  EXPECT_NE(refused.err.find("uin 1001: acqd refused the start: refused \"fileName\" \"sub/x\": "
                             "a part of its path is a symbolic link"),
            std::string::npos)
      << refused.err;
  EXPECT_TRUE(fs::is_empty(elsewhere));

  const CtlResult status = Ctl(run, {"status", "--json"});
  const rapidjson::Document document = ParseJson(status.out);
  // The sensor's lastRequest keeps the refused start's action and outcome for the status.
  const rapidjson::Value& request =
      *FindMember((*FindMember(document, "sensors"))[0], "lastRequest");
  EXPECT_EQ(GetString(request, "outcome"), "refused");
  EXPECT_EQ(GetString(request, "action"), "start");
}

// The status tells what records: a file that cannot be written shows as a failing write with
// its reason and no records, then records once the way is clear; a sensor that identified itself
// before Types.txt knew its type is marked.
TEST(CtlDaemon, StatusShowsFailingWritesTheirRecoveryAndAMissingLayout) {
  DaemonRun run;
  DaemonRun::Sim& sim = run.StartSim("sim", {"--sensor", "serial=CTL3,uin=1001,id=1"});
  run.StartDaemon();
  ASSERT_TRUE(run.WaitIdentified(sim, "CTL3", 1001)) << run.Report();
  // A folder with the recording file's name makes every write of the file fail while it is there.
  fs::create_directory(run.dir() / "data" / "blocked.dat");  // a folder where the file goes

  const CtlResult start =
      Ctl(run, {"start", "1001", "blocked", "--format", "int32", "--command", "53 03 01 01 01"});
  ASSERT_EQ(start.status, 0) << start.err;  // started: the write fails later, and says so
  // Reads the status the way acqd-ctl does; nullopt until there is a status with a sensor in it.
  const auto sensor_status = [&]() -> std::optional<SensorStatus> {
    const auto daemon = ctl::ReadDaemonStatus(run.dir().string());
    if (!daemon || daemon->sensors.empty()) return std::nullopt;
    return daemon->sensors[0];
  };
  std::optional<SensorStatus> now;
  // The assignment inside the condition keeps the snapshot that met it in now, for the checks
  // below.
  ASSERT_TRUE(Eventually([&] { return (now = sensor_status()) && now->counters.write_failing; }))
      << run.Report();
  EXPECT_TRUE(now->recording);
  EXPECT_EQ(now->counters.records_written, 0u);
  EXPECT_NE(now->counters.last_write_error.find("blocked.dat"), std::string::npos)
      << now->counters.last_write_error;
  // A nonzero time tells since when the writes have failed.
  EXPECT_NE(now->counters.last_write_error_since, 0);
  // No Types.txt is written in this test, so the sensor's layout is unknown even though the start
  // named int32.
  EXPECT_FALSE(now->layout_known);
  const CtlResult text = Ctl(run, {"status"});
  EXPECT_NE(text.out.find("uin 1001: writes fail since "), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("uin 1001: not in CurData.txt: settings/Types.txt had no layout"),
            std::string::npos)
      << text.out;

  // With the folder gone the file can be created, and the records held while writes failed are
  // written.
  fs::remove(run.dir() / "data" / "blocked.dat");
  ASSERT_TRUE(Eventually([&] {
    return (now = sensor_status()) && !now->counters.write_failing &&
           now->counters.records_written > 0;
  })) << run.Report();
  EXPECT_EQ(now->counters.records_dropped, 0u) << "held while failing, written afterwards";
  const auto records = ReadRecords(run.DataFile("blocked"), 1);
  // The file is read after the snapshot, so it can already hold more records than the counter
  // showed.
  EXPECT_GE(records.size(), now->counters.records_written);
  EXPECT_EQ(records.at(0).time, 0u) << "the records held are written from the start";
}

TEST(CtlDaemon, WithoutAnAcqdARequestIsNotTakenAndSaysSo) {
  DaemonRun run;
  run.WriteSetting("sensorList.txt", ListOf({ListEntry(1, 1001, 1, 1)}));
  // No acqd runs; the hand-written sensor list lets acqd-ctl accept uin 1001, then the 0.2 s
  // timeout passes and the request is withdrawn, leaving no sensorSettings.txt behind.
  const CtlResult stop = Ctl(run, {"--timeout", "0.2", "stop", "1001"});
  EXPECT_EQ(stop.status, 1);
  EXPECT_NE(stop.err.find("acqd did not take the request within 0.2 s; withdrawn, since no acqd "
                          "holds"),
            std::string::npos)
      << stop.err;
  EXPECT_FALSE(fs::exists(run.dir() / "settings" / "sensorSettings.txt"));
}

// Without a sensor list the folder is most likely the wrong one: the message says so.
TEST(CtlDaemon, WithoutASensorListTheMessageSuggestsAnotherFolder) {
  DaemonRun run;  // no acqd: no sensor list
  // Both runs exit 2 with the same explanation; only the hint depends on whether --dir was given.
  struct Case {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"stop", "1001"}, "without --dir acqd-ctl looks in the current folder"},
      {{"--dir", ".", "stop", "1001"},
       "its working folder is another one: give it with --dir DIR)"},
  };
  for (const Case& c : cases) {
    // Started in the scratch folder, where no sensor list exists since no acqd has run there.
    test::ChildProcess ctl(test::BuiltProgram("acqd-ctl"), c.args, run.dir(), "ctl.");
    EXPECT_EQ(ctl.WaitForExit(kDeadline), 2);
    EXPECT_NE(ctl.Stderr().find("uin 1001 is not in ./settings/sensorList.txt (there is no sensor "
                                "list: no sensor is attached, acqd is not running, or its working "
                                "folder is another one"),
              std::string::npos)
        << ctl.Stderr();
    EXPECT_NE(ctl.Stderr().find(c.says), std::string::npos) << ctl.Stderr();
  }
}

TEST(CtlDaemon, WatchReprintsOnChangeUntilCtrlC) {
  DaemonRun run;
  // watch keeps running and reprints the status whenever it changes, until SIGINT ends it with 0.
  test::ChildProcess watch(test::BuiltProgram("acqd-ctl"), {"--dir", run.dir().string(), "watch"},
                           run.dir(), "watch.");
  const auto shows = [&](const std::string& text) {
    return Eventually([&] { return watch.Stdout().find(text) != std::string::npos; });
  };
  ASSERT_TRUE(shows("sensors: none listed")) << watch.Stderr();
  // A sensor list written by hand is enough for watch to show a new row.
  run.WriteSetting("sensorList.txt", ListOf({ListEntry(3, 1003, 1, 2)}));
  EXPECT_TRUE(shows("1003  3   1/2   -      ?\n")) << watch.Stdout();
  watch.Signal(SIGINT);
  EXPECT_EQ(watch.WaitForExit(kDeadline), 0);
}

}  // namespace
}  // namespace acqd::e2e
