#include "base/json.h"

#include <cerrno>
#include <set>

#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "base/safe_open.h"

namespace acqd {
namespace {

void CollectDuplicates(const rapidjson::Value& value, const std::string& where,
                       std::vector<std::string>& found) {
  if (value.IsArray()) {
    std::size_t index = 0;
    for (const rapidjson::Value& element : value.GetArray()) {
      CollectDuplicates(element, where + "[" + std::to_string(index++) + "]", found);
    }
    return;
  }
  if (!value.IsObject()) return;
  const std::string prefix = where.empty() ? "" : where + ".";
  std::set<std::string> seen;
  std::set<std::string> reported;
  for (const auto& member : value.GetObject()) {
    const std::string name(member.name.GetString(), member.name.GetStringLength());
    if (!seen.insert(name).second && reported.insert(name).second) {
      found.push_back(prefix + name);
    }
    CollectDuplicates(member.value, prefix + name, found);
  }
}

// RapidJSON's full-precision conversion goes wrong for a zero written with a fraction or an
// exponent ("0e77" reads as about 1.3e263, and the library's code passes 0 to clz on the way). Such
// a document is read with the normal conversion, which gets zeros right (other numbers in it may
// then be a rounding step off).  `plain` holds numbers as text.
bool HasFractionalZero(const rapidjson::Value& plain) {
  if (plain.IsArray()) {
    for (const rapidjson::Value& element : plain.GetArray()) {
      if (HasFractionalZero(element)) return true;
    }
  } else if (plain.IsObject()) {
    for (const auto& member : plain.GetObject()) {
      if (HasFractionalZero(member.value)) return true;
    }
  } else if (plain.IsString()) {
    const std::string_view literal(plain.GetString(), plain.GetStringLength());
    // A zero written with a fraction or an exponent ("0.0", "0e77"); a plain "0" is an integer.
    const std::string_view digits = literal.substr(0, literal.find_first_of("eE"));
    return literal.find_first_of(".eE") != std::string_view::npos &&
           digits.find_first_not_of("-0.") == std::string_view::npos;
  }
  return false;
}

}  // namespace

rapidjson::Document ParseJson(std::string_view text) {
  rapidjson::Document document;
  document.Parse<rapidjson::kParseIterativeFlag>(text.data(), text.size());
  if (document.HasParseError()) {
    throw JsonParseError(document.GetErrorOffset(), GetParseError_En(document.GetParseError()));
  }
  return document;
}

rapidjson::Document ParseJsonExact(std::string_view text) {
  rapidjson::Document plain;  // numbers kept as text: no conversion runs
  plain.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag>(text.data(),
                                                                                      text.size());
  // A text that is not JSON is read with the normal conversion too: only its error is wanted.
  if (plain.HasParseError() || HasFractionalZero(plain)) return ParseJson(text);
  rapidjson::Document document;
  document.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseFullPrecisionFlag>(text.data(),
                                                                                      text.size());
  if (document.HasParseError()) {
    throw JsonParseError(document.GetErrorOffset(), GetParseError_En(document.GetParseError()));
  }
  return document;
}

std::string JsonParseError::Describe(std::string_view file) const {
  return std::string(file) + ": json parse error at byte " + std::to_string(offset_) + ": " +
         reason_;
}

std::vector<std::string> DuplicateMembers(const rapidjson::Value& value) {
  std::vector<std::string> found;
  CollectDuplicates(value, "", found);
  return found;
}

std::string JsonText(const rapidjson::Value& value) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  value.Accept(writer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

const rapidjson::Value* FindMember(const rapidjson::Value& object, const char* name) {
  if (!object.IsObject()) return nullptr;
  const auto member = object.FindMember(name);
  return member == object.MemberEnd() ? nullptr : &member->value;
}

std::optional<std::int32_t> GetInt(const rapidjson::Value& object, const char* name) {
  const rapidjson::Value* value = FindMember(object, name);
  if (value == nullptr || !value->IsInt()) return std::nullopt;
  return value->GetInt();
}

IntMember ReadInt(const rapidjson::Value& object, const char* name) {
  IntMember member;
  member.raw = FindMember(object, name);
  if (member.raw == nullptr) return member;
  if (member.raw->IsInt()) {
    member.kind = IntMember::kInt;
    member.value = member.raw->GetInt();
  } else if (member.raw->IsInt64() || member.raw->IsUint64()) {
    member.kind = IntMember::kOutOfRange;
  } else if (member.raw->IsNumber()) {
    member.kind = IntMember::kFraction;  // RapidJSON keeps every number with '.' or 'e' a double
  } else {
    member.kind = IntMember::kNotNumber;
  }
  return member;
}

std::string DescribeNotInt(const char* name, const IntMember& member) {
  const std::string shown = member.raw != nullptr ? JsonText(*member.raw) : "";
  const std::string head = std::string("\"") + name + "\" is " + shown.substr(0, 40);
  switch (member.kind) {
    case IntMember::kFraction:
      return head + ", a number with a fraction where a whole number is meant";
    case IntMember::kOutOfRange:
      return head + ", beyond the 32-bit range";
    case IntMember::kNotNumber:
      return head + ", not a number";
    case IntMember::kAbsent:
    case IntMember::kInt:
      break;
  }
  return "";
}

std::optional<std::string_view> GetString(const rapidjson::Value& object, const char* name) {
  const rapidjson::Value* value = FindMember(object, name);
  if (value == nullptr || !value->IsString()) return std::nullopt;
  return std::string_view(value->GetString(), value->GetStringLength());
}

ReadResult ReadTextFile(const char* path, std::string& text, std::size_t limit) {
  switch (const int error = ReadRegularFile(path, text, limit)) {
    case 0:
      return ReadResult::kOk;
    case kNotRegularFile:
      return ReadResult::kNotRegular;
    case EFBIG:
      return ReadResult::kTooLarge;
    default:
      errno = error;  // callers tell a missing file from others
      return ReadResult::kCannotOpen;
  }
}

std::string NotRegularText(const char* path) {
  return std::string(path) + " is " + FileKindText(path);
}

}  // namespace acqd
