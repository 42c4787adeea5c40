/*
 * Runs the simulated sensors on one thread: each sensor gets a line (a pseudo-terminal behind a
 * renamed symlink, a connected unix socket or an opened device), and Run's ppoll loop reads
 * commands from it, answers identification requests, starts and stops streams, makes measurement
 * packets as their last sample falls due, and queues them as Chunks in the sensor's out deque.
 * Flush drains that deque under a token bucket at the line rate, and with pacing only at each
 * handover tick; the text log and the handover log are written when a chunk's last byte leaves, so
 * both follow wire order. Faults come from the config: random or colon noise ahead of frames,
 * frames split in two with a gap, garbled or altered T0, lost packets, packets dropped on a
 * blocked line, delayed starts and plug cycles. Per-sensor state lives in heap-held Sensor
 * records, while the random state and the pacing tick are shared by all sensors.
 */
#include "simulator.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace acqd::sim {
namespace {

namespace fs = std::filesystem;
using std::chrono::microseconds;

constexpr std::size_t kMaxPending = 256 * 1024;  // bytes queued per line before packets are dropped
// Bytes asked of one read; Receive loops until EAGAIN, so this only bounds each pass, not how much
// is taken per wake.
constexpr std::size_t kReadChunk = 4096;

// Each byte becomes two uppercase hex digits, with one space between bytes: the bytes 0x53 0x03
// give "53 03", and empty input gives empty text.
std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (const unsigned char byte : bytes) {
    if (!text.empty()) text.push_back(' ');
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 15]);
  }
  return text;
}

// The sample lines of one measurement packet, in the format the log documents.
std::string SampleLines(const SensorConfig& sensor, std::uint64_t first, std::uint32_t t0) {
  std::string lines;
  const int values = ValuesPerSample(sensor.layout);
  for (int i = 0; i < sensor.samples; ++i) {
    // Times are uint32 like the wire T0, so they wrap past 2^32 us; for example t0 = 1000, period
    // 500 and i = 2 give 2000.
    const std::uint32_t time = t0 + static_cast<std::uint32_t>(i) * sensor.period_us;
    lines += "sample," + sensor.serial + "," + std::to_string(time);
    for (int j = 0; j < values; ++j) {
      // Sample index first + i is the index the measurement payload uses, so logged values equal
      // the values sent.
      lines += "," + std::to_string(WaveValue(sensor.layout, sensor.offset, first + i, j));
    }
    lines += "\n";
  }
  return lines;
}

// A connected, non-blocking unix stream socket, or -1 with errno set.
int ConnectUnix(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The zero-initialised sun_path must keep a terminating NUL, so a path that would fill all of it
  // is refused.
  if (path.size() >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
    // errno is saved because close may overwrite it, and the caller reports it.
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// An existing serial device, raw and non-blocking, or -1 with errno set.
int OpenRawDevice(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  termios settings{};
  // A path that is not a terminal fails tcgetattr and is returned as opened, without raw settings;
  // only a failed open gives -1.
  if (fd >= 0 && ::tcgetattr(fd, &settings) == 0) {
    cfmakeraw(&settings);
    ::tcsetattr(fd, TCSANOW, &settings);
  }
  return fd;
}

}  // namespace

// The seed is ORed with 1 because an xorshift state of 0 would stay 0 and every random value would
// be 0.
Simulator::Simulator(SimConfig config) : config_(std::move(config)), random_(config_.seed | 1) {
  std::error_code error;
  if (!config_.dir.empty() && !fs::is_directory(config_.dir, error)) {
    // made_dir_ records that the folder was made here, so the destructor only tries to remove a
    // folder it created.
    made_dir_ = fs::create_directories(config_.dir, error);
    if (error) throw std::runtime_error("cannot create " + config_.dir + ": " + error.message());
  }
  // A log path of "-" sends the log to stdout, which the destructor flushes but does not close.
  if (config_.log_path == "-") {
    log_ = stdout;
  } else if (!config_.log_path.empty()) {
    log_ = std::fopen(config_.log_path.c_str(), "w");
    if (log_ == nullptr) throw std::runtime_error("cannot write " + config_.log_path);
  }
  if (!config_.handover_path.empty()) {
    handover_ = std::fopen(config_.handover_path.c_str(), "w");
    if (handover_ == nullptr) throw std::runtime_error("cannot write " + config_.handover_path);
  }
  const auto now = Clock::now();
  for (const SensorConfig& sensor : config_.sensors) {
    // Sensors are held by pointer because each holds a FrameScanner, which cannot be moved, and
    // vector growth would move them; the owners pointers in Run also stay valid.
    sensors_.push_back(std::make_unique<Sensor>());
    sensors_.back()->config = sensor;
    // Only sensors that use a link get a link path; socket and device sensors keep it empty, so
    // Unplug unlinks nothing for them.
    if (UsesLink(sensor))
      sensors_.back()->link = (fs::path(config_.dir) / LinkName(sensor.serial)).string();
    // A failed plug throws out of the constructor.
    Plug(*sensors_.back(), now);
  }
}

Simulator::~Simulator() {
  const auto now = Clock::now();
  for (auto& sensor : sensors_) {
    // Unplugging removes each link first, so the folder can be empty by the time its removal is
    // tried.
    if (sensor->plugged) Unplug(*sensor, now);
    if (sensor->dropped > 0) {
      std::fprintf(stderr, "acqd-sim: %s: %llu packets dropped (line blocked)\n",
                   sensor->config.serial.c_str(), static_cast<unsigned long long>(sensor->dropped));
    }
  }
  if (log_ != nullptr && log_ != stdout) std::fclose(log_);
  if (handover_ != nullptr) std::fclose(handover_);
  if (log_ == stdout) std::fflush(stdout);
  std::error_code ignored;
  if (made_dir_) fs::remove(config_.dir, ignored);  // only when empty
}

// A sensor on a socket or an existing device: the line is there already; no link is made.
void Simulator::PlugExisting(Sensor& sensor, Clock::time_point now) {
  // A socket path takes precedence over a device path; only one of them is opened.
  const std::string& path =
      sensor.config.socket.empty() ? sensor.config.device : sensor.config.socket;
  const int fd = sensor.config.socket.empty() ? OpenRawDevice(path) : ConnectUnix(path);
  if (fd < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
  sensor.master = fd;
  sensor.slave_path = path;
  sensor.plugged = true;
  // The token bucket starts empty at plug time, so output on a fresh line first waits for line
  // time to accrue.
  sensor.tokens = 0;
  sensor.refilled = now;
  Log("plug," + sensor.config.serial + "," + path + "\n");
  std::printf("acqd-sim: %s served on %s\n", sensor.config.serial.c_str(), path.c_str());
  std::fflush(stdout);
}

void Simulator::Plug(Sensor& sensor, Clock::time_point now) {
  if (!UsesLink(sensor.config)) return PlugExisting(sensor, now);
  // The master is non-blocking, so reads and writes return EAGAIN instead of stalling the single
  // thread that serves every sensor.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  char name[128];
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
      ::ptsname_r(master, name, sizeof name) != 0) {
    if (master >= 0) ::close(master);
    throw std::runtime_error("cannot create a pseudo-terminal: " +
                             std::string(std::strerror(errno)));
  }
  // This slave descriptor stays open while plugged, so the line survives the daemon closing and
  // reopening its own descriptor.
  const int slave = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  termios settings{};
  if (slave < 0 || ::tcgetattr(slave, &settings) != 0) {
    ::close(master);
    if (slave >= 0) ::close(slave);
    throw std::runtime_error(std::string("cannot open ") + name);
  }
  // Raw from the start: no echo, no translation, whatever the daemon does later.
  cfmakeraw(&settings);
  ::tcsetattr(slave, TCSANOW, &settings);

  // The link appears whole: made under a temporary name, then renamed over any stale one.
  const std::string temporary =
      config_.dir + "/.acqd-sim-" + std::to_string(::getpid()) + "-" + sensor.config.serial;
  ::unlink(temporary.c_str());
  // symlink and then rename replaces any existing link in one step, so the daemon never sees a
  // missing or half-made link.
  if (::symlink(name, temporary.c_str()) != 0 ||
      ::rename(temporary.c_str(), sensor.link.c_str()) != 0) {
    ::unlink(temporary.c_str());
    ::close(master);
    ::close(slave);
    throw std::runtime_error("cannot create the link " + sensor.link + ": " + std::strerror(errno));
  }
  sensor.master = master;
  sensor.slave = slave;
  sensor.slave_path = name;
  sensor.plugged = true;
  sensor.tokens = 0;
  sensor.refilled = now;
  // With plug_up_ms set, the next unplug is scheduled; Run acts on it only when plug_down_ms is
  // also set.
  if (sensor.config.plug_up_ms > 0)
    sensor.plug_change = now + std::chrono::milliseconds(sensor.config.plug_up_ms);
  Log("plug," + sensor.config.serial + "," + name + "\n");
  std::printf("acqd-sim: %s plugged in at %s (%s)\n", sensor.config.serial.c_str(), name,
              sensor.link.c_str());
  std::fflush(stdout);
}

void Simulator::Unplug(Sensor& sensor, Clock::time_point now) {
  if (!sensor.link.empty()) ::unlink(sensor.link.c_str());
  ::close(sensor.master);
  if (sensor.slave >= 0) ::close(sensor.slave);
  sensor.master = sensor.slave = -1;
  sensor.plugged = false;
  // Streaming stops, so a replugged sensor sends nothing until it gets a new start command.
  sensor.streaming = false;
  // Queued bytes are discarded with the line; their log lines and handover entries are never
  // written.
  sensor.out.clear();
  sensor.out_bytes = 0;
  sensor.line_full = false;
  // The scanner drops its partial frame, so bytes from the old line never join frames on the next
  // one.
  sensor.scanner.Clear();
  if (sensor.config.plug_down_ms > 0)
    sensor.plug_change = now + std::chrono::milliseconds(sensor.config.plug_down_ms);
  Log("unplug," + sensor.config.serial + "\n");
}

// Three shift-xor steps update the state and the multiply scrambles the output; a nonzero state
// never becomes 0.
std::uint64_t Simulator::Random() {  // xorshift64*
  random_ ^= random_ >> 12;
  random_ ^= random_ << 25;
  random_ ^= random_ >> 27;
  return random_ * 2685821657736338717ull;
}

std::uint8_t Simulator::NextSequence(Sensor& sensor) {
  const std::uint8_t sequence = sensor.sequence;
  // Sequence numbers run 1, 2, ..., 254 and then back to 1, so from the initial 1 a sensor never
  // sends 0 or 255; every frame sent takes one, and lost packets take none.
  sensor.sequence = sequence >= 254 ? 1 : sequence + 1;
  return sequence;
}

void Simulator::Log(const std::string& line) {
  if (log_ == nullptr) return;
  std::fputs(line.c_str(), log_);
  // Flushing is left to Run, once per loop pass, rather than done after every line.
  log_dirty_ = true;
}

void Simulator::Receive(Sensor& sensor, Clock::time_point now) {
  std::uint8_t buffer[kReadChunk];
  // Reads until the master has nothing more, handling each complete frame as soon as the scanner
  // yields it.
  for (;;) {
    const ssize_t n = ::read(sensor.master, buffer, sizeof buffer);
    if (n < 0 && errno == EAGAIN) return;  // all read (our own slave keeps EIO from a terminal)
    if (n <= 0) {
      // A socket's peer or a device went away: the sensor is unplugged for good.
      if (!UsesLink(sensor.config)) Unplug(sensor, now);
      return;
    }
    for (const std::string& frame : sensor.scanner.Feed(buffer, static_cast<std::size_t>(n))) {
      HandleFrame(sensor, frame, now);
    }
  }
}

void Simulator::HandleFrame(Sensor& sensor, const std::string& frame, Clock::time_point now) {
  // A frame is ':' seq code L payload L '\n', so dropping two bytes at each end leaves the command
  // block; a frame with L = 3 (9 bytes) gives a 5-byte block.
  const std::string block = frame.substr(2, frame.size() - 4);  // code, L, payload
  Log("command," + sensor.config.serial + "," + Hex(block) + "\n");
  std::uint8_t data_type = 0;
  switch (Classify(reinterpret_cast<const std::uint8_t*>(block.data()), block.size(), &data_type)) {
    case CommandKind::kIdentify: {
      const SensorConfig& c = sensor.config;
      Send(sensor,
           BuildFrame(NextSequence(sensor), kIdentificationType,
                      IdentificationPayload(c.uin, c.type, c.sub_type, c.sensor_id)),
           "ident," + c.serial + "," + std::to_string(c.uin) + "," + std::to_string(c.type) + "," +
               std::to_string(c.sub_type) + "," + std::to_string(c.sensor_id) + "\n",
           now);
      break;
    }
    case CommandKind::kStart:
      // With react_ms the start is deferred; a second start arriving meanwhile replaces the
      // pending time and data type.
      if (sensor.config.faults.react_ms > 0) {
        // A slow sensor: its previous stream goes on until it acts.
        sensor.start_pending = true;
        sensor.start_at = now + std::chrono::milliseconds(sensor.config.faults.react_ms);
        sensor.start_data_type = data_type;
        break;
      }
      StartStream(sensor, data_type, now);
      break;
    case CommandKind::kStop:
      // Stop takes effect at once, even with react_ms; queued bytes still go out, and a pending
      // start still happens at its time.
      sensor.streaming = false;
      Log("stop," + sensor.config.serial + "\n");
      break;
    case CommandKind::kOther:
      break;
  }
}

void Simulator::StartStream(Sensor& sensor, std::uint8_t data_type, Clock::time_point at) {
  sensor.start_pending = false;
  sensor.streaming = true;
  sensor.data_type = data_type;
  // Sample and garble counters restart at 0, so packet numbers, garble kinds and WaveValue indices
  // all restart with the stream.
  sensor.next_sample = 0;
  sensor.garbled = 0;
  sensor.started = at;
  const std::string line = "start," + sensor.config.serial + "," + std::to_string(data_type) + "\n";
  // With react_ms, packets of the old stream may still be queued, so the start line rides on the
  // last queued chunk's log and appears after them.
  if (sensor.out.empty() || sensor.config.faults.react_ms == 0) {
    Log(line);
  } else {
    sensor.out.back().log += line;  // after the packets of the stream before, still going out
  }
}

Simulator::Clock::time_point Simulator::PacketDue(const Sensor& sensor) const {
  const SensorConfig& c = sensor.config;
  // The next packet is due when its last sample is taken: with samples 4, period 1000, t0 500 and
  // next_sample 8, the last is sample 11, due 500 + 11000 = 11500 us after started.
  const std::uint64_t last = sensor.next_sample + static_cast<std::uint64_t>(c.samples) - 1;
  return sensor.started + microseconds(c.t0 + last * c.period_us);
}

void Simulator::Generate(Sensor& sensor, Clock::time_point now) {
  // The packets of the previous stream due before a late start still go out first.
  while (sensor.start_pending && sensor.streaming && PacketDue(sensor) <= sensor.start_at &&
         PacketDue(sensor) <= now) {
    // Old-stream packets due before start_at are made first, still with the old data type.
    GeneratePacket(sensor, now);
  }
  if (sensor.start_pending && sensor.start_at <= now) {
    // The stream starts at start_at, not at now, so its sample times do not carry the loop's
    // lateness.
    StartStream(sensor, sensor.start_data_type, sensor.start_at);
  }
  // Catches up on every packet already due, so a late wake sends the backlog as a burst.
  while (sensor.streaming && !sensor.start_pending && PacketDue(sensor) <= now) {
    GeneratePacket(sensor, now);
  }
}

void Simulator::GeneratePacket(Sensor& sensor, Clock::time_point now) {
  const SensorConfig& c = sensor.config;
  const std::uint64_t first = sensor.next_sample;
  // next_sample advances before any drop or loss, so the sensor's sampling clock keeps running
  // through them.
  sensor.next_sample += static_cast<std::uint64_t>(c.samples);
  const auto t0 = static_cast<std::uint32_t>(c.t0 + first * c.period_us);
  // The daemon does not read: the line is blocked.  A sensor with a transmit buffer drops the
  // packet that does not fit while the line refuses bytes (a simulator that merely ran late sends
  // its backlog); the others hold up to kMaxPending bytes.
  const auto frame_bytes = [&] {
    return 6 +
           MeasurementPayload({c.layout, c.offset, sensor.data_type, first, c.samples, t0}).size();
  };
  // With a transmit buffer, a drop needs both a short last write and a frame that overflows the
  // buffer; without one, drops start only once more than kMaxPending bytes are queued.
  const bool blocked = c.tx_buffer > 0
                           ? sensor.line_full && sensor.out_bytes + frame_bytes() > c.tx_buffer
                           : sensor.out_bytes > kMaxPending;
  if (blocked) {
    ++sensor.dropped;
    Log("drop," + c.serial + "," + std::to_string(c.samples) + "\n");
    return;
  }
  // The packet number comes from the sample index: samples 10 and first 30 give packet 3.
  const std::uint64_t packet = first / static_cast<std::uint64_t>(c.samples);
  // The log keeps the samples' true times; a garbled packet is marked before its samples.
  std::uint32_t sent_t0 = t0;
  std::string log;
  // The garble plan is checked before the fault list, so a packet named by both gets GarbledT0.
  if (c.garble.Garbles(packet)) {
    sent_t0 = GarbledT0(t0, sensor.garbled++);
    if (log_)
      log = "garble," + c.serial + "," + std::to_string(t0) + "," + std::to_string(sent_t0) + "\n";
  } else if (c.faults.Alters(packet)) {
    sent_t0 = c.faults.SentT0(packet, t0);
    if (log_)
      log = "garble," + c.serial + "," + std::to_string(t0) + "," + std::to_string(sent_t0) + "\n";
  }
  // A lost packet is counted and uses up its samples, but it takes no sequence number and writes
  // nothing to the line.
  if (c.faults.Loses(packet)) {  // taken by the sensor, lost on the line
    if (log_) {
      // In order with the packets before it, which are logged once they are out.
      std::string lost =
          "lose," + c.serial + "," + std::to_string(t0) + "\n" + SampleLines(c, first, t0);
      if (sensor.out.empty()) {
        Log(lost);
      } else {
        sensor.out.back().log += lost;
      }
    }
    ++sensor.packets;
    return;
  }
  if (log_ && config_.log_samples) log += SampleLines(c, first, t0);
  const std::string payload =
      MeasurementPayload({c.layout, c.offset, sensor.data_type, first, c.samples, sent_t0});
  Send(sensor, BuildFrame(NextSequence(sensor), kMeasurementType, payload), std::move(log), now);
  // Tags the last chunk Send queued, which with splitting is the frame's second part, so the
  // handover time is taken when the frame's final bytes go out.
  sensor.out.back().packet = static_cast<std::int64_t>(packet);
  ++sensor.packets;
  // A sensor with a packet budget falls silent once it is spent, until the next start.
  if (c.packets != 0 && sensor.next_sample >= std::uint64_t{c.packets} * c.samples) {
    sensor.streaming = false;
  }
}

void Simulator::Send(Sensor& sensor, const std::string& frame, std::string log,
                     Clock::time_point now) {
  std::string noise;
  for (int i = 0; i < config_.noise; ++i) {
    char byte = static_cast<char>(Random() & 0xFF);
    // Random noise never holds ':', so it cannot begin a frame the daemon would try to read.
    if (byte == ':') byte = '.';
    noise.push_back(byte);
  }
  // ':' with a length of 0 and no line feed where its frame would end: a frame start that never
  // completes.  The last five bytes hold no ':', so no stray start reaches into the frame.
  for (int i = 0; i < config_.colon_noise; ++i) {
    // For example, colon_noise 12 puts ':' at 0 and 5 and zeros elsewhere; i = 10 would leave
    // fewer than five bytes after it, so it stays zero.
    noise.push_back(i % 5 == 0 && i + 5 < config_.colon_noise ? ':' : '\0');
  }
  // out_bytes counts everything queued, noise included, and Flush subtracts whatever is written.
  sensor.out_bytes += noise.size() + frame.size();
  if (config_.split && frame.size() > 1) {
    // cut lies in 1 .. size-1, so both parts hold at least one byte.
    const std::size_t cut = 1 + Random() % (frame.size() - 1);
    sensor.out.push_back({noise + frame.substr(0, cut), 0, now, {}});
    // The second part waits split_gap_ms and carries the log, so the log is written only once the
    // whole frame is out.
    sensor.out.push_back({frame.substr(cut), 0,
                          now + std::chrono::milliseconds(config_.split_gap_ms), std::move(log)});
  } else {
    sensor.out.push_back({noise + frame, 0, now, std::move(log)});
  }
}

bool Simulator::Flush(Sensor& sensor, Clock::time_point now) {
  const double rate = config_.line_rate;
  // 5 ms of line time, or two pacing intervals' worth so that a tick hands over all that is due.
  const double burst = std::max({64.0, rate / 200, 2 * rate * config_.pacing_ms / 1000.0});
  if (rate > 0) {
    const double elapsed = std::chrono::duration<double>(now - sensor.refilled).count();
    // Tokens accrue at rate bytes per second, capped at burst; a rate of 0 means no cap, and
    // tokens are then not used.
    sensor.tokens = std::min(burst, sensor.tokens + elapsed * rate);
  }
  sensor.refilled = now;
  while (!sensor.out.empty() && sensor.out.front().not_before <= now) {
    Chunk& chunk = sensor.out.front();
    std::size_t allowed = chunk.bytes.size() - chunk.done;
    // Fractional tokens are truncated, so less than one whole byte of line time stops the flush
    // until more accrues.
    if (rate > 0) allowed = std::min(allowed, static_cast<std::size_t>(sensor.tokens));
    if (allowed == 0) return true;
    // Taken before the write: the reader can have the bytes no earlier than this.
    const auto handed = std::chrono::system_clock::now().time_since_epoch();
    const ssize_t n = ::write(sensor.master, chunk.bytes.data() + chunk.done, allowed);
    if (n < 0 && errno == EAGAIN) sensor.line_full = true;
    // On EAGAIN or EINTR the chunk stays in place for a later pass.
    if (n < 0) return errno != EAGAIN && errno != EINTR;  // full: wait for room
    // A short write marks the line full, which GeneratePacket uses to decide drops for a sensor
    // with a transmit buffer.
    sensor.line_full = static_cast<std::size_t>(n) < allowed;
    chunk.done += static_cast<std::size_t>(n);
    sensor.out_bytes -= static_cast<std::size_t>(n);
    if (rate > 0) sensor.tokens -= static_cast<double>(n);
    // Log and handover lines are written only when a chunk is wholly out, which keeps them in wire
    // order.
    if (chunk.done == chunk.bytes.size()) {
      if (!chunk.log.empty()) Log(chunk.log);
      // Each handover line holds the serial, the packet number and wall-clock microseconds since
      // the epoch, taken from system_clock rather than the steady Clock.
      if (handover_ != nullptr && chunk.packet >= 0) {
        std::fprintf(
            handover_, "%s,%lld,%lld\n", sensor.config.serial.c_str(),
            static_cast<long long>(chunk.packet),
            static_cast<long long>(std::chrono::duration_cast<microseconds>(handed).count()));
      }
      sensor.out.pop_front();
    }
  }
  return true;
}

Simulator::Clock::time_point Simulator::NextDue(const Sensor& sensor, Clock::time_point now) const {
  auto due = Clock::time_point::max();
  // Plug cycles count only when both durations are set, and the cycle time stays due while the
  // sensor is unplugged.
  const bool cycling = sensor.config.plug_up_ms > 0 && sensor.config.plug_down_ms > 0;
  if (cycling) due = sensor.plug_change;
  if (!sensor.plugged) return due;
  // With pacing, packets due before the next tick are made at the tick.
  if (sensor.start_pending) due = std::min(due, sensor.start_at);
  if (sensor.streaming) {
    // With pacing, a packet due before the next tick waits for that tick, so the due time is the
    // later of the two.
    due = std::min(due, config_.pacing_ms > 0 ? std::max(PacketDue(sensor), next_handover_)
                                              : PacketDue(sensor));
  }
  if (!sensor.out.empty()) {
    const Chunk& chunk = sensor.out.front();
    if (chunk.not_before > now) {
      due = std::min(due, chunk.not_before);
    } else if (config_.pacing_ms > 0) {
      due = std::min(due, next_handover_);
    } else if (config_.line_rate > 0 && sensor.tokens < 1) {
      // Wait for a useful amount of line time, not for every single byte.
      const double want = std::min<double>(chunk.bytes.size() - chunk.done,
                                           std::max(64.0, config_.line_rate / 400.0));
      // For example, rate 11520, tokens 0.5 and 1000 bytes left give want = max(64, 28.8) = 64 and
      // a wait of 63.5 * 1e6 / 11520 + 1, about 5513 us.
      due = std::min(due, now + microseconds(static_cast<std::int64_t>((want - sensor.tokens) *
                                                                       1e6 / config_.line_rate) +
                                             1));
    }
  }
  return due;
}

int Simulator::Run(const SignalFlags& flags, const sigset_t& wake_mask) {
  std::vector<pollfd> fds;
  std::vector<Sensor*> owners;
  while (!*flags.stop) {
    auto now = Clock::now();
    // The unplug signal also clears every scheduled plug change, so cycling cannot replug the
    // sensors on its own.
    if (*flags.unplug) {
      *flags.unplug = 0;
      for (auto& sensor : sensors_) {
        if (sensor->plugged) Unplug(*sensor, now);
        sensor->plug_change = Clock::time_point::max();
      }
    }
    if (*flags.plug) {
      *flags.plug = 0;
      for (auto& sensor : sensors_) {
        if (!sensor->plugged) Plug(*sensor, now);
      }
    }
    // Without pacing every pass hands over bytes; with pacing only passes at or after
    // next_handover_ do, and its default value lets the first pass hand over.
    const bool handover = config_.pacing_ms == 0 || now >= next_handover_;
    if (handover && config_.pacing_ms > 0) {
      next_handover_ += std::chrono::milliseconds(config_.pacing_ms);
      // If ticks were missed, the next one is set from now instead of firing repeatedly to catch
      // up.
      if (next_handover_ <= now)
        next_handover_ = now + std::chrono::milliseconds(config_.pacing_ms);
    }
    fds.clear();
    owners.clear();
    auto wake = Clock::time_point::max();
    for (auto& owned : sensors_) {
      Sensor& sensor = *owned;
      const bool cycling = sensor.config.plug_up_ms > 0 && sensor.config.plug_down_ms > 0;
      // A due plug change toggles the sensor, and Plug or Unplug schedules the change after it.
      if (cycling && sensor.plug_change <= now) {
        if (sensor.plugged) {
          Unplug(sensor, now);
        } else {
          Plug(sensor, now);
        }
      }
      if (!sensor.plugged) {
        wake = std::min(wake, NextDue(sensor, now));
        continue;
      }
      Generate(sensor, now);
      if (handover) Flush(sensor, now);
      short events = POLLIN;
      // POLLOUT is asked only when a chunk is due and line time is available, so ppoll does not
      // spin on a line that is writable but throttled.
      const bool writable_wait = handover && !sensor.out.empty() &&
                                 sensor.out.front().not_before <= now &&
                                 (config_.line_rate == 0 || sensor.tokens >= 1);
      if (writable_wait) events |= POLLOUT;
      fds.push_back({sensor.master, events, 0});
      owners.push_back(&sensor);
      wake = std::min(wake, NextDue(sensor, now));
    }
    if (log_dirty_) {
      std::fflush(log_);
      log_dirty_ = false;
    }
    if (handover_ != nullptr) std::fflush(handover_);
    timespec timeout{};
    timespec* limit = nullptr;
    if (wake != Clock::time_point::max()) {
      const auto left = std::max<std::int64_t>(
          0, std::chrono::duration_cast<std::chrono::nanoseconds>(wake - Clock::now()).count());
      timeout.tv_sec = left / 1000000000;
      timeout.tv_nsec = left % 1000000000;
      limit = &timeout;
    }
    // The signals in wake_mask are let through only during ppoll, so their handlers run here and
    // ppoll returns early, looping back to the flag checks.
    const int ready = ::ppoll(fds.data(), fds.size(), limit, &wake_mask);
    if (ready <= 0) continue;  // time-out or a signal: the loop looks at both
    now = Clock::now();
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // POLLHUP and POLLERR also go to Receive, whose read then reports the end of a socket or
      // device line.
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) Receive(*owners[i], now);
    }
  }
  return 0;
}

}  // namespace acqd::sim
