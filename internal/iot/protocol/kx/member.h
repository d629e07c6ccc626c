// Reading members of the documents the encoders receive, without copying
// them (a firmware image can be tens of megabytes).
#pragma once

#include <string_view>

#include "common/core/var.h"

namespace vek::iot::kx {

// The member `key` of `doc`; null when `doc` is no document or has no such
// member.
inline const Json& Member(const Json& doc, std::string_view key) {
  static const Json* const kNull = new Json();  // never destroyed
  if (!doc.is_object()) return *kNull;
  auto it = doc.find(key);
  return it == doc.end() ? *kNull : *it;
}

}  // namespace vek::iot::kx
