// acqd-sim's event loop: every sensor on its own pseudo-terminal, all served by one thread.
//
// Contract:
// - Construction creates the link folder if needed and plugs every sensor in: a pseudo-terminal
//   in raw mode (the simulator keeps its own slave descriptor open, so the line survives the
//   daemon closing and reopening it) and a link DIR/usb-acqd_sim_<SERIAL>-if00-port0 to its
//   slave.  Unplugging removes the link and closes the terminal, which the daemon sees as a
//   hang-up.  Throws std::runtime_error when a terminal or link cannot be made.
// - Run() serves commands and streams until Stop() has been called (or the signal flags tell
//   it to stop); it sleeps in ppoll between events, with the signals in `wake_mask` let through
//   only there.  Output per line is capped at the configured line rate; with pacing, the bytes
//   due are handed over only at every pacing tick, in one write per line.
// - A sensor with a socket or device path is served on that line instead (a connected unix socket,
//   an existing serial device); no link is made, and when the line ends (end of file, an error)
//   the sensor counts as unplugged (SIGUSR2 connects or opens it again).  No plug cycles.
// - Destruction unplugs every sensor (removing the links) and removes the folder if it made it
//   and it is empty.
// - Single-threaded.
#pragma once

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "sim_config.h"
#include "sim_protocol.h"

namespace acqd::sim {

// Flags set by the signal handlers of the program (volatile sig_atomic_t in main).
struct SignalFlags {
  volatile sig_atomic_t* stop;
  volatile sig_atomic_t* unplug;
  volatile sig_atomic_t* plug;
};

class Simulator {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Simulator(SimConfig config);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  int Run(const SignalFlags& flags, const sigset_t& wake_mask);

 private:
  struct Chunk {
    std::string bytes;
    std::size_t done = 0;
    Clock::time_point not_before;
    std::string log;           // lines written to the log once the chunk is out
    std::int64_t packet = -1;  // the measurement packet this chunk ends, for the handover log
  };
  struct Sensor {
    SensorConfig config;
    bool plugged = false;
    int master = -1;
    int slave = -1;
    std::string slave_path;
    std::string link;
    Clock::time_point plug_change;  // next scheduled unplug or plug, when cycling
    FrameScanner scanner;
    std::deque<Chunk> out;
    std::size_t out_bytes = 0;
    bool line_full = false;  // the line refused bytes at the last write
    double tokens = 0;
    Clock::time_point refilled;
    std::uint8_t sequence = 1;
    bool streaming = false;
    std::uint8_t data_type = 1;
    std::uint64_t next_sample = 0;
    Clock::time_point started;
    std::uint64_t packets = 0;
    std::uint64_t dropped = 0;
    std::uint64_t garbled = 0;  // packets sent with a garbled T0 since the start
    // A start command not yet acted on (LineFaults::react_ms).
    bool start_pending = false;
    Clock::time_point start_at;
    std::uint8_t start_data_type = 1;
  };

  void Plug(Sensor& sensor, Clock::time_point now);
  void PlugExisting(Sensor& sensor, Clock::time_point now);
  void Unplug(Sensor& sensor, Clock::time_point now);
  void Receive(Sensor& sensor, Clock::time_point now);
  void HandleFrame(Sensor& sensor, const std::string& frame, Clock::time_point now);
  void Generate(Sensor& sensor, Clock::time_point now);
  // The sensor's clock starts at 0 at `at` with samples of `data_type`.
  void StartStream(Sensor& sensor, std::uint8_t data_type, Clock::time_point at);
  // Makes the sensor's next measurement packet (its samples are taken whether or not it goes out).
  void GeneratePacket(Sensor& sensor, Clock::time_point now);
  void Send(Sensor& sensor, const std::string& frame, std::string log, Clock::time_point now);
  // Writes what is due and allowed; false when the terminal is full (wait for POLLOUT).
  bool Flush(Sensor& sensor, Clock::time_point now);
  // The earliest time something is due for `sensor`, or max() when nothing is.
  Clock::time_point NextDue(const Sensor& sensor, Clock::time_point now) const;
  Clock::time_point PacketDue(const Sensor& sensor) const;
  std::uint8_t NextSequence(Sensor& sensor);
  std::uint64_t Random();
  void Log(const std::string& line);

  SimConfig config_;
  std::vector<std::unique_ptr<Sensor>> sensors_;
  bool made_dir_ = false;
  std::FILE* log_ = nullptr;
  std::FILE* handover_ = nullptr;
  bool log_dirty_ = false;
  std::uint64_t random_;
  Clock::time_point next_handover_{};  // with pacing: when the lines get their bytes next
};

}  // namespace acqd::sim
