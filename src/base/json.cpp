#include "base/json.h"

#include <cstdio>
#include <sys/stat.h>

#include <rapidjson/error/en.h>

namespace acqd {

rapidjson::Document ParseJson(std::string_view text) {
  rapidjson::Document document;
  document.Parse<rapidjson::kParseIterativeFlag>(text.data(), text.size());
  if (document.HasParseError()) {
    throw JsonParseError(document.GetErrorOffset(), GetParseError_En(document.GetParseError()));
  }
  return document;
}

std::string JsonParseError::Describe(std::string_view file) const {
  return std::string(file) + ": json parse error at byte " + std::to_string(offset_) + ": " +
         reason_;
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

std::optional<std::string_view> GetString(const rapidjson::Value& object, const char* name) {
  const rapidjson::Value* value = FindMember(object, name);
  if (value == nullptr || !value->IsString()) return std::nullopt;
  return std::string_view(value->GetString(), value->GetStringLength());
}

ReadResult ReadTextFile(const char* path, std::string& text, std::size_t limit) {
  std::FILE* file = std::fopen(path, "r");
  if (file == nullptr) return ReadResult::kCannotOpen;
  struct stat info {};
  if (fstat(fileno(file), &info) == 0 && static_cast<std::size_t>(info.st_size) > limit) {
    std::fclose(file);
    return ReadResult::kTooLarge;
  }
  text.clear();
  char chunk[4096];
  std::size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
    text.append(chunk, got);
    if (text.size() > limit) {  // grew while being read
      std::fclose(file);
      return ReadResult::kTooLarge;
    }
  }
  std::fclose(file);
  return ReadResult::kOk;
}

}  // namespace acqd
