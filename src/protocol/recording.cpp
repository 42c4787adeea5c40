// Sample records, the record buffer and the recording file of one sensor.
//
// A record is RecClock (uint32) followed by ValuesPerSample float32 values, all little-endian, no
// padding.  Records collect in RecBuffer and are appended to RecFileName in batches.  The file is
// opened (append, created when missing) only for the write and closed at once.
//
// Nothing recorded is lost on the way to the file:
// - A record never goes past the buffer's end: a full buffer is written out first; only when that
//   fails are newer records dropped, the older ones kept.
// - A short or failed write keeps the unwritten bytes, and only those, for the next try, so no
//   byte reaches the file twice.
// - Ending a recording (StopRecording, StartRecording, an identification, the Dev's teardown)
//   appends what is still buffered to the file it belongs to.
// Failures are logged once per streak of the same failure, naming the file.
#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>

#include "core/globals.h"
#include "device/dev.h"
#include "log/log.h"
#include "protocol/data_format.h"

namespace acqd {
namespace {

std::uint32_t RecordSize(std::int32_t valuesPerSample) {
  if (valuesPerSample < 1) valuesPerSample = 1;
  if (valuesPerSample > 3) valuesPerSample = 3;
  return 4 + 4 * static_cast<std::uint32_t>(valuesPerSample);
}

void PutU32(std::uint8_t* at, std::uint32_t value) {
  at[0] = static_cast<std::uint8_t>(value);
  at[1] = static_cast<std::uint8_t>(value >> 8);
  at[2] = static_cast<std::uint8_t>(value >> 16);
  at[3] = static_cast<std::uint8_t>(value >> 24);
}

const char* ErrorText(int error, char* buffer, std::size_t size) {
  return strerror_r(error, buffer, size);  // GNU form: returns the text
}

}  // namespace

void Dev::AppendRecord() {
  const std::uint32_t size = RecordSize(ValuesPerSample);
  if (RecFill + size > kRecBufferSize && !RecFlushBlocked) {
    if (!WriteBufferedRecords()) RecFlushBlocked = true;
  }
  if (RecFill + size > kRecBufferSize) {
    LogRecordingFailure(RecBufferFull, "Recording buffer full, newer records dropped for", 0);
    return;
  }
  std::uint8_t* at = RecBuffer + RecFill;
  PutU32(at, RecClock);
  for (std::uint32_t value = 0; value * 4 + 4 < size; ++value) {
    PutU32(at + 4 + 4 * value, std::bit_cast<std::uint32_t>(CurValues[value]));
  }
  RecFill += size;
}

void Dev::FlushRecords(std::uint32_t samples) {
  if (RecFlushBlocked) return;  // the file already failed during this packet
  // A recording stopped while the packet was handled (the sensor list clears Recording after an
  // identification) still has its records written, now.  The test adds a byte count and a sample
  // count, as the batching rule has it.
  if (Recording && RecFill + samples <= FlushThreshold) return;
  WriteBufferedRecords();
}

bool Dev::WriteBufferedRecords() {
  const int file = ::open(RecFileName.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (file < 0) {
    LogRecordingFailure(RecOpenFailing, "Cannot open recording file", errno);
    return false;
  }
  RecOpenFailing = false;
  std::uint32_t written = 0;
  int error = 0;
  while (written < RecFill) {
    const ssize_t n = ::write(file, RecBuffer + written, RecFill - written);
    if (n > 0) {
      written += static_cast<std::uint32_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      error = n < 0 ? errno : EIO;  // a write that makes no progress would never end
      break;
    }
  }
  ::close(file);
  if (written > 0) {
    std::memmove(RecBuffer, RecBuffer + written, RecFill - written);
    RecFill -= written;
  }
  if (RecFill > 0) {
    LogRecordingFailure(RecWriteFailing, "Cannot write recording file", error);
    return false;
  }
  RecWriteFailing = false;
  RecBufferFull = false;
  return true;
}

void Dev::LogRecordingFailure(bool& streak, const char* what, int error) {
  if (streak) return;
  streak = true;
  char buffer[200] = "";
  const char* reason = error != 0 ? ErrorText(error, buffer, sizeof buffer) : "no room";
  char text[1000];
  const int length =
      FormatText(text, sizeof text, "%s %s (%s); %u bytes of records held", what,
                 RecFileName.empty() ? "(no name)" : RecFileName.c_str(),
                 reason, RecFill);
  WriteLog(text, length < 0 ? 0 : static_cast<std::size_t>(length), 0);
}

void Dev::StartRecording(const std::string& recFileName, std::int32_t format,
                         std::uint32_t gridStep) {
  std::lock_guard<std::mutex> hold(StateLock);
  // What the previous recording still holds belongs to its own file.
  if (RecFill > 0 && !WriteBufferedRecords()) {
    char text[1000];
    const int length = FormatText(text, sizeof text,
                                  "Recording file %s: %u bytes of records could not be written "
                                  "and are dropped",
                                  RecFileName.c_str(), RecFill);
    WriteLog(text, length < 0 ? 0 : static_cast<std::size_t>(length), 0);
  }
  RecFileName = recFileName;
  RecFill = 0;
  RecClock = 0;
  CurValues[0] = 0;
  Format = format;
  ValuesPerSample = ValuesPerSampleFor(format, ValuesPerSample);
  RecOpenFailing = RecWriteFailing = RecBufferFull = false;  // a new file, a new streak
  FarAheadPackets = false;
  // The grid step is in place before Recording is: the reader never records on a 0 step.
  if (gridStep != 0) minPeriod.store(gridStep);
  Recording = true;
}

void Dev::StopRecording() {
  std::lock_guard<std::mutex> hold(StateLock);
  if (RecFill > 0) WriteBufferedRecords();
  Recording = false;
}

void Dev::EndRecordingForGood() {
  StopRecording();
  std::lock_guard<std::mutex> hold(StateLock);
  if (RecFill == 0) return;
  const std::uint32_t records = RecFill / RecordSize(ValuesPerSample);
  char text[1000];
  const int length = FormatText(text, sizeof text,
                                "Recording file %s: %u records could not be written and are "
                                "dropped",
                                RecFileName.empty() ? "(no name)" : RecFileName.c_str(), records);
  WriteLog(text, length < 0 ? 0 : static_cast<std::size_t>(length), 0);
  RecFill = 0;
}

Dev::SensorSnapshot Dev::ReadSensor() {
  std::lock_guard<std::mutex> hold(StateLock);
  return SensorSnapshot{BaudConfirmed.load(), FormatKnown.load(), Recording.load(), UIN.load(),
                        SensorType,           SensorSubType,      SensorId,         CurValues[0]};
}

}  // namespace acqd
