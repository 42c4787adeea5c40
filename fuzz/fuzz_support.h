// Shared set-up of the fuzz targets: a scratch working folder and a silent log.
//
// Each target runs many inputs in one process.  Prepare() (from LLVMFuzzerInitialize) makes a fresh
// scratch folder with settings/ and data/ under the system's temporary folder, makes it the
// working directory (the daemon's files are relative to it), removes it again at exit, and
// silences the console: no logs/ folder exists, so log entries go nowhere.  Frames are built into
// buffers of exactly their own size, so AddressSanitizer sees any read past a frame's end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

namespace acqd::fuzz {

void Prepare();
const std::filesystem::path& Scratch();
// Removes everything in data/ (the recordings of the previous input).
void ClearData();

// Reads the fuzz input front to back; past its end every read gives 0.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::uint32_t U32() {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(Byte()) << (8 * i);
    return value;
  }
  // Up to `count` bytes (fewer at the end).
  std::vector<std::uint8_t> Bytes(std::size_t count);
  std::vector<std::uint8_t> Rest() { return Bytes(size_ - at_); }
  bool Empty() const { return at_ >= size_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// ':' seq type L payload L '\n' in a buffer of exactly that size (payload cut to 255 bytes).
std::unique_ptr<std::uint8_t[]> BuildFrame(std::uint8_t type,
                                           const std::vector<std::uint8_t>& payload);

}  // namespace acqd::fuzz
