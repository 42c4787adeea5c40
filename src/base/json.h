// Reading the daemon's JSON files without ever crashing on their content.
//
// Every JSON reader of the daemon goes through these helpers:
// - ParseJson parses with the strict default grammar (one root value, no comments, no trailing
//   commas) but iteratively, so deeply nested input cannot overflow the stack.  ParseJsonExact
//   also converts numbers with full precision, so a number reads as the double nearest to its
//   text (what another program wrote with a shortest round-trip format reads back bit for bit);
//   the library's full-precision code misbehaves on extreme numbers, so only the readers of the
//   daemon's own status files use it, not the readers of files others write.  A parse error throws
//   JsonParseError, whose what() is "json parse error" and which carries the byte offset and
//   RapidJSON's reason.
// - Members are looked up by name with FindMember; a member that is missing, or whose value has
//   another JSON type than the one asked for, reads as absent (std::nullopt).  Nothing here ever
//   reaches RapidJSON's assertions.
// - Duplicate member names: everywhere the first one counts (FindMember).  DuplicateMembers names
//   the others, so that every reader can log them.
// - Numbers where a whole number is meant: ReadInt tells a number with a fraction or exponent
//   form ("1.0", "1e3") and one out of range apart from a missing member, so readers can name it
//   in the log instead of taking it as absent.
// - ReadTextFile reads a whole file; it opens it without blocking and accepts only a regular file
//   (a FIFO or a device in its place is refused unread), reads at most `limit` bytes and reports
//   "cannot open", "not a regular file" and "too large" apart, so callers keep their own rules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <rapidjson/document.h>

namespace acqd {

// what() is always "json parse error"; where and why the text failed come with it.
class JsonParseError : public std::runtime_error {
 public:
  JsonParseError() : std::runtime_error("json parse error") {}
  JsonParseError(std::size_t offset, std::string reason)
      : std::runtime_error("json parse error"), offset_(offset), reason_(std::move(reason)) {}

  std::size_t offset() const { return offset_; }  // bytes from the start of the text
  const std::string& reason() const { return reason_; }
  // "<file>: json parse error at byte <offset>: <reason>", for the log and messages.
  std::string Describe(std::string_view file) const;

 private:
  std::size_t offset_ = 0;
  std::string reason_;
};

// Throws JsonParseError when `text` is not one strict JSON value.
rapidjson::Document ParseJson(std::string_view text);
// The same, numbers converted with full precision (see above).
rapidjson::Document ParseJsonExact(std::string_view text);

// Any JSON file the daemon reads is at most this large; a larger one is not read.
inline constexpr std::size_t kMaxJsonBytes = std::size_t{16} * 1024 * 1024;

// The member names that occur more than once in an object of `value` (searched through arrays and
// objects at any depth), each once, as a path: "name" for the root object, "outer.name" below a
// member, "[2].name" below an array element.
std::vector<std::string> DuplicateMembers(const rapidjson::Value& value);

// The value as JSON text, as the compact writer writes it ("1.0", "\"x\"", "[...]").
std::string JsonText(const rapidjson::Value& value);

// The member `name` of `object`; nullptr when `object` is not an object or has no such member.
// Of duplicate names the first one counts.
const rapidjson::Value* FindMember(const rapidjson::Value& object, const char* name);

// The member as a signed 32-bit integer; absent when missing or not an integer in that range.
std::optional<std::int32_t> GetInt(const rapidjson::Value& object, const char* name);

// The member as a string (embedded NUL bytes kept); absent when missing or not a string.
std::optional<std::string_view> GetString(const rapidjson::Value& object, const char* name);

// A member meant to hold a signed 32-bit whole number.
struct IntMember {
  enum Kind {
    kAbsent,      // no such member
    kInt,         // `value` holds it
    kFraction,    // a number written with a fraction or an exponent, e.g. 1.0
    kOutOfRange,  // a whole number beyond the 32-bit range
    kNotNumber,   // another JSON type
  };
  Kind kind = kAbsent;
  std::int32_t value = 0;
  const rapidjson::Value* raw = nullptr;  // the member's value unless kAbsent
};
IntMember ReadInt(const rapidjson::Value& object, const char* name);

// "<name> is <text>, not a whole number" and the like for a member that ReadInt did not take, for
// the log; empty for kAbsent and kInt.
std::string DescribeNotInt(const char* name, const IntMember& member);

enum class ReadResult { kOk, kCannotOpen, kNotRegular, kTooLarge };

// Reads the whole file at `path` into `text`.  A file larger than `limit` bytes is not read.  The
// file is opened non-blocking, so a FIFO without a writer or a device cannot hold the caller;
// anything but a regular file is kNotRegular.  After kCannotOpen errno tells why.
ReadResult ReadTextFile(const char* path, std::string& text, std::size_t limit = kMaxJsonBytes);

// "<path> is not a regular file but a FIFO" and the like, for the log.
std::string NotRegularText(const char* path);

}  // namespace acqd
