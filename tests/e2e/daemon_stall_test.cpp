// The whole daemon on a disk that stalls: the data folder's writes are held (acqd-stallable, a
// build of acqd whose recording file layer waits while "hold-data-writes" exists) while sensors
// stream at full line rate.  The sensors are lossy (a 64 KiB transmit buffer, as a streaming
// sensor that cannot be paused has): a reader that waited for the disk would cost packets within
// about 300 ms (that buffer and the terminal's), while a reader merely late on a busy machine does
// not.  Nothing is lost, CurData.txt is rewritten in every cycle, a
// converter plugged in during the stall is listed within two cycles, and the memory the stall
// took goes back.  Each run prints its figures (samples lost, longest pause of CurData.txt, time
// to list the new converter, resident memory).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon_harness.h"
#include "sim/sim_config.h"

namespace acqd::e2e {
namespace {

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define ACQD_STALL_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define ACQD_STALL_TEST_SANITIZED 1
#endif
#endif

#ifdef ACQD_STALL_TEST_SANITIZED
// A sanitizer runs every thread several times slower: two streams fill the 2-core machine.
constexpr int kStreaming = 2;
// Its own bookkeeping (shadow memory, the state of every thread that ran, freed memory held in
// quarantine) grows with the run and is never given back: the resident size says nothing of
// acqd's buffers there, so it is reported, not checked.
constexpr bool kMemoryChecked = false;
#else
// Nine streams and a tenth converter plugged in during the stall: the table's ten slots.
constexpr int kStreaming = 9;
constexpr bool kMemoryChecked = true;
#endif
constexpr const char* kHoldFile = "hold-data-writes";
constexpr std::uint32_t kFirstUin = 2001;

using Clock = std::chrono::steady_clock;

std::string Serial(int i) { return "ST" + std::to_string(10 + i); }

// The full-rate stream the simulator plays: samples per packet and period.
sim::SensorConfig FullRate() {
  std::vector<std::string> args = {"acqd-sim", "--dir", "x", "--full-rate"};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  return sim::ParseSimConfig(static_cast<int>(argv.size()), argv.data()).sensors.at(0);
}

std::uint64_t ResidentKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

// What identifies one writing of CurData.txt: it is replaced whole, so each has its own inode.
std::optional<std::pair<ino_t, std::int64_t>> CurDataVersion(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return std::make_pair(info.st_ino, info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec);
}

// Packets that went out per serial so far (the simulator's --handover-log).
std::map<std::string, std::uint64_t> PacketsSent(const fs::path& handover) {
  std::map<std::string, std::uint64_t> sent;
  for (const auto& line : Split(ReadText(handover), '\n')) {
    const auto fields = Split(line, ',');
    if (fields.size() != 3) continue;
    sent[fields[0]] = std::max<std::uint64_t>(sent[fields[0]], std::stoull(fields[1]) + 1);
  }
  return sent;
}

// Records i = 0, 1, ...: sample i at i periods with the simulator's value of sample i.  The
// number of leading records that are exactly that.
std::size_t IntactRecords(const fs::path& file, std::uint32_t period) {
  const std::string bytes = ReadText(file);
  std::size_t count = 0;
  for (std::size_t at = 0; at + 8 <= bytes.size(); at += 8, ++count) {
    const float value = std::bit_cast<float>(U32At(bytes, at + 4));
    const auto expected = static_cast<float>(sim::WaveValue(sim::Layout::kInt32, 0, count, 0));
    if (U32At(bytes, at) != count * period || value != expected) break;
  }
  return count;
}

struct StallFigures {
  std::chrono::milliseconds longest_cur_data_pause{0};
  int cycles_to_list = 0;
  std::chrono::milliseconds plug_to_listed{0};
  std::uint64_t rss_before_kb = 0, rss_peak_kb = 0, rss_after_kb = 0;
};

class DaemonStall : public ::testing::TestWithParam<std::chrono::milliseconds> {};

TEST_P(DaemonStall, CostsNoSampleAndStopsNothingElse) {
  const std::chrono::milliseconds stall = GetParam();
  const sim::SensorConfig stream = FullRate();
  const std::uint32_t frequency = 1000000 / stream.period_us;
  ASSERT_EQ(1000000 / frequency, stream.period_us) << "the grid step is the sample period";

  DaemonRun run;
  run.WriteSetting("measuringFrequency.txt", "{\"1\": " + std::to_string(frequency) + "}");
  run.WriteSetting("Types.txt", R"([{"type": 1, "subType": 1, "dataFormat": "int32"}])");
  const fs::path handover = run.dir() / "handover.csv";
  std::vector<std::string> args = {"--full-rate",    "--pacing",       "5",
                                   "--tx-buffer",    "65536",          "--log-events-only",
                                   "--handover-log", handover.string()};
  for (int i = 0; i < kStreaming; ++i) {
    args.insert(args.end(),
                {"--sensor", "serial=" + Serial(i) + ",uin=" + std::to_string(kFirstUin + i)});
  }
  DaemonRun::Sim& streams = run.StartSim("streams", args);
  run.StartDaemon({}, "acqd-stallable");
  std::string start;
  for (int i = 0; i < kStreaming; ++i) {
    ASSERT_TRUE(run.WaitIdentified(streams, Serial(i), kFirstUin + i)) << run.Report();
    start += (i ? ", " : "") + StartEntry(RequestName(kFirstUin + i), Serial(i), "int32", 1);
  }
  ASSERT_TRUE(run.Request("{" + start + "}")) << run.Report();
  // A second of every stream on disk before the stall.
  ASSERT_TRUE(Eventually([&] {
    for (int i = 0; i < kStreaming; ++i) {
      std::error_code error;
      if (fs::file_size(run.DataFile(Serial(i)), error) < 8ull * frequency) return false;
    }
    return true;
  })) << run.Report();

  StallFigures figures;
  const pid_t pid = run.daemon().pid();
  figures.rss_before_kb = ResidentKb(pid);
  const fs::path cur_data = run.dir() / "settings" / "CurData.txt";
  std::ofstream(run.dir() / kHoldFile).put('\n');
  const auto stalled = Clock::now();

  std::unique_ptr<test::ChildProcess> plugged;
  std::optional<Clock::time_point> plugged_at;
  int cycles_since_plug = 0;
  auto version = CurDataVersion(cur_data);
  auto last_rewrite = Clock::now();
  while (Clock::now() - stalled < stall) {
    const auto now = Clock::now();
    if (const auto seen = CurDataVersion(cur_data); seen && seen != version) {
      figures.longest_cur_data_pause =
          std::max(figures.longest_cur_data_pause,
                   std::chrono::duration_cast<std::chrono::milliseconds>(now - last_rewrite));
      version = seen;
      last_rewrite = now;
      if (plugged_at && figures.cycles_to_list == 0) ++cycles_since_plug;
    }
    if (!plugged && now - stalled >= stall / 3) {
      plugged = std::make_unique<test::ChildProcess>(
          test::BuiltProgram("acqd-sim"),
          std::vector<std::string>{"--dir", run.devices().string(), "--sensor",
                                   "serial=ST99,uin=2099"},
          run.dir(), "plugged.");
      plugged_at = Clock::now();
    }
    if (plugged_at && figures.cycles_to_list == 0 &&
        run.SensorList().find("\"uin\": 2099,") != std::string::npos) {
      figures.cycles_to_list = std::max(1, cycles_since_plug);
      figures.plug_to_listed =
          std::chrono::duration_cast<std::chrono::milliseconds>(now - *plugged_at);
    }
    figures.rss_peak_kb = std::max(figures.rss_peak_kb, ResidentKb(pid));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the sampling step, not a wait
  }
  figures.longest_cur_data_pause =
      std::max(figures.longest_cur_data_pause,
               std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - last_rewrite));
  const std::map<std::string, std::uint64_t> sent_by_release = PacketsSent(handover);
  fs::remove(run.dir() / kHoldFile);

  // The backlog drains: every sample sent before the release reaches its file.
  ASSERT_TRUE(Eventually([&] {
    for (int i = 0; i < kStreaming; ++i) {
      std::error_code error;
      const auto size = fs::file_size(run.DataFile(Serial(i)), error);
      if (error || size < 8 * stream.samples * sent_by_release.at(Serial(i))) return false;
    }
    return true;
  })) << run.Report();
  const auto back_to_level = [&] {
    figures.rss_after_kb = ResidentKb(pid);
    return figures.rss_after_kb <= figures.rss_before_kb + 8 * 1024;
  };
  const bool memory_back = kMemoryChecked ? Eventually(back_to_level) : back_to_level();

  std::string stop;
  for (int i = 0; i < kStreaming; ++i)
    stop += (i ? ", " : "") + StopEntry(RequestName(kFirstUin + i));
  ASSERT_TRUE(run.Apply("{" + stop + "}")) << run.Report();

  std::uint64_t lost = 0;
  for (int i = 0; i < kStreaming; ++i) {
    SCOPED_TRACE(Serial(i));
    const fs::path file = run.DataFile(Serial(i));
    EXPECT_TRUE(FileIsWholeRecords(file, 1));
    const std::size_t intact = IntactRecords(file, stream.period_us);
    const std::uint64_t owed = stream.samples * sent_by_release.at(Serial(i));
    EXPECT_EQ(intact, ReadText(file).size() / 8) << "every record is the sample sent at its time";
    EXPECT_GE(intact, owed);
    lost += intact < owed ? owed - intact : 0;
  }
  // Packets the sensors dropped count too: "owed" knows only the packets that went out.
  const std::size_t drops = streams.log.Count("drop,");
  lost += drops * stream.samples;
  EXPECT_EQ(drops, 0u) << "the sensors dropped packets: a reader waited";
  EXPECT_EQ(run.DayLog().find("dropped"), std::string::npos) << run.Report();
  // A cycle is 250 ms; a busy 2-core machine delays one by a few hundred more.  A main thread that
  // waited for the disk would pause for the whole stall.
  EXPECT_LT(figures.longest_cur_data_pause, std::chrono::milliseconds(900))
      << "CurData.txt was not rewritten in every cycle";
  EXPECT_GE(figures.cycles_to_list, 1) << "the converter plugged in was not listed in the stall";
  EXPECT_LE(figures.cycles_to_list, 3) << "listed later than two cycles after the one it came in";
  if (kMemoryChecked) {
    EXPECT_TRUE(memory_back) << figures.rss_after_kb << " kB after, " << figures.rss_before_kb
                             << " kB before";
  }

  std::cout << "stall " << stall.count() << " ms, " << kStreaming << " sensors at " << frequency
            << " samples/s: " << lost << " samples lost, " << drops
            << " packets dropped by the sensors; CurData.txt longest pause "
            << figures.longest_cur_data_pause.count() << " ms; converter plugged in listed after "
            << figures.plug_to_listed.count() << " ms (" << figures.cycles_to_list
            << " cycles); RSS " << figures.rss_before_kb << " kB before, " << figures.rss_peak_kb
            << " kB peak, " << figures.rss_after_kb << " kB after" << std::endl;
  if (plugged) {
    plugged->Signal(SIGTERM);
    plugged->WaitForExit(kDeadline);
  }
}

#ifdef ACQD_STALL_TEST_SANITIZED
INSTANTIATE_TEST_SUITE_P(Stalls, DaemonStall,
                         ::testing::Values(std::chrono::milliseconds(1000),
                                           std::chrono::milliseconds(4000)),
                         [](const auto& info) {
                           return std::to_string(info.param.count()) + "ms";
                         });
#else
INSTANTIATE_TEST_SUITE_P(Stalls, DaemonStall,
                         ::testing::Values(std::chrono::milliseconds(1000),
                                           std::chrono::milliseconds(10000)),
                         [](const auto& info) {
                           return std::to_string(info.param.count()) + "ms";
                         });
#endif

}  // namespace
}  // namespace acqd::e2e
