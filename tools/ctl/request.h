// Building requests for settings/sensorSettings.txt: the part of acqd-ctl that knows the request
// format, apart from the files.
//
// - A sensor is addressed by its UIN as the sensor list shows it (unsigned decimal); the request
//   names its entry with the same 32 bits read as a signed number ("-1" for 4294967295).
// - A command block is given as hex bytes (code, length L, L payload bytes), blanks allowed
//   between bytes; its command text is eight filler characters and the bytes in upper-case hex.
//   A block whose L does not match its payload is refused, so the daemon never gets a block it
//   would cut or drop.
// - Layout names are the five that the daemon records ("int16", "int32", "str32", "2i32",
//   "3i32"), spelt exactly.
//
// Contract: pure functions, any thread.  Input that cannot make a valid request throws
// RequestError with a message fit for the user; nothing is half-built.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace acqd::ctl {

class RequestError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A UIN in unsigned decimal (0 to 4294967295, digits only); nothing for any other text.
std::optional<std::uint32_t> ParseUin(std::string_view text);

// The member name of `uin`'s entry in a request.
std::string RequestMemberName(std::uint32_t uin);

// The command block written as hex bytes ("53 03 01 01 01" or "5303010101").  Throws RequestError
// for anything that is not whole hex bytes, or whose length byte does not match its payload.
std::vector<std::uint8_t> ParseCommandHex(std::string_view text);

// The command text of `block`: "00000000" and two upper-case hex digits per byte.
std::string CommandText(const std::vector<std::uint8_t>& block);

bool IsLayoutName(std::string_view name);

// The recording's "fileName" from what the user gave: a trailing ".dat" is dropped (the daemon
// adds it).  Throws RequestError for a name that would leave the data folder.
std::string RecordingFileName(std::string_view given);

struct Entry {
  enum class Kind { kStart, kStop, kSend };
  Kind kind = Kind::kStop;
  std::uint32_t uin = 0;
  std::vector<std::uint8_t> command;  // kStart and kSend
  std::string file_name;              // kStart
  std::string layout;                 // kStart
  std::string request_id;             // echoed by acqd in settings/acqdStatus.json; "" for none
};

// The request: one member per entry, in the given order, as compact JSON.  An entry with a
// request id carries it as member "requestId", which acqd reports back with the entry's outcome.
std::string RequestJson(const std::vector<Entry>& entries);

}  // namespace acqd::ctl
