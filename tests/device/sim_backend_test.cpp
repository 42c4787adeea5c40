// The simulated converter bus keeps the promises of the converter interface.
#include "sim_backend.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "base/auto_reset_event.h"
#include "test_support.h"
#include "device/ftd2xx_calls.h"

namespace acqd {
namespace {

using test::WaitUntil;

// Installs the simulated bus as the backend behind the FT_ calls and removes it again when the
// test ends; sim_ refers to the installed bus.
class SimBackendTest : public ::testing::Test {
 protected:
  SimBackendTest() : sim_(InstallSimBackend()) {}
  ~SimBackendTest() override { SetFtBackend(nullptr); }

  FT_HANDLE Open(const char* serial) {
    FT_HANDLE handle = nullptr;
    EXPECT_EQ(FT_OpenEx(serial, FT_OPEN_BY_SERIAL_NUMBER, &handle), FT_OK);
    return handle;
  }
  // Enumerates in two steps: creating the list gives the count, and the records are then fetched.
  // Resizing to the second count drops any slots that went unfilled.
  std::vector<FT_DEVICE_LIST_INFO_NODE> List() {
    DWORD count = 0;
    EXPECT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);
    std::vector<FT_DEVICE_LIST_INFO_NODE> records(count);
    EXPECT_EQ(FT_GetDeviceInfoList(records.data(), &count), FT_OK);
    records.resize(count);
    return records;
  }

  SimBackend& sim_;
};

TEST_F(SimBackendTest, HandlesAreNeverNullNorReusedAndTheListShowsTheOpenOnes) {
  sim_.Plug("A");
  sim_.Plug("B");
  std::set<FT_HANDLE> seen;
  for (int round = 0; round < 3; ++round) {
    const FT_HANDLE handle = Open("A");
    ASSERT_NE(handle, nullptr);
    // A failed insert would mean a handle was handed out twice.
    EXPECT_TRUE(seen.insert(handle).second);
    const auto records = List();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_STREQ(records[0].SerialNumber, "A");
    // An open converter's record carries its handle; a converter that is not open carries null.
    EXPECT_EQ(records[0].ftHandle, handle);
    EXPECT_STREQ(records[1].SerialNumber, "B");
    EXPECT_EQ(records[1].ftHandle, nullptr);
    EXPECT_EQ(FT_Close(handle), FT_OK);
    // A closed handle is refused by every later call, including a second close.
    EXPECT_EQ(FT_Close(handle), FT_INVALID_HANDLE);
    EXPECT_EQ(FT_ResetDevice(handle), FT_INVALID_HANDLE);
  }
  // After the loop, A is closed again.
  EXPECT_EQ(List()[0].ftHandle, nullptr);
}

TEST_F(SimBackendTest, AConverterOpensOnceAtATimeAndUnknownSerialsAreNotFound) {
  sim_.Plug("A");
  const FT_HANDLE handle = Open("A");
  FT_HANDLE second = nullptr;
  // A second open of an open converter is refused, an unknown serial is not found, and neither
  // call touches the handle.
  EXPECT_EQ(FT_OpenEx("A", FT_OPEN_BY_SERIAL_NUMBER, &second), FT_DEVICE_NOT_OPENED);
  EXPECT_EQ(FT_OpenEx("Z", FT_OPEN_BY_SERIAL_NUMBER, &second), FT_DEVICE_NOT_FOUND);
  EXPECT_EQ(second, nullptr);
  FT_Close(handle);
}

TEST_F(SimBackendTest, UnpluggingFailsTheHandlesCallsUntilItIsClosed) {
  sim_.Plug("A");
  const FT_HANDLE handle = Open("A");
  ASSERT_TRUE(sim_.Unplug("A"));
  // An unplugged converter leaves the device list at once, even while its handle is still open.
  EXPECT_TRUE(List().empty());
  EXPECT_EQ(FT_SetBaudRate(handle, 3000000), FT_IO_ERROR);
  DWORD written = 0;
  EXPECT_EQ(FT_Write(handle, "x", 1, &written), FT_IO_ERROR);
  // Closing still succeeds, which frees the serial for a new converter.
  EXPECT_EQ(FT_Close(handle), FT_OK);
  EXPECT_TRUE(sim_.Plug("A"));  // a new converter with the same serial number
  const FT_HANDLE again = Open("A");
  EXPECT_NE(again, handle);
  FT_Close(again);
}

TEST_F(SimBackendTest, InjectedFailuresReturnTheChosenStatusUntilCleared) {
  sim_.Plug("A");
  sim_.SetFailure(SimCall::kCreateDeviceInfoList, FT_OTHER_ERROR);
  // The count is set to 99 up front so the test can see that the successful call overwrites it.
  DWORD count = 99;
  EXPECT_EQ(FT_CreateDeviceInfoList(&count), FT_OTHER_ERROR);
  sim_.ClearFailure(SimCall::kCreateDeviceInfoList);
  EXPECT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);
  EXPECT_EQ(count, 1u);

  const FT_HANDLE handle = Open("A");
  // This failure applies only to converter A.
  sim_.SetFailure(SimCall::kSetBaudRate, FT_IO_ERROR, "A");
  EXPECT_EQ(FT_SetBaudRate(handle, 3000000), FT_IO_ERROR);
  // A failed SetBaudRate leaves the recorded rate unchanged at 0.
  EXPECT_EQ(sim_.BaudRateOf("A"), 0u);
  sim_.ClearFailures();
  EXPECT_EQ(FT_SetBaudRate(handle, 3000000), FT_OK);
  EXPECT_EQ(sim_.BaudRateOf("A"), 3000000u);
  // A failing close still closes.
  sim_.SetFailure(SimCall::kClose, FT_IO_ERROR, "A");
  EXPECT_EQ(FT_Close(handle), FT_IO_ERROR);
  EXPECT_FALSE(sim_.IsOpen("A"));
  EXPECT_EQ(sim_.CallCount(SimCall::kClose), 1);
}

TEST_F(SimBackendTest, ReceivedBytesSetTheEventUntilTheHandleIsClosed) {
  sim_.Plug("A");
  AutoResetEvent event;
  const FT_HANDLE handle = Open("A");
  ASSERT_TRUE(sim_.Feed("A", {1, 2}));
  EXPECT_FALSE(event.WaitFor(std::chrono::milliseconds(0)));  // not registered yet
  // The purge drops the two bytes fed before the event was registered.
  ASSERT_EQ(FT_Purge(handle, FT_PURGE_RX | FT_PURGE_TX), FT_OK);
  ASSERT_EQ(FT_SetEventNotification(handle, FT_EVENT_RXCHAR, &event), FT_OK);
  ASSERT_TRUE(sim_.Feed("A", {3, 4, 5}));
  // Bytes fed after registration set the event.
  EXPECT_TRUE(event.WaitFor(std::chrono::seconds(10)));
  DWORD waiting = 0, out = 0, status = 0;
  ASSERT_EQ(FT_GetStatus(handle, &waiting, &out, &status), FT_OK);
  EXPECT_EQ(waiting, 3u);  // the purge dropped the first two
  std::uint8_t buffer[8] = {};
  DWORD got = 0;
  ASSERT_EQ(FT_Read(handle, buffer, sizeof buffer, &got), FT_OK);
  EXPECT_EQ(got, 3u);
  EXPECT_EQ(buffer[2], 5);
  FT_Close(handle);
  ASSERT_TRUE(sim_.Feed("A", {6}));
  // After the close, fed bytes no longer set the event.
  EXPECT_FALSE(event.WaitFor(std::chrono::milliseconds(0)));
}

TEST_F(SimBackendTest, CloseWhileOtherThreadsAreInsideCallsOnTheHandleEndsThemWithAnError) {
  sim_.Plug("A");
  AutoResetEvent event;
  const FT_HANDLE handle = Open("A");
  ASSERT_EQ(FT_SetEventNotification(handle, FT_EVENT_RXCHAR, &event), FT_OK);
  sim_.BlockWrites("A", true);

  std::atomic<FT_STATUS> write_status{FT_OK};
  std::thread writer([&] {
    DWORD written = 0;
    write_status = FT_Write(handle, "abc", 3, &written);
  });
  std::atomic<bool> stop{false};
  // The reader and the feeder keep calling on the handle so that the close races live calls.
  std::thread reader([&] {
    std::uint8_t buffer[16];
    while (!stop) {
      DWORD waiting = 0, out = 0, status = 0, got = 0;
      FT_GetStatus(handle, &waiting, &out, &status);
      FT_Read(handle, buffer, sizeof buffer, &got);
    }
  });
  std::thread feeder([&] {
    while (!stop) sim_.Feed("A", {1, 2, 3});
  });
  // The close is issued only once the writer is held inside FT_Write.
  ASSERT_TRUE(WaitUntil([&] { return sim_.BlockedWrites("A") == 1; }));
  EXPECT_EQ(FT_Close(handle), FT_OK);
  // The writer is joined before stop is set, so the close alone must wake it; the reader and the
  // feeder keep running across the close.
  writer.join();
  stop = true;
  reader.join();
  feeder.join();
  // The interrupted write ends with FT_IO_ERROR, and no byte reaches the converter.
  EXPECT_EQ(write_status, FT_IO_ERROR);
  EXPECT_TRUE(sim_.Written("A").empty());
}

}  // namespace
}  // namespace acqd
