// Binding helpers shared by the open API's request records.
#pragma once

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "common/core/error.h"
#include "common/web/bind.h"

namespace vek::openapi {

// An id or number of 32 bits: outside 0..4294967295 the binder fails with
// kValidationFailed.
inline void BindUint32(web::Binder& b, const char* name, uint32_t& out) {
  int64_t v = out;
  b.Int(name, v).Min(0).Max(std::numeric_limits<uint32_t>::max());
  out = static_cast<uint32_t>(v);
}

// The member `name` when it is a JSON object (as given or as a JSON text),
// else null.
inline nlohmann::json ObjectParam(const nlohmann::json& params,
                                  const char* name) {
  nlohmann::json out;
  web::Binder b(params);
  b.Json(name, out);
  if (!b.status() || !out.is_object()) return nullptr;
  return out;
}

// A request record of the open API that is a console record on a route of
// its own: `Self` (which names its own kMeta) derives from
// ConsoleRecord<Self, Console> and so has Console's fields and binding,
// failures and all.
template <typename Self, typename Console>
struct ConsoleRecord : Console {
  static Result<Self> Bind(const nlohmann::json& params) {
    ASSIGN_OR_RETURN(Console bound, Console::Bind(params));
    Self out;
    static_cast<Console&>(out) = std::move(bound);
    return out;
  }
};

}  // namespace vek::openapi
