// Reading the daemon's JSON files without ever crashing on their content.
//
// Every JSON reader of the daemon goes through these helpers:
// - ParseJson parses with the strict default grammar (one root value, no comments, no trailing
//   commas) but iteratively, so deeply nested input cannot overflow the stack.  A parse error
//   throws JsonParseError, whose what() is "json parse error" and which carries the byte offset
//   and RapidJSON's reason.
// - Members are looked up by name with FindMember; a member that is missing, or whose value has
//   another JSON type than the one asked for, reads as absent (std::nullopt).  Nothing here ever
//   reaches RapidJSON's assertions.
// - ReadTextFile reads a whole file; it reports "cannot open" and "too large" apart, so callers
//   can keep their own rules for both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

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

// The member `name` of `object`; nullptr when `object` is not an object or has no such member.
// Of duplicate names the first one counts.
const rapidjson::Value* FindMember(const rapidjson::Value& object, const char* name);

// The member as a signed 32-bit integer; absent when missing or not an integer in that range.
std::optional<std::int32_t> GetInt(const rapidjson::Value& object, const char* name);

// The member as a string (embedded NUL bytes kept); absent when missing or not a string.
std::optional<std::string_view> GetString(const rapidjson::Value& object, const char* name);

enum class ReadResult { kOk, kCannotOpen, kTooLarge };

// Reads the whole file at `path` into `text`.  A file larger than `limit` bytes is not read.
ReadResult ReadTextFile(const char* path, std::string& text,
                        std::size_t limit = static_cast<std::size_t>(-1));

}  // namespace acqd
