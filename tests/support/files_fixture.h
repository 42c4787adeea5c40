// Fixture of the control and status file tests: a scratch working directory, a capture of log
// and console, and Devs placed straight into context.DevTable (constructed without DevInit, so no
// threads run and queued command blocks stay in WriteBuffers for inspection).  Every slot is
// emptied and its Dev destroyed at the end of each test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "daemon/context.h"
#include "device/dev.h"
#include "files/cur_data.h"
#include "files/published_file.h"
#include "files/sensor_list.h"
#include "test_support.h"
#include "sensor_state_access.h"
#include "dev_access.h"

namespace acqd::test {

class FilesTest : public ::testing::Test {
 protected:
  struct Identity {
    std::uint32_t uin = 1001;
    std::uint8_t sensor_id = 2;
    std::uint16_t type = 3;
    std::uint16_t sub_type = 1;
    bool format_known = false;
    bool identity_changed = false;
  };

  // An identified sensor in `slot`.
  Dev& Identified(int slot, Identity identity) {
    Dev& dev = Attach(slot);
    SensorState& sensor = DevTestAccess::Sensor(dev);
    SensorStateTestAccess::SetUIN(sensor, identity.uin);
    SensorStateTestAccess::SetSensorId(sensor, identity.sensor_id);
    SensorStateTestAccess::SetSensorType(sensor, identity.type);
    SensorStateTestAccess::SetSensorSubType(sensor, identity.sub_type);
    SensorStateTestAccess::SetFormatKnown(sensor, identity.format_known);
    SensorStateTestAccess::SetIdentityChanged(sensor, identity.identity_changed);
    DevTestAccess::SetBaudConfirmed(dev, true);
    return dev;
  }

  // A converter in `slot` whose sensor has not answered yet.
  Dev& Attach(int slot) {
    context.DevTable[slot] = std::make_unique<Dev>(context.Link());
    ++context.AttachedCount;
    return *context.DevTable[slot];
  }

  // The commands queued on `dev`, oldest first: the bytes that go out (code, L and the L payload
  // bytes) as hex text.
  static std::vector<std::string> Queued(Dev& dev) {
    std::vector<std::string> blocks;
    MutexLock hold(dev.BufferLock());
    for (const auto& block : DevTestAccess::WriteBuffers(dev)) {
      if (!block) continue;
      const std::size_t sent = block->size() < 2 ? block->size() : (*block)[1] + 2u;
      blocks.push_back(Hex(std::vector<std::uint8_t>(block->begin(), block->begin() + sent)));
    }
    return blocks;
  }

  // Fills every write buffer of `dev` with a placeholder block.
  static void FillQueue(Dev& dev) {
    MutexLock hold(dev.BufferLock());
    for (auto& block : DevTestAccess::WriteBuffers(dev)) {
      block = std::make_unique<CommandBlock>(CommandBlock{9, 0});
    }
  }

  ScopedWorkDir dir_;
  LogCapture capture_;
  DaemonContext context;  // destroyed first: its Devs may still log
};

}  // namespace acqd::test
