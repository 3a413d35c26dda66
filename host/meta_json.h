// Reading the JSON of the daemon's meta records (net/meta_format.h): typed
// fields that are absent or of another type leave the output alone, and a
// catalog entry becomes a StreamInfo. Shared by the session layer and the
// JetStream reader, which meet the same records. Internal to the host
// libraries (not installed): it brings nlohmann-json with it.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "host/session.h"

namespace quorl::host::meta_json {

using Json = nlohmann::json;

inline bool GetU64(const Json& object, const char* key, uint64_t* out) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number_unsigned()) return false;
  *out = it->get<uint64_t>();
  return true;
}

inline bool GetI64(const Json& object, const char* key, int64_t* out) {
  const auto it = object.find(key);
  if (it == object.end()) return false;
  if (it->is_number_unsigned()) {
    const uint64_t v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(INT64_MAX)) return false;
    *out = static_cast<int64_t>(v);
    return true;
  }
  if (!it->is_number_integer()) return false;
  *out = it->get<int64_t>();
  return true;
}

inline void GetString(const Json& object, const char* key, std::string* out) {
  const auto it = object.find(key);
  if (it != object.end() && it->is_string()) *out = it->get_ref<const std::string&>();
}

// Reads one catalog entry; false when it has no usable wire id.
inline bool ReadEntry(const Json& j, StreamInfo* info) {
  if (!j.is_object()) return false;
  uint64_t wire = 0;
  if (!GetU64(j, "wire", &wire) || wire > 255) return false;
  info->wire = static_cast<uint8_t>(wire);
  info->id = static_cast<int64_t>(wire);
  GetI64(j, "id", &info->id);
  GetI64(j, "type", &info->type);
  GetI64(j, "pid", &info->pid);
  GetString(j, "program", &info->program);
  GetString(j, "name", &info->name);
  GetString(j, "encoding", &info->encodingName);
  GetString(j, "layout", &info->layoutText);
  GetString(j, "units", &info->units);
  info->encoding = EncodingFromName(info->encodingName);
  if (info->encoding == Encoding::kStruct) {
    DescriptionStatus s = ParseLayout(info->layoutText, &info->layout);
    if (s.ok()) s = ApplyUnits(info->units, &info->layout);
    info->layoutError = std::move(s.message);
  }
  return true;
}

}  // namespace quorl::host::meta_json
