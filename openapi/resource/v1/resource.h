// Request of the open API's resource download (tag "Resource").
#pragma once

#include "api/system/v1/resource.h"
#include "common/web/router.h"
#include "openapi/bind.h"

namespace vek::openapi::resource::v1 {

inline constexpr char kTag[] = "Resource";

// Answered with the file itself, not the envelope. Only the text before the
// first "." of the key names the resource ("abc.png" is "abc"), as on the
// console's route.
struct GetResourceReq
    : ConsoleRecord<GetResourceReq, api::system::v1::GetResourceReq> {
  static constexpr web::RouteMeta kMeta{"/resources/{key}", "GET",
                                        "Download an uploaded file", kTag};
};

}  // namespace vek::openapi::resource::v1
