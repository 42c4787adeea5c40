// acqd-sim's configuration: command-line options and an optional JSON file (see --help and
// tools/sim/README.md for every option).  ParseSimConfig never exits; it throws ConfigError with
// a message for the user.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim_faults.h"
#include "sim_protocol.h"

namespace acqd::sim {

class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct SensorConfig {
  std::string serial;
  std::uint32_t uin = 0;
  std::uint16_t type = 1;
  std::uint16_t sub_type = 1;
  std::uint8_t sensor_id = 1;
  Layout layout = Layout::kInt32;
  std::uint32_t period_us = 10000;
  int samples = 10;
  std::int32_t offset = 0;
  std::uint32_t t0 = 0;
  std::uint32_t packets = 0;       // measurement packets per start command; 0: no end
  std::uint32_t plug_up_ms = 0;    // with plug_down_ms: unplug after this long plugged in...
  std::uint32_t plug_down_ms = 0;  // ...and plug in again after this long; 0, 0: always plugged
  // Where the sensor is served instead of a new pseudo-terminal (at most one of them is set): a
  // unix stream socket to connect to (an emulator's serial backend), or an existing serial device.
  std::string socket;
  std::string device;
  GarblePlan garble;  // measurement packets sent with a garbled T0
  LineFaults faults;  // packets lost or altered on the line, a late start (sim_faults.h)
  // Bytes the sensor holds that the line has not taken; a packet that does not fit is dropped.  0:
  // the simulator's own large buffer.
  std::uint32_t tx_buffer = 0;
};

struct SimConfig {
  std::string dir;
  std::vector<SensorConfig> sensors;
  std::string log_path;              // "" none, "-" standard output
  bool log_samples = true;           // false: the log holds the events but no sample lines
  std::string handover_path;         // "" none: when each measurement packet went out
  std::uint32_t line_rate = 300000;  // bytes per second and line; 0 = no limit
  bool full_rate = false;
  int noise = 0;        // bytes between frames
  int colon_noise = 0;  // bytes of ':'-laden noise between frames, never a frame
  bool split = false;
  std::uint32_t split_gap_ms = 2;
  std::uint32_t pacing_ms = 0;  // hand bytes to the terminal only every this many ms; 0: at once
  std::uint64_t seed = 1;
  bool help = false;
};

extern const char* const kSimUsage;

SimConfig ParseSimConfig(int argc, char** argv);

// True when the sensor gets a pseudo-terminal and a link in the folder.
inline bool UsesLink(const SensorConfig& sensor) {
  return sensor.socket.empty() && sensor.device.empty();
}

// Link name of a sensor: "usb-acqd_sim_<serial>-if00-port0".
std::string LinkName(const std::string& serial);

}  // namespace acqd::sim
