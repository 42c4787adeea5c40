// Tests' way into a Dev: the sensor state it embeds (for SensorStateTestAccess and its flags), the
// command queue and the channel's counters, so a test can start from a chosen state or look at
// one that the daemon only reaches through its threads.  The queue is reached under BufferLock().
#pragma once

#include <cstdint>
#include <memory>

#include "device/dev.h"

namespace acqd {

struct DevTestAccess {
  static SensorState& Sensor(Dev& dev) { return dev.sensor_; }
  // As the sensor's first identification packet does.
  static void SetBaudConfirmed(Dev& dev, bool confirmed) { dev.baud_confirmed_ = confirmed; }
  static void SetTracedReads(Dev& dev, std::int32_t reads) { dev.traced_reads_ = reads; }
  // Wakes the writer once, without queueing anything.
  static void WakeWriter(Dev& dev) { dev.tx_event_.Set(); }
  using Queue = std::unique_ptr<CommandBlock>[WR_BUFFERS];
  static Queue& WriteBuffers(Dev& dev) REQUIRES(dev.BufferLock()) { return dev.write_buffers_; }
  static std::uint8_t TxSequence(Dev& dev) EXCLUDES(dev.BufferLock()) {
    MutexLock hold(dev.BufferLock());
    return dev.tx_sequence_;
  }
};

}  // namespace acqd
