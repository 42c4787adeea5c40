/*
 * Wraps one COM port, opened for overlapped I/O, behind D2XX-style calls. Open sets the line raw
 * and builds the port with four manual-reset events. Every read or write is an overlapped request
 * whose wait also ends on the close event, and for Await on the wake event too. Read first drains
 * a receive queue that Await fills by reading the line straight into it, so the two take turns
 * under line_lock_ while rx_lock_ guards the queue bounds. Any request that fails with something
 * other than a cancel marks the port lost; usable() is then false and later calls return
 * FT_IO_ERROR.
 */
#include "platform/windows/com_port.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "log/log.h"
#include "platform/windows/win32.h"

namespace acqd {
namespace {

using Clock = std::chrono::steady_clock;

// The flow codes SetFlowControl accepts besides FT_FLOW_RTS_CTS; any other value is rejected there
// before the driver is touched.
constexpr std::uint16_t kFlowNone = 0x0000;
constexpr std::uint16_t kFlowDtrDsr = 0x0200;
constexpr std::uint16_t kFlowXonXoff = 0x0400;
// The stop-bit code that SetDataCharacteristics turns into TWOSTOPBITS; the only other value it
// accepts is FT_STOP_BITS_1.
constexpr UCHAR kStopBits2 = 2;
constexpr DWORD kDriverQueue = 65536;  // asked of the driver for each direction

HANDLE H(void* handle) { return static_cast<HANDLE>(handle); }

// Manual-reset, initially unset and unnamed; a failure gives nullptr, which Open checks once the
// port is built.
HANDLE NewEvent() { return ::CreateEventW(nullptr, TRUE, FALSE, nullptr); }

// Raw: every byte passes unchanged both ways, and a line error never stops the I/O.
void MakeRaw(DCB& dcb) {
  dcb.fBinary = TRUE;
  dcb.fParity = FALSE;
  dcb.Parity = NOPARITY;
  dcb.ByteSize = 8;
  dcb.StopBits = ONESTOPBIT;
  dcb.fOutxCtsFlow = FALSE;
  dcb.fOutxDsrFlow = FALSE;
  // DTR and RTS stay asserted here; SetFlowControl switches one of them to handshake mode only
  // when that flow control is asked for.
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  dcb.fDsrSensitivity = FALSE;
  dcb.fTXContinueOnXoff = TRUE;
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  dcb.fErrorChar = FALSE;
  dcb.fNull = FALSE;
  dcb.fRtsControl = RTS_CONTROL_ENABLE;
  dcb.fAbortOnError = FALSE;
}

// Milliseconds left until `deadline`, rounded up so a wait never ends just short of it, and 0 once
// it has passed; e.g. 2.3 ms left gives 3.
int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

FT_STATUS ComPort::Open(const std::string& name, const std::string& serial,
                        std::shared_ptr<ComPort>* port) {
  const std::wstring path = L"\\\\.\\" + win::Widen(name);
  // Share mode 0 makes the open exclusive; overlapped mode is needed because every wait pairs an
  // event with CancelIoEx.
  win::Handle handle(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr));
  if (!handle.valid()) return FT_DEVICE_NOT_OPENED;
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  // The current state is read first so MakeRaw changes only its own fields, and the driver's baud
  // rate stays as it was.
  if (!::GetCommState(handle.get(), &dcb)) return FT_DEVICE_NOT_OPENED;
  MakeRaw(dcb);
  // A read waits for its first byte without limit and returns once the line has been quiet for
  // 1 ms after a byte (or the buffer is full); every limit on a wait is the caller's own.  (The
  // documented "return what is there" setting, MAXDWORD interval and multiplier, waits for the
  // whole count under wine, so the interval form is the one that behaves the same on both.)
  COMMTIMEOUTS timeouts{};
  // Every other field stays zero, so writes have no total time-out either; Write's own wait is
  // their only limit.
  timeouts.ReadIntervalTimeout = 1;
  ::SetupComm(handle.get(), kDriverQueue, kDriverQueue);  // a request the driver may round
  if (!::SetCommState(handle.get(), &dcb) || !::SetCommTimeouts(handle.get(), &timeouts)) {
    return FT_DEVICE_NOT_OPENED;
  }
  ::PurgeComm(handle.get(), PURGE_RXCLEAR | PURGE_TXCLEAR);
  // From here the ComPort owns the handle and its destructor closes it; the events are made in the
  // constructor.
  port->reset(new ComPort(handle.Release(), name, serial));
  // A failed CreateEventW leaves a null member; resetting the pointer runs the destructor, which
  // closes the handle and each event that is not null.
  if (!(*port)->read_done_ || !(*port)->write_done_ || !(*port)->wake_ || !(*port)->closed_event_) {
    port->reset();
    return FT_DEVICE_NOT_OPENED;
  }
  return FT_OK;
}

ComPort::ComPort(void* handle, std::string name, std::string serial)
    : handle_(handle),
      read_done_(NewEvent()),
      write_done_(NewEvent()),
      wake_(NewEvent()),
      closed_event_(NewEvent()),
      name_(std::move(name)),
      serial_(std::move(serial)) {}

// Runs only when the last reference goes; Close() merely signals, so a call still holding a
// reference never sees these handles closed.
ComPort::~ComPort() {
  for (void* handle : {handle_, read_done_, write_done_, wake_, closed_event_}) {
    if (handle != nullptr) ::CloseHandle(H(handle));
  }
}

void ComPort::MarkLost() {
  // exchange lets only the first thread to see a failure write the log line, however many see it
  // at once.
  if (lost_.exchange(true)) return;
  LogF(0, "Converter %s is gone", serial_.c_str());
}

ComPort::LineRead ComPort::ReadLine(std::uint8_t* into, DWORD count, int timeout_ms, bool wakeable,
                                    DWORD* got) {
  *got = 0;
  OVERLAPPED read{};
  // read_done_ is shared by every line read, which is why callers hold line_lock_; being
  // manual-reset, it may still be set from the previous read, so it is cleared first.
  read.hEvent = H(read_done_);
  ::ResetEvent(read.hEvent);
  if (!::ReadFile(H(handle_), into, count, nullptr, &read) &&
      ::GetLastError() != ERROR_IO_PENDING) {
    MarkLost();
    return LineRead::kFailed;
  }
  // Order decides the result: WAIT_OBJECT_0 is the read, +1 the close, +2 the wake; a count of 2
  // leaves the wake event out of the wait.
  HANDLE waits[3] = {read.hEvent, H(closed_event_), H(wake_)};
  const DWORD result = ::WaitForMultipleObjects(wakeable ? 3 : 2, waits, FALSE,
                                                timeout_ms < 0 ? INFINITE : DWORD(timeout_ms));
  // With bWaitAll FALSE the lowest signalled index is reported, so a finished read counts as done
  // even when close or wake were also set.
  const bool done = result == WAIT_OBJECT_0;
  // A wait that ended otherwise takes its read back; what the read took until then is kept.
  if (!done) ::CancelIoEx(H(handle_), &read);
  ::DWORD moved = 0;
  // Wait TRUE also waits for a cancel to land, so the driver has finished with the stack
  // OVERLAPPED and the buffer before this returns; a cancelled read still reports its bytes.
  if (!::GetOverlappedResult(H(handle_), &read, &moved, TRUE)) {
    if (::GetLastError() != ERROR_OPERATION_ABORTED) {
      MarkLost();  // unplugged, or the far end hung up (error 109 under wine)
      return LineRead::kFailed;
    }
  }
  *got = moved;
  // Bytes win over every other outcome: a read cancelled by close or wake that carries data still
  // reports kGot.
  if (moved > 0) return LineRead::kGot;
  // A read that completed empty, or a wait that ran out, is kTimeout; close or wake with no bytes
  // is kWoken.
  if (done || result == WAIT_TIMEOUT) return LineRead::kTimeout;
  return LineRead::kWoken;
}

template <typename Change>
FT_STATUS ComPort::ChangeState(Change change) {
  if (!usable()) return FT_IO_ERROR;
  // Two setters cannot read the same DCB and have one overwrite the other's change.
  MutexLock hold(settings_lock_);
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!::GetCommState(H(handle_), &dcb)) return FT_IO_ERROR;
  change(dcb);
  if (!::SetCommState(H(handle_), &dcb)) {
    return ::GetLastError() == ERROR_INVALID_PARAMETER ? FT_INVALID_PARAMETER : FT_IO_ERROR;
  }
  return FT_OK;
}

FT_STATUS ComPort::SetBaudRate(ULONG baud) {
  // Zero is refused before the driver is asked; any other rate is left for SetCommState to accept
  // or reject.
  if (baud == 0) return FT_INVALID_PARAMETER;
  return ChangeState([&](DCB& dcb) { dcb.BaudRate = baud; });
}

FT_STATUS ComPort::SetDataCharacteristics(UCHAR bits, UCHAR stop, UCHAR parity) {
  // Only 7 or 8 data bits pass; e.g. 5 bits returns FT_INVALID_PARAMETER and leaves the line
  // unchanged.
  if (bits != FT_BITS_8 && bits != 7) return FT_INVALID_PARAMETER;
  if (stop != FT_STOP_BITS_1 && stop != kStopBits2) return FT_INVALID_PARAMETER;
  if (parity > SPACEPARITY) return FT_INVALID_PARAMETER;  // the D2XX codes are Windows' own
  return ChangeState([&](DCB& dcb) {
    dcb.ByteSize = bits;
    dcb.StopBits = stop == kStopBits2 ? TWOSTOPBITS : ONESTOPBIT;
    dcb.Parity = parity;
    // Parity checking is on for every parity except none, so odd, even, mark and space are all
    // checked on input.
    dcb.fParity = parity != NOPARITY;
  });
}

FT_STATUS ComPort::SetFlowControl(std::uint16_t flow, UCHAR xon, UCHAR xoff) {
  if (flow != kFlowNone && flow != FT_FLOW_RTS_CTS && flow != kFlowDtrDsr && flow != kFlowXonXoff) {
    return FT_INVALID_PARAMETER;
  }
  return ChangeState([&](DCB& dcb) {
    dcb.fOutxCtsFlow = flow == FT_FLOW_RTS_CTS;
    // RTS becomes the handshake line only for RTS/CTS and otherwise returns to asserted as MakeRaw
    // set it; DTR is handled the same way for DTR/DSR.
    dcb.fRtsControl = flow == FT_FLOW_RTS_CTS ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
    dcb.fOutxDsrFlow = flow == kFlowDtrDsr;
    dcb.fDtrControl = flow == kFlowDtrDsr ? DTR_CONTROL_HANDSHAKE : DTR_CONTROL_ENABLE;
    dcb.fOutX = dcb.fInX = flow == kFlowXonXoff;
    // The XON and XOFF characters change only in that mode; any other mode keeps the driver's
    // previous ones.
    if (flow == kFlowXonXoff) {
      dcb.XonChar = static_cast<char>(xon);
      dcb.XoffChar = static_cast<char>(xoff);
    }
  });
}

FT_STATUS ComPort::SetTimeouts(ULONG read_ms, ULONG write_ms) {
  if (!usable()) return FT_IO_ERROR;
  // Only stored: Read and Write load them when they start, so a call already waiting keeps its old
  // limit.
  read_timeout_ms_ = read_ms;
  write_timeout_ms_ = write_ms;
  return FT_OK;
}

FT_STATUS ComPort::Purge(ULONG mask) {
  if (!usable()) return FT_IO_ERROR;
  const bool rx = (mask & FT_PURGE_RX) != 0;
  const bool tx = (mask & FT_PURGE_TX) != 0;
  // A mask with neither bit set succeeds without doing anything.
  if (!rx && !tx) return FT_OK;
  if (rx) {
    MutexLock hold(rx_lock_);
    queue_begin_ = queue_end_ = 0;
    queued_ = 0;
  }
  const DWORD what = (rx ? PURGE_RXCLEAR : 0) | (tx ? PURGE_TXCLEAR : 0);
  return ::PurgeComm(H(handle_), what) ? FT_OK : FT_IO_ERROR;
}

DWORD ComPort::TakeQueuedLocked(std::uint8_t* into, DWORD count) {
  // queue_end_ never falls below queue_begin_, so the difference is the fill; e.g. begin 10, end
  // 30, count 8 copies 8 and leaves begin 18 with 12 queued.
  const std::size_t taken = std::min<std::size_t>(count, queue_end_ - queue_begin_);
  std::memcpy(into, queue_.get() + queue_begin_, taken);
  queue_begin_ += taken;
  // queued_ mirrors the fill so Await can check for bytes without taking rx_lock_.
  queued_ = queue_end_ - queue_begin_;
  return static_cast<DWORD>(taken);
}

FT_STATUS ComPort::QueueStatus(DWORD* rx_queue, DWORD* tx_queue) {
  *rx_queue = 0;
  *tx_queue = 0;
  if (!usable()) return FT_IO_ERROR;
  ::DWORD errors = 0;
  COMSTAT state{};
  // ClearCommError clears any line error and also returns the driver's queue counts; a failure
  // here is taken to mean the device is gone.
  if (!::ClearCommError(H(handle_), &errors, &state)) {
    MarkLost();
    return FT_IO_ERROR;
  }
  MutexLock hold(rx_lock_);
  // Only one source is reported: the local fill when it is non-zero, otherwise the driver's count;
  // e.g. 12 queued and 100 in the driver reports 12.
  const std::size_t queued = queue_end_ - queue_begin_;
  *rx_queue = queued > 0 ? static_cast<DWORD>(queued) : state.cbInQue;
  *tx_queue = state.cbOutQue;
  return FT_OK;
}

FT_STATUS ComPort::Read(void* buffer, DWORD count, DWORD* read) {
  *read = 0;
  if (!usable()) return FT_IO_ERROR;
  auto* bytes = static_cast<std::uint8_t*>(buffer);
  DWORD done = 0;
  {
    // Queued bytes are taken under rx_lock_ alone, before waiting for the line, so they are handed
    // out even while another reader holds it.
    MutexLock hold(rx_lock_);
    done = TakeQueuedLocked(bytes, count);
  }
  const ULONG timeout_ms = read_timeout_ms_.load();
  // The deadline is fixed once for the whole call; each line read gets only the time that remains.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  // Read waits here while Await or another Read is on the line, because they share read_done_ and
  // Await may be reading into the queue's memory.
  MutexLock line(line_lock_);
  while (done < count) {
    DWORD got = 0;
    const LineRead outcome = ReadLine(bytes + done, count - done,
                                      timeout_ms == 0 ? -1 : RemainingMs(deadline), false, &got);
    done += got;
    // A close or loss seen between reads returns FT_IO_ERROR, with the bytes already moved still
    // reported.
    if (outcome == LineRead::kFailed || !usable()) {
      *read = done;
      return FT_IO_ERROR;
    }
    // On kGot the loop reads again for the rest; e.g. count 10 with 4 bytes then a pause gives
    // kGot with 4, and the next read waits for 6 in the time left.
    if (outcome != LineRead::kGot && timeout_ms != 0 && Clock::now() >= deadline) break;
  }
  *read = done;
  return FT_OK;
}

FT_STATUS ComPort::Write(const void* buffer, DWORD count, DWORD* written) {
  *written = 0;
  if (!usable()) return FT_IO_ERROR;
  // The write event is shared, so writes run one at a time.
  MutexLock hold(write_lock_);
  OVERLAPPED write{};
  write.hEvent = H(write_done_);
  ::ResetEvent(write.hEvent);
  if (!::WriteFile(H(handle_), buffer, count, nullptr, &write) &&
      ::GetLastError() != ERROR_IO_PENDING) {
    MarkLost();
    return FT_IO_ERROR;
  }
  const ULONG timeout_ms = write_timeout_ms_.load();
  HANDLE waits[2] = {write.hEvent, H(closed_event_)};
  // A write time-out of 0 waits without limit; then only completion or close ends the wait.
  const DWORD result =
      ::WaitForMultipleObjects(2, waits, FALSE, timeout_ms == 0 ? INFINITE : timeout_ms);
  if (result != WAIT_OBJECT_0) ::CancelIoEx(H(handle_), &write);
  ::DWORD moved = 0;
  // A cancelled write is no failure: its moved bytes are reported and the call returns FT_OK, or
  // FT_IO_ERROR if the port was closed meanwhile.
  const bool ok = ::GetOverlappedResult(H(handle_), &write, &moved, TRUE) ||
                  ::GetLastError() == ERROR_OPERATION_ABORTED;
  *written = moved;
  if (!ok) {
    MarkLost();
    return FT_IO_ERROR;
  }
  return usable() ? FT_OK : FT_IO_ERROR;
}

void ComPort::AttachEvent(AutoResetEvent* event) {
  MutexLock hold(event_lock_);
  // A different event attached before is detached so it stops waiting on this port; attaching the
  // same event again simply re-attaches it.
  if (event_ != nullptr && event_ != event) event_->SetSource(nullptr);
  event_ = nullptr;
  // Close sets closed_ before taking event_lock_, so an attach either sees closed_ and stops or is
  // undone by Close; nullptr only detaches.
  if (event == nullptr || closed_) return;
  // shared_from_this works because Open only ever creates the port inside a shared_ptr.
  event->SetSource(shared_from_this());
  event_ = event;
}

bool ComPort::Await(int timeout_ms) {
  if (queued_.load() > 0 && usable()) return true;  // bytes already taken from the line
  if (!usable()) {
    // A lost or closed port no longer releases the waiter: it sleeps until woken.
    ::WaitForSingleObject(H(wake_), timeout_ms < 0 ? INFINITE : DWORD(timeout_ms));
    return false;
  }
  // Taking line_lock_ waits out any Read or Await in progress; the queue is then checked again
  // because another Await may have filled it.
  MutexLock line(line_lock_);
  {
    MutexLock hold(rx_lock_);
    if (queue_end_ > queue_begin_) return true;
  }
  // The line is read straight into the empty queue: nothing else fills it while line_lock_ is
  // held, and every taker reads only between queue_begin_ and queue_end_, which say empty until
  // the read is done.
  DWORD got = 0;
  // Wakeable, so Wake() or Close() ends the wait; one read brings at most kQueueSize bytes.
  const LineRead outcome = ReadLine(queue_.get(), kQueueSize, timeout_ms, true, &got);
  if (got > 0) {
    MutexLock hold(rx_lock_);
    // The bounds are set only after the read has completed, so no taker ever sees bytes that were
    // still being written.
    queue_begin_ = 0;
    queue_end_ = got;
    queued_ = got;
    return true;
  }
  return outcome == LineRead::kFailed;  // a lost port releases its waiter once
}

// The event stays set until ClearWake, so every Await that starts meanwhile returns at once.
void ComPort::Wake() { ::SetEvent(H(wake_)); }

void ComPort::ClearWake() { ::ResetEvent(H(wake_)); }

bool ComPort::CheckAlive() {
  if (!usable()) return false;
  ::DWORD errors = 0;
  COMSTAT state{};
  if (!::ClearCommError(H(handle_), &errors, &state)) {
    MarkLost();
    return false;
  }
  return true;
}

void ComPort::Close() {
  // closed_ is set before the close event, so every waiter it wakes sees usable() as false.
  closed_ = true;
  {
    MutexLock hold(event_lock_);
    if (event_ != nullptr) event_->SetSource(nullptr);
    event_ = nullptr;
  }
  ::SetEvent(H(closed_event_));
}

}  // namespace acqd
