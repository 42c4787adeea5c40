// The built tools as whole programs: acqd-sim talked to over its link through the daemon's Linux
// backend, acqd-dump on recording files, and acqd's --device-dir option.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/auto_reset_event.h"
#include "platform/linux/linux_backend.h"
#include "child_process.h"
#include "sim/sim_protocol.h"
#include "test_support.h"

namespace acqd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::BuiltProgram;
using test::ChildProcess;
using test::LogCapture;
using test::ScopedWorkDir;
using test::WaitUntil;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

std::vector<std::string> Lines(const std::string& text, const std::string& prefix) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) == 0) lines.push_back(line);
  }
  return lines;
}

struct Sample {
  std::uint32_t time;
  std::vector<std::int32_t> values;
};

std::int32_t I32(const std::string& frame, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<std::uint8_t>(frame[at + i]);
  return static_cast<std::int32_t>(value);
}

// The daemon's view of one converter: the Linux backend, configured as DevInit does, read as the
// reader thread does (wait for the event, status, read), frames cut by the reader's rules.
class Converter {
 public:
  Converter(LinuxBackend& backend, const std::string& serial) : backend_(backend) {
    status_ = backend_.OpenEx(serial.c_str(), FT_OPEN_BY_SERIAL_NUMBER, &handle_);
    if (status_ != FT_OK) return;
    backend_.SetLowLatency(handle_);
    if (status_ == FT_OK) status_ = backend_.ResetDevice(handle_);
    if (status_ == FT_OK)
      status_ = backend_.SetDataCharacteristics(handle_, FT_BITS_8, FT_STOP_BITS_1, FT_PARITY_NONE);
    if (status_ == FT_OK) status_ = backend_.SetFlowControl(handle_, FT_FLOW_RTS_CTS, 0, 0);
    if (status_ == FT_OK) status_ = backend_.SetTimeouts(handle_, 1000, 1000);
    if (status_ == FT_OK) status_ = backend_.Purge(handle_, FT_PURGE_RX | FT_PURGE_TX);
    if (status_ == FT_OK)
      status_ = backend_.SetEventNotification(handle_, FT_EVENT_RXCHAR, &event_);
    if (status_ == FT_OK) status_ = backend_.SetBaudRate(handle_, 3000000);
  }
  ~Converter() {
    if (handle_ != nullptr) backend_.Close(handle_);
  }

  FT_STATUS status() const { return status_; }
  FT_HANDLE handle() const { return handle_; }

  void Send(std::uint8_t sequence, const std::vector<std::uint8_t>& block) {
    const std::string frame =
        sim::BuildFrame(sequence, block[0], std::string(block.begin() + 2, block.end()));
    DWORD written = 0;
    EXPECT_EQ(backend_.Write(handle_, frame.data(), static_cast<DWORD>(frame.size()), &written),
              FT_OK);
    EXPECT_EQ(written, frame.size());
  }

  // Waits for one event (at most `timeout`) and returns the frames completed by what came.
  std::vector<std::string> Poll(std::chrono::milliseconds timeout) {
    if (!event_.WaitFor(timeout)) return {};
    DWORD rx = 0, tx = 0, status = 0;
    backend_.GetStatus(handle_, &rx, &tx, &status);
    if (rx == 0) return {};
    std::vector<std::uint8_t> bytes(rx);
    DWORD read = 0;
    EXPECT_EQ(backend_.Read(handle_, bytes.data(), rx, &read), FT_OK);
    return scanner_.Feed(bytes.data(), read);
  }

  // Collects frames until `done` holds for the frames so far (deadline 10 s).
  std::vector<std::string> Collect(
      const std::function<bool(const std::vector<std::string>&)>& done) {
    std::vector<std::string> frames;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done(frames) && std::chrono::steady_clock::now() < deadline) {
      for (auto& frame : Poll(100ms)) frames.push_back(std::move(frame));
    }
    return frames;
  }

 private:
  LinuxBackend& backend_;
  FT_HANDLE handle_ = nullptr;
  FT_STATUS status_ = FT_OK;
  AutoResetEvent event_;
  sim::FrameScanner scanner_;
};

// Decodes the 2i32 measurement frames among `frames`.
std::vector<Sample> Samples2i32(const std::vector<std::string>& frames, std::uint32_t period) {
  std::vector<Sample> samples;
  for (const auto& frame : frames) {
    if (frame[2] != sim::kMeasurementType) continue;
    const int count = static_cast<std::uint8_t>(frame[7]);
    const auto t0 = static_cast<std::uint32_t>(I32(frame, 8));
    for (int i = 0; i < count; ++i) {
      samples.push_back({t0 + static_cast<std::uint32_t>(i) * period,
                         {I32(frame, 12 + 8 * i), I32(frame, 16 + 8 * i)}});
    }
  }
  return samples;
}

std::size_t CountMeasurements(const std::vector<std::string>& frames) {
  std::size_t count = 0;
  for (const auto& frame : frames) count += frame[2] == sim::kMeasurementType;
  return count;
}

class SimulatorTest : public ::testing::TestWithParam<std::vector<std::string>> {
 protected:
  std::vector<std::string> SimArgs(const std::vector<std::string>& sensor) {
    std::vector<std::string> args = {"--dir", links_.string(), "--log", log_.string()};
    args.insert(args.end(), sensor.begin(), sensor.end());
    args.insert(args.end(), GetParam().begin(), GetParam().end());
    return args;
  }
  bool Listed(const std::string& serial, FT_HANDLE* holder = nullptr) {
    DWORD count = 0;
    backend_->CreateDeviceInfoList(&count);
    std::vector<FT_DEVICE_LIST_INFO_NODE> nodes(count + 1);
    backend_->GetDeviceInfoList(nodes.data(), &count);
    for (DWORD i = 0; i < count; ++i) {
      if (serial == nodes[i].SerialNumber) {
        if (holder) *holder = nodes[i].ftHandle;
        return true;
      }
    }
    return false;
  }

  ScopedWorkDir work_;
  fs::path links_ = work_.path() / "by-id";
  fs::path log_ = work_.path() / "sim.log";
  std::unique_ptr<LinuxBackend> backend_ = LinuxBackend::ForDeviceDir(links_);
};

TEST_P(SimulatorTest, IdentifiesStreamsTheWaveformAndStops) {
  ChildProcess sim(ACQD_SIM_PATH,
                   SimArgs({"--sensor",
                            "serial=E2E1,uin=305419896,type=7,subtype=3,id=9,"
                            "layout=2i32,samples=5,period=2000"}),
                   work_.path(), "sim.");
  ASSERT_TRUE(WaitUntil([&] { return Listed("E2E1"); })) << sim.Stderr();
  Converter converter(*backend_, "E2E1");
  ASSERT_EQ(converter.status(), FT_OK);

  // Identification request -> identification packet with the sensor's identity.
  converter.Send(1, {0x01, 0x01, 0x00});
  const auto ident = converter.Collect([](const auto& f) { return !f.empty(); });
  ASSERT_FALSE(ident.empty());
  EXPECT_EQ(test::Hex(ident[0].substr(2)), "01 0B 78 56 34 12 07 00 03 00 00 00 09 0B 0A");

  // Start with data type 5 -> measurement packets: T0 from 0 in steps of N samples, 2i32 values
  // on the documented waveform.
  converter.Send(2, {0x53, 0x03, 0x01, 0x01, 0x05});
  auto frames = converter.Collect([](const auto& f) { return CountMeasurements(f) >= 8; });
  ASSERT_GE(CountMeasurements(frames), 8u);
  std::uint32_t expected_t0 = 0;
  for (const auto& frame : frames) {
    ASSERT_EQ(frame[2], sim::kMeasurementType);
    EXPECT_EQ(frame[6], 5);
    EXPECT_EQ(frame[7], 5);
    EXPECT_EQ(static_cast<std::uint32_t>(I32(frame, 8)), expected_t0);
    expected_t0 += 5 * 2000;
  }
  std::vector<Sample> samples = Samples2i32(frames, 2000);
  for (std::size_t k = 0; k < samples.size(); ++k) {
    ASSERT_EQ(samples[k].time, k * 2000);
    ASSERT_EQ(samples[k].values[0], static_cast<std::int32_t>(k % 20000) - 10000) << k;
    ASSERT_EQ(samples[k].values[1], static_cast<std::int32_t>((k + 1000) % 20000) - 10000) << k;
  }

  // Long stop form -> the stream ends: what arrived matches the log line by line, and nothing
  // more comes.
  converter.Send(3, {0x43, 0x03, 0x01, 0x01, 0x03});
  ASSERT_TRUE(WaitUntil([&] { return !Lines(ReadFile(log_), "stop,E2E1").empty(); }));
  std::this_thread::sleep_for(300ms);  // observation window: frames already under way finish
  const auto logged = Lines(ReadFile(log_), "sample,");
  const auto rest = converter.Collect(
      [&](const auto& f) { return samples.size() + Samples2i32(f, 2000).size() >= logged.size(); });
  for (const auto& sample : Samples2i32(rest, 2000)) samples.push_back(sample);
  ASSERT_EQ(samples.size(), logged.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    EXPECT_EQ(logged[i], "sample,E2E1," + std::to_string(samples[i].time) + "," +
                             std::to_string(samples[i].values[0]) + "," +
                             std::to_string(samples[i].values[1]));
  }
  std::this_thread::sleep_for(200ms);  // observation window: 20 sample periods, nothing may come
  EXPECT_TRUE(converter.Poll(0ms).empty());
  EXPECT_EQ(Lines(ReadFile(log_), "sample,").size(), logged.size());

  // A new start begins again at sample 0; the short stop form ends it too.
  converter.Send(4, {0x53, 0x03, 0x01, 0x01, 0x02});
  frames = converter.Collect([](const auto& f) { return CountMeasurements(f) >= 1; });
  ASSERT_GE(CountMeasurements(frames), 1u);
  EXPECT_EQ(frames[0][6], 2);
  EXPECT_EQ(I32(frames[0], 8), 0);
  converter.Send(5, {0x43, 0x01, 0x00});
  ASSERT_TRUE(WaitUntil([&] { return Lines(ReadFile(log_), "stop,E2E1").size() == 2; }));
  EXPECT_EQ(Lines(ReadFile(log_), "command,E2E1,43 01 00").size(), 1u);

  // SIGTERM: a clean exit that takes the link away.
  sim.Signal(SIGTERM);
  EXPECT_EQ(sim.WaitForExit(10s), std::optional<int>(0));
  std::error_code error;
  EXPECT_FALSE(fs::is_symlink(links_ / "usb-acqd_sim_E2E1-if00-port0", error));
}

TEST_P(SimulatorTest, PacingHandsPacketsOverInTicksAndLogsEachHandover) {
  // A packet every 10 ms, handed over every 100 ms: about ten packets per tick.
  const fs::path handover = work_.path() / "handover.csv";
  std::vector<std::string> args = SimArgs({"--sensor", "serial=E2E3,samples=10,period=1000"});
  args.insert(args.end(), {"--pacing", "100", "--handover-log", handover.string()});
  ChildProcess sim(ACQD_SIM_PATH, args, work_.path(), "sim.");
  ASSERT_TRUE(WaitUntil([&] { return Listed("E2E3"); })) << sim.Stderr();
  Converter converter(*backend_, "E2E3");
  ASSERT_EQ(converter.status(), FT_OK);
  converter.Send(1, {0x53, 0x03, 0x01, 0x01, 0x01});
  const auto frames = converter.Collect([](const auto& f) { return CountMeasurements(f) >= 40; });
  ASSERT_GE(CountMeasurements(frames), 40u);

  // One line per packet that went out, in packet order; packets of one tick go out together.
  std::vector<long long> times;
  ASSERT_TRUE(WaitUntil([&] {
    times.clear();
    for (const auto& line : Lines(ReadFile(handover), "E2E3,")) {
      const auto comma = line.rfind(',');
      EXPECT_EQ(line.substr(0, comma), "E2E3," + std::to_string(times.size()));
      times.push_back(std::stoll(line.substr(comma + 1)));
    }
    return times.size() >= 40;
  }));
  std::size_t ticks = 1;
  for (std::size_t i = 1; i < times.size(); ++i) {
    EXPECT_GE(times[i], times[i - 1]);
    if (times[i] - times[i - 1] > 5000) ++ticks;  // more than 5 ms apart: a later tick
  }
  // Ticks come at most every 100 ms (a late one shortens only the gap to the next).
  EXPECT_LE(ticks, times.size() / 5 + 2) << ticks << " ticks for " << times.size() << " packets";
}

TEST_P(SimulatorTest, UnplugIsAHangUpAndPlugInAFreshConverter) {
  ChildProcess sim(ACQD_SIM_PATH,
                   SimArgs({"--sensor", "serial=E2E2,layout=int16,samples=20,period=1000"}),
                   work_.path(), "sim.");
  ASSERT_TRUE(WaitUntil([&] { return Listed("E2E2"); }));
  LogCapture log;
  auto converter = std::make_unique<Converter>(*backend_, "E2E2");
  ASSERT_EQ(converter->status(), FT_OK);
  converter->Send(1, {0x53, 0x03, 0x01, 0x01, 0x01});
  ASSERT_GE(CountMeasurements(
                converter->Collect([](const auto& f) { return CountMeasurements(f) >= 2; })),
            2u);

  sim.Signal(SIGUSR1);  // unplug: the waiter on the converter's event notices, as a reader does
  ASSERT_TRUE(WaitUntil([&] {
    converter->Poll(100ms);
    return log.Count("Converter E2E2 is gone", 0) == 1;
  }));
  EXPECT_TRUE(WaitUntil([&] { return !Listed("E2E2"); }));
  DWORD rx, tx, status;
  EXPECT_EQ(backend_->GetStatus(converter->handle(), &rx, &tx, &status), FT_IO_ERROR);

  sim.Signal(SIGUSR2);  // plug in again: listed as not held, opens afresh
  FT_HANDLE holder = converter->handle();
  ASSERT_TRUE(WaitUntil([&] { return Listed("E2E2", &holder); }));
  EXPECT_EQ(holder, nullptr);
  converter.reset();
  Converter again(*backend_, "E2E2");
  ASSERT_EQ(again.status(), FT_OK);
  again.Send(1, {0x01, 0x01, 0x00});
  const auto ident = again.Collect([](const auto& f) { return !f.empty(); });
  ASSERT_FALSE(ident.empty());
  EXPECT_EQ(ident[0][2], sim::kIdentificationType);
  EXPECT_EQ(log.CountPrefix("Converter E2E2 is gone"), 1);
}

// A lossy sensor (a small transmit buffer) drops, and logs, the packets that the line does not
// take while nobody reads it; what it does send stays whole frames at their own times.
TEST_P(SimulatorTest, ALossySensorDropsWhatTheLineDoesNotTake) {
  ChildProcess sim(ACQD_SIM_PATH,
                   SimArgs({"--sensor", "serial=E2E4,samples=10,period=100,txbuffer=1024"}),
                   work_.path(), "sim.");
  ASSERT_TRUE(WaitUntil([&] { return Listed("E2E4"); })) << sim.Stderr();
  Converter converter(*backend_, "E2E4");
  ASSERT_EQ(converter.status(), FT_OK);
  converter.Send(1, {0x53, 0x03, 0x01, 0x01, 0x01});
  // Nothing is read: the terminal fills, then the sensor's buffer, then packets are dropped.
  ASSERT_TRUE(WaitUntil([&] { return Lines(ReadFile(log_), "drop,E2E4,").size() >= 5; }))
      << sim.Stderr();
  for (const auto& line : Lines(ReadFile(log_), "drop,E2E4,")) EXPECT_EQ(line, "drop,E2E4,10");
  const std::size_t dropped = Lines(ReadFile(log_), "drop,E2E4,").size();
  const auto frames = converter.Collect([&](const auto& f) {
    return Lines(ReadFile(log_), "drop,E2E4,").size() == dropped && CountMeasurements(f) >= 400;
  });
  std::vector<std::uint32_t> t0s;
  for (const auto& frame : frames) {
    if (frame[2] == sim::kMeasurementType) t0s.push_back(static_cast<std::uint32_t>(I32(frame, 8)));
  }
  ASSERT_GE(t0s.size(), 400u);
  std::size_t missing = 0;
  for (std::size_t i = 1; i < t0s.size(); ++i) {
    ASSERT_GT(t0s[i], t0s[i - 1]);
    missing += (t0s[i] - t0s[i - 1]) / 1000 - 1;  // a packet spans 10 samples of 100 us
  }
  EXPECT_GE(missing, 5u) << "the dropped packets are missing from the line";
}

INSTANTIATE_TEST_SUITE_P(
    Lines, SimulatorTest,
    ::testing::Values(std::vector<std::string>{},
                      std::vector<std::string>{"--noise", "7", "--split", "--seed", "3"}),
    [](const auto& info) { return info.param.empty() ? "Clean" : "NoisySplit"; });

// Frames read from `fd` until `done` holds for them (deadline 10 s) or the line ends.
std::vector<std::string> CollectFrames(
    int fd, sim::FrameScanner& scanner,
    const std::function<bool(const std::vector<std::string>&)>& done) {
  std::vector<std::string> frames;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done(frames) && std::chrono::steady_clock::now() < deadline) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 100) != 1) continue;
    std::uint8_t buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    for (auto& frame : scanner.Feed(buffer, static_cast<std::size_t>(n)))
      frames.push_back(std::move(frame));
  }
  return frames;
}

void SendAll(int fd, const std::string& bytes) {
  EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// The host's end of a line that acqd-sim serves: a unix socket it connects to (as an emulator's
// serial backend offers), or the master of a pseudo-terminal whose slave it opens as an existing
// serial device.
class HostLine {
 public:
  HostLine(bool socket, const fs::path& dir) : socket_(socket) {
    if (socket_) {
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      path_ = (dir / "line.sock").string();
      std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
      listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
      EXPECT_EQ(::listen(listener_, 1), 0);
    } else {
      fd_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      char name[128] = {};
      EXPECT_TRUE(fd_ >= 0 && ::grantpt(fd_) == 0 && ::unlockpt(fd_) == 0 &&
                  ::ptsname_r(fd_, name, sizeof name) == 0);
      path_ = name;
    }
  }
  ~HostLine() {
    Close();
    if (listener_ >= 0) ::close(listener_);
  }
  // The sensor key that points acqd-sim at this line.
  std::string Key() const { return (socket_ ? "socket=" : "device=") + path_; }
  // Waits for the simulator's connection (a socket) ; a terminal is there from the start.
  bool Ready() {
    if (!socket_) return fd_ >= 0;
    pollfd ready{listener_, POLLIN, 0};
    if (::poll(&ready, 1, 10000) != 1) return false;
    fd_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    return fd_ >= 0;
  }
  int fd() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  bool socket_;
  std::string path_;
  int listener_ = -1;
  int fd_ = -1;
};

TEST(SimulatorOnAGivenLine, ServesTheSensorThereAndIsUnpluggedWhenTheLineEnds) {
  for (const bool socket : {true, false}) {
    SCOPED_TRACE(socket ? "unix socket" : "existing serial device");
    ScopedWorkDir work;
    HostLine line(socket, work.path());
    const fs::path log = work.path() / "sim.log";
    ChildProcess sim(ACQD_SIM_PATH,
                     {"--log", log.string(), "--sensor", "serial=LINE1,uin=77," + line.Key()},
                     work.path(), "sim.");
    ASSERT_TRUE(line.Ready()) << sim.Stderr();
    ASSERT_TRUE(WaitUntil([&] { return Lines(ReadFile(log), "plug,LINE1,").size() == 1; }))
        << sim.Stderr();
    sim::FrameScanner scanner;

    SendAll(line.fd(), sim::BuildFrame(1, 1, std::string(1, '\0')));
    const auto ident = CollectFrames(line.fd(), scanner, [](const auto& f) { return !f.empty(); });
    ASSERT_FALSE(ident.empty()) << sim.Stderr();
    EXPECT_EQ(ident[0][2], sim::kIdentificationType);
    EXPECT_EQ(I32(ident[0], 4), 77);  // the UIN leads the payload

    SendAll(line.fd(), sim::BuildFrame(2, 0x53, std::string("\x01\x01\x01", 3)));
    const auto stream =
        CollectFrames(line.fd(), scanner, [](const auto& f) { return CountMeasurements(f) >= 1; });
    EXPECT_GE(CountMeasurements(stream), 1u);

    line.Close();  // the converter went away
    EXPECT_TRUE(WaitUntil([&] { return Lines(ReadFile(log), "unplug,LINE1").size() == 1; }))
        << ReadFile(log);
    EXPECT_TRUE(sim.Running());
    sim.Signal(SIGTERM);
    EXPECT_EQ(sim.WaitForExit(10s), std::optional<int>(0)) << sim.Stderr();
  }
}

// Runs a program to its end; its exit code, standard output and standard error.
struct RunResult {
  int code;
  std::string out;
  std::string err;
};
RunResult RunProgram(const std::string& program, const std::vector<std::string>& args) {
  ScopedWorkDir scratch(false);
  ChildProcess child(program, args, scratch.path());
  const std::optional<int> code = child.WaitForExit(10s);
  return {code.value_or(-1), child.Stdout(), child.Stderr()};
}

TEST(DumpProgram, WritesCsvAndSummaryAndRefusesBadFiles) {
  ScopedWorkDir work;
  // Time 0 value 2.5, time 1000 value -1; then a second recording from time 0.
  work.WriteFile("rec.dat", std::string("\x00\x00\x00\x00\x00\x00\x20\x40"
                                        "\xE8\x03\x00\x00\x00\x00\x80\xBF"
                                        "\x00\x00\x00\x00\x00\x00\x80\x3F",
                                        24));
  const std::string file = (work.path() / "rec.dat").string();
  RunResult run = RunProgram(ACQD_DUMP_PATH, {"--values", "1", file});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "time_us,v0\n0,2.5\n1000,-1\n0,1\n");

  run = RunProgram(ACQD_DUMP_PATH, {"--summary", "--values", "1", file});
  EXPECT_EQ(run.code, 0);
  EXPECT_NE(run.out.find("recordings: 2\n"), std::string::npos) << run.out;

  run = RunProgram(ACQD_DUMP_PATH, {(work.path() / "missing.dat").string()});
  EXPECT_EQ(run.code, 1);
  EXPECT_NE(run.err.find("cannot open"), std::string::npos) << run.err;

  work.WriteFile("cut.dat", std::string(13, '\0'));
  run = RunProgram(ACQD_DUMP_PATH, {(work.path() / "cut.dat").string()});
  EXPECT_EQ(run.code, 1);
  EXPECT_NE(run.err.find("is not a whole number of"), std::string::npos) << run.err;

  run = RunProgram(ACQD_DUMP_PATH, {"--values", "4", file});
  EXPECT_EQ(run.code, 2);
}

TEST(DumpProgram, GapsAreInferredAndAWrongValueCountIsWarnedAbout) {
  ScopedWorkDir work;
  // Times 0, 1000, 4000, 5000 (a gap of two records), one value each; 32 bytes, which also
  // divide into two 16-byte records whose times (0, 4000) fit as well: 8 is taken.
  std::string bytes;
  for (const std::uint32_t time : {0u, 1000u, 4000u, 5000u}) {
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<char>(time >> shift));
    bytes.append("\x00\x00\x80\x3F", 4);  // 1.0f
  }
  work.WriteFile("gap.dat", bytes);
  const std::string file = (work.path() / "gap.dat").string();
  RunResult run = RunProgram(ACQD_DUMP_PATH, {"--summary", file});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_NE(run.out.find("records: 4 of 8 bytes"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("grid step 1000 us, gaps 1 (2 records missing)"), std::string::npos)
      << run.out;
  EXPECT_EQ(run.err, "");

  run = RunProgram(ACQD_DUMP_PATH, {"--csv", "--values", "3", file});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.err, "");  // every second time: still a grid

  work.WriteFile("twelve.dat", bytes.substr(0, 24));
  run = RunProgram(ACQD_DUMP_PATH, {"--values", "2", (work.path() / "twelve.dat").string()});
  EXPECT_EQ(run.code, 0);
  EXPECT_NE(run.err.find("warning: "), std::string::npos);
  EXPECT_NE(run.err.find("the times do not increase in grid steps"), std::string::npos) << run.err;
  EXPECT_EQ(run.out.substr(0, 17), "time_us,v0,v1\n0,1") << run.out;
}

TEST(DumpProgram, SummaryOfSeveralFilesGoesOnPastOneThatFails) {
  ScopedWorkDir work;
  std::string bytes;
  for (const std::uint32_t time : {0u, 1000u}) {
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<char>(time >> shift));
    bytes.append("\x00\x00\x80\x3F", 4);  // 1.0f
  }
  work.WriteFile("a.dat", bytes);
  work.WriteFile("b.dat", bytes + bytes.substr(0, 8));
  const std::string a = (work.path() / "a.dat").string();
  const std::string missing = (work.path() / "missing.dat").string();
  const std::string b = (work.path() / "b.dat").string();
  const RunResult run = RunProgram(ACQD_DUMP_PATH, {"--summary", a, missing, b});
  EXPECT_EQ(run.code, 1) << "one file could not be read";
  EXPECT_EQ(run.out.find("== " + a + "\n"), 0u) << run.out;
  EXPECT_NE(run.out.find("== " + b + "\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("records: 2 of 8 bytes"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("records: 3 of 8 bytes"), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("cannot open " + missing), std::string::npos) << run.err;

  const RunResult csv = RunProgram(ACQD_DUMP_PATH, {a, b});
  EXPECT_EQ(csv.code, 2);
  EXPECT_NE(csv.err.find("CSV of one file at a time"), std::string::npos) << csv.err;
}

TEST(DaemonOptions, DeviceDirNeedsAFolder) {
  const RunResult run = RunProgram(BuiltProgram("acqd"), {"--device-dir"});
  EXPECT_EQ(run.code, 2);
  EXPECT_NE(run.err.find("usage: acqd"), std::string::npos) << run.err;
  EXPECT_TRUE(run.out.empty());
}

}  // namespace
}  // namespace acqd
