// The Linux backend on pseudo-terminals: enumeration (device folder and a fake sysfs tree), the
// FT_* calls on a port, the receive event, time-outs, close and hang-up.
#include "platform/linux/linux_backend.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "allocation_counter.h"
#include "base/auto_reset_event.h"
#include "platform/linux/serial_enum.h"
#include "test_support.h"

namespace acqd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::LogCapture;
using test::ScopedWorkDir;
using test::WaitUntil;

// The sensor's end of a pseudo-terminal: the test plays the sensor on the master, the backend
// opens the slave.
class Pty {
 public:
  Pty() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
      throw std::runtime_error("no pseudo-terminal");
    }
    char name[128];
    if (::ptsname_r(master_, name, sizeof name) != 0) throw std::runtime_error("ptsname");
    slave_ = name;
  }
  ~Pty() { Hangup(); }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  const std::string& slave() const { return slave_; }
  int master() const { return master_; }

  void Send(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else if (errno == EAGAIN) {
        Wait(POLLOUT);
      } else {
        throw std::runtime_error("pty write");
      }
    }
  }

  // Reads until `count` bytes have come or 10 s have passed.
  std::string Receive(std::size_t count) {
    std::string bytes;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (bytes.size() < count && std::chrono::steady_clock::now() < deadline) {
      char chunk[4096];
      const ssize_t n = ::read(master_, chunk, std::min(sizeof chunk, count - bytes.size()));
      if (n > 0) {
        bytes.append(chunk, static_cast<std::size_t>(n));
      } else {
        Wait(POLLIN);
      }
    }
    return bytes;
  }

  void Hangup() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }

 private:
  void Wait(short events) {
    pollfd probe{master_, events, 0};
    ::poll(&probe, 1, 100);
  }

  int master_ = -1;
  std::string slave_;
};

std::string AllByteValues() {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  // The bytes a terminal likes to translate or swallow, once more in a row.
  bytes += std::string("\x0A\x0D\x11\x13\x00\xFF\x0D\x0A", 8);
  return bytes;
}

std::vector<std::string> ListedSerials(FtBackend& backend,
                                       std::vector<FT_HANDLE>* handles = nullptr) {
  DWORD count = 0;
  EXPECT_EQ(backend.CreateDeviceInfoList(&count), FT_OK);
  std::vector<FT_DEVICE_LIST_INFO_NODE> nodes(count);
  std::vector<std::string> serials;
  if (count == 0) return serials;
  EXPECT_EQ(backend.GetDeviceInfoList(nodes.data(), &count), FT_OK);
  for (DWORD i = 0; i < count; ++i) {
    serials.emplace_back(nodes[i].SerialNumber);
    if (handles) handles->push_back(nodes[i].ftHandle);
  }
  return serials;
}

// A folder of by-id style links, in a scratch working directory.
class DeviceDirTest : public ::testing::Test {
 protected:
  fs::path Link(const std::string& name, const std::string& target) {
    const fs::path link = dir_ / name;
    fs::create_symlink(target, link);
    return link;
  }
  // Opens `serial` and configures it as DevInit does.
  FT_HANDLE OpenConfigured(const std::string& serial, AutoResetEvent* event = nullptr) {
    FT_HANDLE handle = nullptr;
    EXPECT_EQ(backend_->OpenEx(serial.c_str(), FT_OPEN_BY_SERIAL_NUMBER, &handle), FT_OK);
    if (handle == nullptr) return nullptr;
    backend_->SetLowLatency(handle);  // status ignored, as DevInit does
    EXPECT_EQ(backend_->ResetDevice(handle), FT_OK);
    EXPECT_EQ(backend_->SetDataCharacteristics(handle, FT_BITS_8, FT_STOP_BITS_1, FT_PARITY_NONE),
              FT_OK);
    EXPECT_EQ(backend_->SetFlowControl(handle, FT_FLOW_RTS_CTS, 0, 0), FT_OK);
    EXPECT_EQ(backend_->SetTimeouts(handle, 1000, 1000), FT_OK);
    EXPECT_EQ(backend_->Purge(handle, FT_PURGE_RX | FT_PURGE_TX), FT_OK);
    if (event) {
      EXPECT_EQ(backend_->SetEventNotification(handle, FT_EVENT_RXCHAR, event), FT_OK);
    }
    EXPECT_EQ(backend_->SetBaudRate(handle, 3000000), FT_OK);
    return handle;
  }
  // The receive count that FT_GetStatus reports (expected to succeed).
  DWORD Waiting(FT_HANDLE handle) {
    DWORD rx = ~DWORD{0}, tx = 0, status = 0;  // a count it did not set shows
    EXPECT_EQ(backend_->GetStatus(handle, &rx, &tx, &status), FT_OK);
    return rx;
  }
  std::string ReadAll(FT_HANDLE handle, std::size_t count) {
    std::string bytes;
    WaitUntil([&] {
      DWORD rx = 0, tx = 0, status = 0;
      backend_->GetStatus(handle, &rx, &tx, &status);
      if (rx > 0) {
        std::string chunk(rx, '\0');
        DWORD got = 0;
        EXPECT_EQ(backend_->Read(handle, chunk.data(), rx, &got), FT_OK);
        bytes.append(chunk.data(), got);
      }
      return bytes.size() >= count;
    });
    return bytes;
  }

  ScopedWorkDir work_;
  fs::path dir_ = work_.path() / "by-id";
  std::unique_ptr<LinuxBackend> backend_ =
      (fs::create_directory(dir_), LinuxBackend::ForDeviceDir(dir_));
};

TEST(SerialNames, EntryNameGivesSerialNumber) {
  const struct {
    const char* name;
    const char* serial;
  } cases[] = {
      {"usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0", "A50285BI"},
      {"usb-acqd_sim_SIM0001-if00-port0", "SIM0001"},
      {"usb-FTDI_Dual_RS232-HS_FT4XYZ-if01-port0", "FT4XYZ"},
      {"usb-Vendor_Model_S-1.2-if00-port12", "S-1.2"},
      {"ttyUSB0", "ttyUSB0"},
      {"sensor-a", "sensor-a"},
      {"usb-FTDI_FT232R_-if00-port0", "usb-FTDI_FT232R_-if00-port0"},  // empty serial part
      {"usb-NOUNDERSCORE-if00-port0", "usb-NOUNDERSCORE-if00-port0"},  // not the by-id form
      {"usb-FTDI_X_ABC-ifxx-port0", "usb-FTDI_X_ABC-ifxx-port0"},      // interface not a number
      {"usb-FTDI_X_ABC-if00-port", "usb-FTDI_X_ABC-if00-port"},        // port without number
      {"usb-FTDI_X_ABC-if00-port0-extra", "usb-FTDI_X_ABC-if00-port0-extra"},
      {"pci-0000_00_14.0-usb-0_1_1.0-port0", "pci-0000_00_14.0-usb-0_1_1.0-port0"},
  };
  for (const auto& c : cases) EXPECT_EQ(SerialFromEntryName(c.name), c.serial) << c.name;
}

TEST(SerialNames, LongSerialNumbersAreShortenedUniquely) {
  EXPECT_EQ(ReportedSerial("ABCDEFGHIJKLMNO"), "ABCDEFGHIJKLMNO");  // 15 fits
  const std::string a = ReportedSerial("ABCDEFGHIJKLMNOP");
  const std::string b = ReportedSerial("ABCDEFGHIJKLMNOQ");
  EXPECT_EQ(a.size(), kMaxReportedSerial);
  EXPECT_EQ(a.substr(0, 7), "ABCDEF~");
  EXPECT_NE(a, b);
  EXPECT_EQ(a, ReportedSerial("ABCDEFGHIJKLMNOP"));  // stable
}

TEST(SerialNames, DriverVersionFromKernelRelease) {
  EXPECT_EQ(DriverVersionFromRelease("6.18.44-fc-v1607"), 0x0006122Cu);
  EXPECT_EQ(DriverVersionFromRelease("5.10.0-28-amd64"), 0x00050A00u);
  EXPECT_EQ(DriverVersionFromRelease("4.19.300"), 0x000413FFu);  // patch level capped
  EXPECT_EQ(DriverVersionFromRelease("weird"), 0u);
}

TEST_F(DeviceDirTest, ListsSerialDevicesByTheirNames) {
  Pty one, two, three;
  Link("usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0", one.slave());
  Link("plain-name", two.slave());
  Link("usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0-alias", one.slave());  // same device again
  Link("usb-Some_Chip_VERYLONGSERIALNUMBER123-if00-port0", three.slave());
  Link("usb-Gone_Away_G1-if00-port0", dir_ / "nowhere");  // dangling: unplugged
  Link(".hidden", two.slave());
  work_.WriteFile("by-id/notes.txt", "not a device");

  LogCapture log;
  const auto serials = ListedSerials(*backend_);
  const std::string long_name = ReportedSerial("VERYLONGSERIALNUMBER123");
  EXPECT_EQ(serials, (std::vector<std::string>{"plain-name", "A50285BI", long_name}));  // by name
  EXPECT_EQ(log.Count("Not a serial device: notes.txt", 2), 1);
  EXPECT_EQ(log.Count("Converter VERYLONGSERIALNUMBER123 is listed as " + long_name, 2), 1);

  // The shortened name opens the converter; the lines are not repeated by later enumerations.
  FT_HANDLE handle = nullptr;
  EXPECT_EQ(backend_->OpenEx(long_name.c_str(), FT_OPEN_BY_SERIAL_NUMBER, &handle), FT_OK);
  ListedSerials(*backend_);
  EXPECT_EQ(log.CountPrefix("Converter VERYLONG"), 1);
  EXPECT_EQ(log.CountPrefix("Not a serial device"), 1);
  EXPECT_EQ(backend_->Close(handle), FT_OK);
}

TEST_F(DeviceDirTest, ChannelsSharingASerialNumberGetInterfaceLetters) {
  Pty a, b, c, d;
  Link("usb-FTDI_Dual_RS232-HS_FT4XYZ-if00-port0", a.slave());
  Link("usb-FTDI_Dual_RS232-HS_FT4XYZ-if01-port0", b.slave());
  Link("usb-Other_Chip_FT4XYZA-if00-port0", c.slave());  // sorts last: its name is taken
  Link("FT4XYZ", d.slave());  // no interface: keeps the plain name, which is free
  LogCapture log;
  EXPECT_EQ(ListedSerials(*backend_), (std::vector<std::string>{"FT4XYZ", "FT4XYZA", "FT4XYZB"}));
  EXPECT_EQ(log.Count("Converter usb-Other_Chip_FT4XYZA-if00-port0 skipped: serial number "
                      "FT4XYZA is taken",
                      2),
            1);
  ListedSerials(*backend_);
  EXPECT_EQ(log.CountPrefix("Converter usb-Other_Chip"), 1);  // once, not every enumeration
}

TEST_F(DeviceDirTest, PlugAndUnplugFollowTheLinks) {
  Pty one, two;
  EXPECT_TRUE(ListedSerials(*backend_).empty());
  const fs::path first = Link("usb-acqd_sim_S1-if00-port0", one.slave());
  EXPECT_EQ(ListedSerials(*backend_), std::vector<std::string>{"S1"});

  FT_HANDLE handle = OpenConfigured("S1");
  ASSERT_NE(handle, nullptr);
  Link("usb-acqd_sim_S2-if00-port0", two.slave());
  std::vector<FT_HANDLE> handles;
  EXPECT_EQ(ListedSerials(*backend_, &handles), (std::vector<std::string>{"S1", "S2"}));
  EXPECT_EQ(handles, (std::vector<FT_HANDLE>{handle, nullptr}));

  fs::remove(first);
  EXPECT_EQ(ListedSerials(*backend_), std::vector<std::string>{"S2"});
  EXPECT_EQ(backend_->Close(handle), FT_OK);
}

TEST_F(DeviceDirTest, HandlesAreNeverZeroNeverReusedAndOpenIsExclusive) {
  Pty pty;
  Link("usb-acqd_sim_S1-if00-port0", pty.slave());
  std::set<FT_HANDLE> seen;
  for (int i = 0; i < 3; ++i) {
    FT_HANDLE handle = nullptr;
    ASSERT_EQ(backend_->OpenEx("S1", FT_OPEN_BY_SERIAL_NUMBER, &handle), FT_OK);
    EXPECT_NE(handle, nullptr);
    EXPECT_TRUE(seen.insert(handle).second);
    FT_HANDLE second = nullptr;
    EXPECT_EQ(backend_->OpenEx("S1", FT_OPEN_BY_SERIAL_NUMBER, &second), FT_DEVICE_NOT_OPENED);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(backend_->Close(handle), FT_OK);
    DWORD version = 0;
    EXPECT_EQ(backend_->GetDriverVersion(handle, &version), FT_INVALID_HANDLE);
    EXPECT_EQ(backend_->Close(handle), FT_INVALID_HANDLE);
  }
  FT_HANDLE handle = nullptr;
  EXPECT_EQ(backend_->OpenEx("S9", FT_OPEN_BY_SERIAL_NUMBER, &handle), FT_DEVICE_NOT_FOUND);
  EXPECT_EQ(backend_->OpenEx("S1", 2, &handle), FT_INVALID_PARAMETER);
}

TEST_F(DeviceDirTest, ConfiguresARawLineAtFullSpeed) {
  Pty pty;
  Link("usb-acqd_sim_S1-if00-port0", pty.slave());
  FT_HANDLE handle = OpenConfigured("S1");
  ASSERT_NE(handle, nullptr);
  DWORD version = 0;
  EXPECT_EQ(backend_->GetDriverVersion(handle, &version), FT_OK);
  EXPECT_NE(version, 0u);

  const int probe = ::open(pty.slave().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(probe, 0);
  termios settings{};
  ASSERT_EQ(::tcgetattr(probe, &settings), 0);
  ::close(probe);
  EXPECT_EQ(settings.c_iflag & (IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP | INPCK), 0u);
  EXPECT_EQ(settings.c_oflag & OPOST, 0u);
  EXPECT_EQ(settings.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
  EXPECT_EQ(settings.c_cflag & (CSIZE | PARENB | CSTOPB), static_cast<tcflag_t>(CS8));
  EXPECT_NE(settings.c_cflag & CRTSCTS, 0u);
  EXPECT_EQ(cfgetospeed(&settings), static_cast<speed_t>(B3000000));
  EXPECT_EQ(backend_->SetBaudRate(handle, 123456), FT_INVALID_PARAMETER);
  EXPECT_EQ(backend_->Close(handle), FT_OK);
}

TEST_F(DeviceDirTest, EveryByteValuePassesUnchangedBothWays) {
  Pty pty;
  Link("usb-acqd_sim_S1-if00-port0", pty.slave());
  FT_HANDLE handle = OpenConfigured("S1");
  ASSERT_NE(handle, nullptr);
  const std::string bytes = AllByteValues();

  DWORD written = 0;
  EXPECT_EQ(backend_->Write(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written),
            FT_OK);
  EXPECT_EQ(written, bytes.size());
  EXPECT_EQ(test::Hex(pty.Receive(bytes.size())), test::Hex(bytes));

  pty.Send(bytes);
  // FIONREAD reports exactly what waits.
  ASSERT_TRUE(WaitUntil([&] {
    DWORD rx = 0, tx = 0, status = 0;
    return backend_->GetStatus(handle, &rx, &tx, &status) == FT_OK && rx == bytes.size();
  }));
  EXPECT_EQ(test::Hex(ReadAll(handle, bytes.size())), test::Hex(bytes));
  EXPECT_EQ(backend_->Close(handle), FT_OK);
}

TEST_F(DeviceDirTest, EventIsSetOnArrivalAndAnIdlePortDoesNotSpin) {
  Pty pty;
  Link("usb-acqd_sim_S1-if00-port0", pty.slave());
  AutoResetEvent event;
  FT_HANDLE handle = OpenConfigured("S1", &event);
  ASSERT_NE(handle, nullptr);
  EXPECT_FALSE(event.WaitFor(0ms));

  for (int round = 0; round < 3; ++round) {
    pty.Send(std::string(":\x01\x41\x00\x00\n", 6));
    ASSERT_TRUE(event.WaitFor(10s)) << round;
    EXPECT_EQ(ReadAll(handle, 6), std::string(":\x01\x41\x00\x00\n", 6));
    EXPECT_EQ(Waiting(handle), 0u);
  }
  // Drained: over an idle stretch (the wait's own time-out) the event is not released.
  EXPECT_FALSE(event.WaitFor(300ms));

  // Bytes that arrived while nobody waited release the next wait, and keep releasing it until
  // they are taken: nothing has to be re-armed.
  pty.Send(std::string(":\x01\x41\x00\x00\n", 6));
  ASSERT_TRUE(event.WaitFor(10s));
  EXPECT_TRUE(event.WaitFor(0ms));
  EXPECT_EQ(Waiting(handle), 6u);
  EXPECT_TRUE(event.WaitFor(0ms));  // now held in the port's queue
  EXPECT_EQ(ReadAll(handle, 6), std::string(":\x01\x41\x00\x00\n", 6));
  EXPECT_FALSE(event.WaitFor(0ms));

  // Set() still releases a waiter that sleeps on the port.
  std::thread setter([&] { event.Set(); });
  EXPECT_TRUE(event.WaitFor(10s));
  setter.join();
  EXPECT_EQ(backend_->Close(handle), FT_OK);
  EXPECT_FALSE(event.WaitFor(0ms));  // detached: a closed port releases nothing
}

// The thread `tid` of this process is asleep in read(2): /proc gives its system call number first.
bool AsleepInRead(pid_t tid) {
  std::ifstream syscall("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string number;
  return static_cast<bool>(syscall >> number) && number == std::to_string(SYS_read);
}

// A waiter on the event in a thread of its own, without a time limit (as the reader waits).
class UntimedWaiter {
 public:
  explicit UntimedWaiter(AutoResetEvent& event)
      : thread_([this, &event] {
          tid_ = static_cast<pid_t>(::syscall(SYS_gettid));
          event.Wait();
          released_ = true;
        }) {}
  ~UntimedWaiter() { thread_.join(); }
  bool AsleepInTheLineRead() const {
    return WaitUntil([this] { return tid_ != 0 && AsleepInRead(tid_); });
  }
  bool Released() const {
    return WaitUntil([this] { return released_.load(); });
  }

 private:
  std::atomic<pid_t> tid_{0};
  std::atomic<bool> released_{false};
  std::thread thread_;
};

TEST_F(DeviceDirTest, AnUntimedWaitSleepsInAReadOfTheLineThatArrivalSetCloseAndHangUpEnd) {
  auto pty = std::make_unique<Pty>();
  Link("usb-acqd_sim_S1-if00-port0", pty->slave());
  AutoResetEvent event;
  LogCapture log;
  FT_HANDLE handle = OpenConfigured("S1", &event);
  ASSERT_NE(handle, nullptr);
  const std::string frame(":\x01\x41\x00\x00\n", 6);

  {  // Arrival: the read that ends the wait leaves the bytes queued for the count and the read.
    UntimedWaiter waiter(event);
    ASSERT_TRUE(waiter.AsleepInTheLineRead());
    pty->Send(frame);
    ASSERT_TRUE(waiter.Released());
  }
  EXPECT_EQ(Waiting(handle), frame.size());
  EXPECT_EQ(ReadAll(handle, frame.size()), frame);

  {  // Set() from another thread ends the read; nothing is taken from the line.
    UntimedWaiter waiter(event);
    ASSERT_TRUE(waiter.AsleepInTheLineRead());
    event.Set();
    ASSERT_TRUE(waiter.Released());
  }
  pty->Send(frame);  // still there for the next wait
  event.Wait();
  EXPECT_EQ(ReadAll(handle, frame.size()), frame);

  {  // A Set() at any moment of the wait's way into the read releases it: the signal is repeated.
    for (int round = 0; round < 200; ++round) {
      UntimedWaiter waiter(event);
      event.Set();
      ASSERT_TRUE(waiter.Released()) << round;
    }
  }

  {  // The converter pulled out: released once, the port lost.
    UntimedWaiter waiter(event);
    ASSERT_TRUE(waiter.AsleepInTheLineRead());
    pty->Hangup();
    ASSERT_TRUE(waiter.Released());
  }
  EXPECT_EQ(log.Count("Converter S1 is gone", 0), 1);
  EXPECT_FALSE(event.WaitFor(200ms));  // a lost port never releases the wait again
  EXPECT_EQ(backend_->Close(handle), FT_OK);
}

TEST_F(DeviceDirTest, ClosingThePortEndsAnUntimedWait) {
  Pty pty;
  Link("usb-acqd_sim_S1-if00-port0", pty.slave());
  AutoResetEvent event;
  FT_HANDLE handle = OpenConfigured("S1", &event);
  ASSERT_NE(handle, nullptr);
  UntimedWaiter waiter(event);
  ASSERT_TRUE(waiter.AsleepInTheLineRead());
  std::atomic<bool> closed{false};
  std::thread closer([&] {  // as the main thread does at teardown, with no Set() before
    EXPECT_EQ(backend_->Close(handle), FT_OK);
    closed = true;
  });
  EXPECT_TRUE(WaitUntil([&] { return closed.load(); }));
  closer.join();
  // Detached from the port, the event is a plain one again: the waiter sleeps on until a Set().
  event.Set();
  EXPECT_TRUE(waiter.Released());
}

TEST_F(DeviceDirTest, ReceivingAllocatesNothing) {
  Pty pty;
  Link("usb-acqd_sim_S1-if00-port0", pty.slave());
  AutoResetEvent event;
  FT_HANDLE handle = OpenConfigured("S1", &event);
  ASSERT_NE(handle, nullptr);
  static const char kChunk[] = ":\x01\x41\x02\x11\x22\x02\n";
  char buffer[64];
  std::size_t received = 0;
  const std::uint64_t before = test::AllocationsOnThisThread();
  int* volatile probe = new int(1);  // the counter counts (or this test would prove nothing)
  delete probe;
  ASSERT_EQ(test::AllocationsOnThisThread(), before + 1);
  // The reader's loop (wait, count, read) over many arrivals, on this thread.
  for (int round = 0; round < 200; ++round) {
    ASSERT_EQ(::write(pty.master(), kChunk, 8), 8);
    while (received < 8u * (round + 1)) {
      if (round % 2 == 0) {
        ASSERT_TRUE(event.WaitFor(10s)) << round;
      } else {
        event.Wait();  // the reader's wait: a blocking read of the line
      }
      DWORD rx = 0, tx = 0, status = 0, got = 0;
      ASSERT_EQ(backend_->GetStatus(handle, &rx, &tx, &status), FT_OK);
      ASSERT_EQ(backend_->Read(handle, buffer, std::min<DWORD>(rx, sizeof buffer), &got), FT_OK);
      received += got;
    }
  }
  EXPECT_EQ(test::AllocationsOnThisThread(), before + 1);
  EXPECT_EQ(received, 1600u);
  EXPECT_EQ(backend_->Close(handle), FT_OK);
}

TEST_F(DeviceDirTest, WriteReturnsWhatFitsWithinItsTimeOut) {
  Pty pty;  // the sensor never reads: the line fills up
  Link("usb-acqd_sim_S1-if00-port0", pty.slave());
  FT_HANDLE handle = OpenConfigured("S1");
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(backend_->SetTimeouts(handle, 1000, 200), FT_OK);
  const std::string bytes(4 << 20, 'x');
  DWORD written = 0;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(backend_->Write(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written),
            FT_OK);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GT(written, 0u);
  EXPECT_LT(written, bytes.size());
  EXPECT_GE(elapsed, 190ms);
  EXPECT_EQ(backend_->Close(handle), FT_OK);
}

TEST_F(DeviceDirTest, CloseWakesCallsBlockedOnTheHandle) {
  Pty pty;
  Link("usb-acqd_sim_S1-if00-port0", pty.slave());
  FT_HANDLE handle = OpenConfigured("S1");
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(backend_->SetTimeouts(handle, 0, 0), FT_OK);  // no time limit at all

  std::atomic<int> finished{0};
  FT_STATUS write_status = FT_OK, read_status = FT_OK;
  std::thread writer([&] {
    const std::string bytes(4 << 20, 'x');
    DWORD written = 0;
    write_status =
        backend_->Write(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written);
    ++finished;
  });
  pty.Send("x");  // the reader takes this byte, then waits for 99 that never come
  std::thread reader([&] {
    char buffer[100];
    DWORD read = 0;
    read_status = backend_->Read(handle, buffer, sizeof buffer, &read);
    ++finished;
  });
  std::thread status_poller([&] {  // a third thread on the same handle
    DWORD rx, tx, status;
    while (backend_->GetStatus(handle, &rx, &tx, &status) != FT_INVALID_HANDLE) {
      backend_->SetBaudRate(handle, 3000000);
    }
    ++finished;
  });
  // The writer has started filling the line and the reader has taken its byte: both are inside
  // their calls, which with no time limit can only end through Close.
  ASSERT_TRUE(WaitUntil([&] {
    int waiting = 0;
    DWORD rx = 1, tx, status;
    backend_->GetStatus(handle, &rx, &tx, &status);
    return ::ioctl(pty.master(), FIONREAD, &waiting) == 0 && waiting > 0 && rx == 0;
  }));
  EXPECT_EQ(finished.load(), 0);
  EXPECT_EQ(backend_->Close(handle), FT_OK);
  EXPECT_TRUE(WaitUntil([&] { return finished.load() == 3; }));
  writer.join();
  reader.join();
  status_poller.join();
  EXPECT_EQ(write_status, FT_IO_ERROR);
  EXPECT_EQ(read_status, FT_IO_ERROR);

  // The port is free again for a new open.
  FT_HANDLE again = nullptr;
  EXPECT_TRUE(
      WaitUntil([&] { return backend_->OpenEx("S1", FT_OPEN_BY_SERIAL_NUMBER, &again) == FT_OK; }));
  EXPECT_NE(again, handle);
  EXPECT_EQ(backend_->Close(again), FT_OK);
}

TEST_F(DeviceDirTest, HangUpIsReportedOnceAndThenQuiet) {
  auto pty = std::make_unique<Pty>();
  const fs::path link = Link("usb-acqd_sim_S1-if00-port0", pty->slave());
  AutoResetEvent event;
  LogCapture log;
  FT_HANDLE handle = OpenConfigured("S1", &event);
  ASSERT_NE(handle, nullptr);

  pty->Hangup();                    // the converter is pulled out
  EXPECT_TRUE(event.WaitFor(10s));  // the waiter on the port is released once
  EXPECT_EQ(log.Count("Converter S1 is gone", 0), 1);

  // Calls fail from now on; the reader's loop (status, nothing waiting, wait) stays quiet.
  for (int i = 0; i < 100; ++i) {
    DWORD rx = 7, tx, status;
    EXPECT_EQ(backend_->GetStatus(handle, &rx, &tx, &status), FT_IO_ERROR);
    EXPECT_EQ(rx, 0u);
    char byte;
    DWORD count = 0;
    EXPECT_EQ(backend_->Read(handle, &byte, 1, &count), FT_IO_ERROR);
    EXPECT_EQ(backend_->Write(handle, "x", 1, &count), FT_IO_ERROR);
  }
  EXPECT_EQ(backend_->SetBaudRate(handle, 3000000), FT_IO_ERROR);
  EXPECT_FALSE(event.WaitFor(200ms));  // a lost port never releases the wait again
  EXPECT_EQ(log.CountPrefix("Converter S1 is gone"), 1);

  // The link left behind points nowhere: the converter is no longer listed.  A new one under
  // the same name is listed as not held by this process.
  EXPECT_TRUE(ListedSerials(*backend_).empty());
  fs::remove(link);
  Pty replugged;
  Link("usb-acqd_sim_S1-if00-port0", replugged.slave());
  std::vector<FT_HANDLE> handles;
  EXPECT_EQ(ListedSerials(*backend_, &handles), std::vector<std::string>{"S1"});
  EXPECT_EQ(handles, std::vector<FT_HANDLE>{nullptr});
  EXPECT_EQ(backend_->Close(handle), FT_OK);
}

TEST_F(DeviceDirTest, ConcurrentCallsAndCloseOnOneHandle) {
  Pty pty;
  Link("usb-acqd_sim_S1-if00-port0", pty.slave());
  for (int round = 0; round < 5; ++round) {
    AutoResetEvent event;
    FT_HANDLE handle = OpenConfigured("S1", &event);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(backend_->SetTimeouts(handle, 50, 50), FT_OK);
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> received{0};
    std::thread reader([&] {
      char buffer[512];
      while (!stop) {
        event.WaitFor(5ms);
        DWORD rx = 0, tx, status, read = 0;
        backend_->GetStatus(handle, &rx, &tx, &status);
        if (rx > 0) backend_->Read(handle, buffer, std::min<DWORD>(rx, sizeof buffer), &read);
        received += read;
      }
    });
    std::thread writer([&] {
      DWORD written;
      while (!stop) backend_->Write(handle, "hello\n", 6, &written);
    });
    std::thread sensor([&] {
      while (!stop) {
        [[maybe_unused]] const ssize_t n = ::write(pty.master(), "abc", 3);
        char sink[4096];
        [[maybe_unused]] const ssize_t m = ::read(pty.master(), sink, sizeof sink);
        std::this_thread::yield();
      }
    });
    // Close while the others are busy on the handle; they see errors and carry on safely.
    ASSERT_TRUE(WaitUntil([&] { return received.load() > 0; }));
    EXPECT_EQ(backend_->Close(handle), FT_OK);
    stop = true;
    reader.join();
    writer.join();
    sensor.join();
  }
}

// A fake sysfs tree: ftdi_sio ports with their USB devices, and a /dev with the tty nodes (links
// to pseudo-terminals, which stat as character devices).
class SysfsTest : public ::testing::Test {
 protected:
  struct Port {
    std::string tty;
    std::string usb_device;  // e.g. "1-1"; the serial attribute lives there
    int interface_number;
  };

  void AddUsbDevice(const std::string& device, const std::string& serial) {
    const fs::path folder = sys_ / "devices" / "usb1" / device;
    fs::create_directories(folder);
    if (!serial.empty()) std::ofstream(folder / "serial") << serial << "\n";
    std::ofstream(folder / "idVendor") << "0403\n";
  }

  void AddPort(const Port& port, const Pty& pty) {
    const fs::path interface = sys_ / "devices" / "usb1" / port.usb_device /
                               (port.usb_device + ":1." + std::to_string(port.interface_number));
    fs::create_directories(interface / port.tty);
    std::ofstream(interface / "bInterfaceNumber") << "0" << port.interface_number << "\n";
    fs::create_directory_symlink(interface / port.tty, driver_ / port.tty);
    fs::create_symlink(pty.slave(), dev_ / port.tty);
  }

  ScopedWorkDir work_;
  fs::path sys_ = work_.path() / "sys";
  fs::path dev_ = work_.path() / "dev";
  fs::path driver_ = sys_ / "bus" / "usb-serial" / "drivers" / "ftdi_sio";
  bool made_ = fs::create_directories(driver_) && fs::create_directories(dev_);
};

TEST_F(SysfsTest, ListsFtdiPortsByUsbSerialNumber) {
  Pty a, b0, b1, c, unbound;
  AddUsbDevice("1-1", "A50285BI");
  AddUsbDevice("1-2", "FT4XYZ");  // a two-channel chip
  AddUsbDevice("1-3", "");        // no serial attribute
  AddPort({"ttyUSB0", "1-1", 0}, a);
  AddPort({"ttyUSB1", "1-2", 0}, b0);
  AddPort({"ttyUSB2", "1-2", 1}, b1);
  AddPort({"ttyUSB3", "1-3", 0}, c);
  std::ofstream(driver_ / "bind") << "";
  fs::create_directories(driver_ / "module");
  // A port whose /dev node is missing is not listed (yet).
  fs::create_directories(sys_ / "devices" / "usb1" / "1-1" / "1-1:1.1" / "ttyUSB4");
  fs::create_directory_symlink(sys_ / "devices" / "usb1" / "1-1" / "1-1:1.1" / "ttyUSB4",
                               driver_ / "ttyUSB4");

  auto backend = LinuxBackend::ForSysfs(sys_, dev_);
  EXPECT_EQ(ListedSerials(*backend),
            (std::vector<std::string>{"A50285BI", "FT4XYZA", "FT4XYZB", "ttyUSB3"}));

  FT_HANDLE handle = nullptr;
  ASSERT_EQ(backend->OpenEx("FT4XYZB", FT_OPEN_BY_SERIAL_NUMBER, &handle), FT_OK);
  DWORD written = 0;
  EXPECT_EQ(backend->Write(handle, "\x3A\x0A", 2, &written), FT_OK);
  EXPECT_EQ(b1.Receive(2), "\x3A\x0A");

  // The latency timer of the port's device is set to 1 ms through sysfs.
  struct stat info {};
  ASSERT_EQ(::stat(b1.slave().c_str(), &info), 0);
  const fs::path device =
      sys_ / "dev" / "char" /
      (std::to_string(major(info.st_rdev)) + ":" + std::to_string(minor(info.st_rdev))) / "device";
  fs::create_directories(device);
  std::ofstream(device / "latency_timer") << "16\n";
  EXPECT_EQ(backend->SetLowLatency(handle), FT_OK);
  EXPECT_EQ(work_.ReadFile(fs::relative(device / "latency_timer", work_.path()).string()), "1");
  EXPECT_EQ(backend->Close(handle), FT_OK);
}

TEST_F(SysfsTest, NoDriverFolderMeansNoConverter) {
  fs::remove_all(sys_);
  auto backend = LinuxBackend::ForSysfs(sys_, dev_);
  DWORD count = 99;
  EXPECT_EQ(backend->CreateDeviceInfoList(&count), FT_OK);
  EXPECT_EQ(count, 0u);
}

}  // namespace
}  // namespace acqd
