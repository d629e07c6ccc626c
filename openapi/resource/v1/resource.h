// Request of the open API's resource download (tag "Resource").
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "common/core/error.h"
#include "common/web/router.h"

namespace vek::openapi::resource::v1 {

inline constexpr char kTag[] = "Resource";

// Answered with the file itself, not the envelope. Only the text before the
// first "." of the key names the resource ("abc.png" is "abc").
struct GetResourceReq {
  static constexpr web::RouteMeta kMeta{"/resources/{key}", "GET",
                                        "Download an uploaded file", kTag};
  std::string key;
  static Result<GetResourceReq> Bind(const nlohmann::json& params);
};

}  // namespace vek::openapi::resource::v1
