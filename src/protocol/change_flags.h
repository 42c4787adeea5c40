// What tells the main cycle that a status file is due: set by reader threads (and the registry),
// tested and cleared by the main thread.  Owned by the daemon's context and handed to the parts
// that set them.  Lock-free atomics.
#pragma once

#include <atomic>

namespace acqd {

struct ChangeFlags {
  // A sensor identified itself, or the attached converters changed: sensorList.txt is rewritten.
  std::atomic<bool> SensorListChanged{false};
  // A packet changed a sensor's current values: CurData.txt is rewritten.
  std::atomic<bool> CurDataChanged{false};

  // Every reader sets the flag for every packet it records, and the main thread clears it once a
  // cycle: a plain store after a look, rather than a sequentially consistent store each time,
  // keeps the flag's cache line shared between the cores and spares the reader a full memory
  // barrier per packet.  Called under the sensor's StateLock, which the main thread takes to read
  // the values after it has cleared the flag: a look that still sees the flag set is then always
  // followed by a reading of this packet's values.
  void MarkCurDataChanged() {
    if (!CurDataChanged.load(std::memory_order_relaxed)) {
      CurDataChanged.store(true, std::memory_order_release);
    }
  }
};

}  // namespace acqd
