// Tests' way into a SensorState: sets fields that the daemon only reaches through packets and
// recording requests, so a test can start from a chosen state.  Reading goes through the public
// snapshot (Dev::ReadSensor).  Each setter takes the state's lock.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "protocol/sensor_state.h"

namespace acqd {

struct SensorStateTestAccess {
  static void SetUIN(SensorState& s, std::uint32_t v) { s.uin_ = v; }
  static void SetFormatKnown(SensorState& s, bool v) { s.format_known_ = v; }
  static void SetIdentityChanged(SensorState& s, bool v) { s.identity_changed_ = v; }
  static bool IdentityChanged(const SensorState& s) { return s.identity_changed_.load(); }
  static void SetSensorType(SensorState& s, std::uint16_t v) {
    MutexLock hold(s.StateLock);
    s.sensor_type_ = v;
  }
  static void SetSensorSubType(SensorState& s, std::uint16_t v) {
    MutexLock hold(s.StateLock);
    s.sensor_sub_type_ = v;
  }
  static void SetSensorId(SensorState& s, std::uint8_t v) {
    MutexLock hold(s.StateLock);
    s.sensor_id_ = v;
  }
  static void SetFormat(SensorState& s, std::int32_t v) {
    MutexLock hold(s.StateLock);
    s.format_ = v;
  }
  static void SetValuesPerSample(SensorState& s, std::int32_t v) {
    MutexLock hold(s.StateLock);
    s.values_per_sample_ = v;
  }
  // The recording flag alone, as if it changed in the middle of a packet: nothing is written.
  static void SetRecording(SensorState& s, bool v) {
    MutexLock hold(s.StateLock);
    s.recording_ = v;
  }
  static void SetCurValues(SensorState& s, int index, float v) {
    MutexLock hold(s.StateLock);
    s.resampler_.values_[index] = v;
  }
  static void SetRecClock(SensorState& s, std::uint32_t v) {
    MutexLock hold(s.StateLock);
    s.resampler_.clock_ = v;
  }
  static void SetRecFileName(SensorState& s, const std::string& v) {
    MutexLock hold(s.StateLock);
    s.path_ = v;
  }
  // `v` bytes of records held (zero bytes), as if a write had failed.
  static void SetRecFill(SensorState& s, std::uint32_t v) {
    MutexLock hold(s.StateLock);
    std::memset(s.buffer_.data_, 0, v);
    s.buffer_.fill_ = v;
  }
  // Appends `bytes` to the record buffer as if records had been made.
  static void HoldBytes(SensorState& s, const std::string& bytes) {
    MutexLock hold(s.StateLock);
    std::memcpy(s.buffer_.data_ + s.buffer_.fill_, bytes.data(), bytes.size());
    s.buffer_.fill_ += static_cast<std::uint32_t>(bytes.size());
  }
  // Hands what is held over to the writer as a packet's flush does, within the recording.
  static bool WriteOut(SensorState& s) {
    MutexLock hold(s.StateLock);
    return s.buffer_.WriteOut();
  }
};

}  // namespace acqd
