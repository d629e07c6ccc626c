// Lenient member readers of the location records' from_json: an absent or
// null member keeps the field's value; a member of another type reads by the
// Var rules (numbers from numeric texts, anything else as zero).
#pragma once

#include <cstdint>
#include <string>

#include "common/core/var.h"

namespace vek::location::json_read {

inline const Json* Member(const Json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() || it->is_null() ? nullptr : &*it;
}
inline void Read(const Json& j, const char* key, std::string& out) {
  if (const Json* m = Member(j, key)) out = Var(*m).String();
}
inline void Read(const Json& j, const char* key, uint32_t& out) {
  if (const Json* m = Member(j, key)) out = Var(*m).Uint32();
}
inline void Read(const Json& j, const char* key, Json& out) {
  if (const Json* m = Member(j, key)) out = *m;
}

}  // namespace vek::location::json_read
