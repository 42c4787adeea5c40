/*
 * Validates the user's pieces of a request (UIN text, hex command block, recording name) and
 * serialises a list of Entry values into the request JSON. The parsers throw RequestError before
 * anything is built, so RequestJson only sees values that have already passed them. RequestJson
 * writes each entry under RequestMemberName and each command block through CommandText.
 */
#include "ctl/request.h"

#include "files/daemon_status.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cctype>
#include <charconv>

#include "files/recording_name.h"

namespace acqd::ctl {
namespace {

// Value of one hex digit in either case; -1 marks any other character, and ParseCommandHex rejects
// the whole group on it.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Only space and tab separate byte groups; any other whitespace, a line end included, is not a hex
// digit and makes ParseCommandHex throw.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::optional<std::uint32_t> ParseUin(std::string_view text) {
  // Ten digits are enough for 4294967295. Longer text is refused before conversion, so the 64-bit
  // value below cannot overflow. Leading zeros pass: "0000000042" gives 42.
  if (text.empty() || text.size() > 10) return std::nullopt;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  // Ten digits can reach 9999999999, which is beyond 32 bits: 4294967296 is refused here.
  if (value > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

std::string RequestMemberName(std::uint32_t uin) {
  // The same bits read as signed: 4294967295 gives "-1", 2147483648 gives "-2147483648", and
  // values up to 2147483647 stay unchanged.
  return std::to_string(static_cast<std::int32_t>(uin));
}

std::vector<std::uint8_t> ParseCommandHex(std::string_view text) {
  std::vector<std::uint8_t> block;
  std::size_t at = 0;
  while (at < text.size()) {
    if (IsBlank(text[at])) {
      ++at;
      continue;
    }
    // A group of digits between blanks must be whole bytes: "5 303" is a typing error, not 53 03.
    std::size_t end = at;
    while (end < text.size() && !IsBlank(text[end])) ++end;
    const std::string_view group = text.substr(at, end - at);
    for (const char c : group) {
      if (HexDigit(c) < 0) {
        throw RequestError("bad hex '" + std::string(group) + "': only hex digits and blanks");
      }
    }
    if (group.size() % 2 != 0) {
      throw RequestError("bad hex '" + std::string(group) + "': an odd number of digits");
    }
    for (std::size_t i = 0; i < group.size(); i += 2) {
      // Pairs of digits, high digit first: "5303" gives 0x53 then 0x03, and "53 03" gives the same
      // bytes.
      block.push_back(static_cast<std::uint8_t>(HexDigit(group[i]) * 16 + HexDigit(group[i + 1])));
    }
    at = end;
  }
  if (block.size() < 2) {
    throw RequestError("a command block needs at least its code and its length byte");
  }
  const std::size_t payload = block.size() - 2;
  // Byte 1 is the length. "53 03 01 01 01" has 5 bytes and a payload of 3, so it matches; "53 04
  // 01 01 01" throws. A one-byte length caps a block at 257 bytes.
  if (block[1] != payload) {
    throw RequestError("the length byte says " + std::to_string(block[1]) + " payload bytes, but " +
                       std::to_string(payload) + " follow");
  }
  return block;
}

std::string CommandText(const std::vector<std::uint8_t>& block) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text = "00000000";
  for (const std::uint8_t byte : block) {
    // High half then low half of each byte: {0x53,0x03,0x01,0x01,0x01} gives "000000005303010101".
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xF];
  }
  return text;
}

bool IsLayoutName(std::string_view name) {
  return name == "int16" || name == "int32" || name == "str32" || name == "2i32" || name == "3i32";
}

std::string RecordingFileName(std::string_view given) {
  std::string name(given);
  // Only a lower-case ".dat" after at least one character is dropped: "run.dat" becomes "run",
  // while ".dat" alone and "run.DAT" stay as given.
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".dat") == 0)
    name.resize(name.size() - 4);
  if (!RecordingPath(name)) {
    throw RequestError("bad recording name '" + VisibleText(given) +
                       "': it must stay inside the data folder (no '..', not absolute, not empty)");
  }
  return name;
}

std::string RequestJson(const std::vector<Entry>& entries) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.StartObject();
  for (const Entry& entry : entries) {
    const std::string name = RequestMemberName(entry.uin);
    writer.Key(name.c_str(), static_cast<rapidjson::SizeType>(name.size()));
    writer.StartObject();
    // Every entry carries "start", and its value selects the kind: 1 for kStart, 0 for kStop, 2
    // for kSend. Only kStart adds fileName and structFormat.
    writer.Key("start");
    switch (entry.kind) {
      case Entry::Kind::kStart:
        writer.Int(1);
        writer.Key("fileName");
        writer.String(entry.file_name);
        writer.Key("command");
        writer.String(CommandText(entry.command));
        writer.Key("structFormat");
        writer.String(entry.layout);
        break;
      case Entry::Kind::kStop:
        writer.Int(0);
        break;
      case Entry::Kind::kSend:
        writer.Int(2);
        writer.Key("command");
        writer.String(CommandText(entry.command));
        break;
    }
    // An empty request id writes no member, so acqd has no id to echo for this entry.
    if (!entry.request_id.empty()) {
      writer.Key(kRequestIdMember);
      writer.String(entry.request_id);
    }
    writer.EndObject();
  }
  writer.EndObject();
  // GetSize bounds the copy, so the result does not rely on a terminator.
  return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace acqd::ctl
