// Helpers for the to_json / from_json of plain records: members left out of
// JSON when empty, and members read only when present. Header-only, pure,
// thread-safe.
#pragma once

#include <optional>
#include <string_view>

#include "common/core/var.h"

namespace vek::utils {

// True for JSON null and an empty text, list or object.
inline bool IsEmptyJson(const Json& v) {
  return v.is_null() ||
         ((v.is_string() || v.is_array() || v.is_object()) && v.empty());
}

// Sets `key` to `v` unless `v` is empty: JSON null or an empty text, list or
// object; an empty std::string, vector or map; an empty optional.
template <typename T>
void PutIfNotEmpty(Json& j, std::string_view key, const T& v) {
  if constexpr (std::is_same_v<T, Json>) {
    if (IsEmptyJson(v)) return;
    j[key] = v;
  } else if constexpr (requires { v.has_value(); }) {
    if (!v.has_value()) return;
    j[key] = *v;
  } else {
    if (v.empty()) return;
    j[key] = v;
  }
}

// Reads member `key` of the object `j` into `out` when it is present and not
// null; otherwise `out` keeps its value. A member of the wrong type throws
// nlohmann::json::exception.
template <typename T>
void ReadField(const Json& j, std::string_view key, T& out) {
  if (!j.is_object()) return;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  it->get_to(out);
}

}  // namespace vek::utils
