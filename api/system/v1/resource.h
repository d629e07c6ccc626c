// Requests and responses of the resource routes.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "common/core/error.h"
#include "common/web/router.h"

namespace vek::api::system::v1 {

// A multipart form with the file in the field "file".
struct UploadResourceReq {
  static constexpr web::RouteMeta kMeta{"/resources", "POST", "Upload a file",
                                        "resource"};
  static constexpr char kFileField[] = "file";
};
struct UploadResourceRes {
  std::string url;
  nlohmann::json ToJson() const { return {{"url", url}}; }
};

// Answered with the file itself, not the envelope. Only the text before the
// first "." of the key is used.
struct GetResourceReq {
  static constexpr web::RouteMeta kMeta{
      "/resources/{key}", "GET", "Download an uploaded file", "resource"};
  std::string key;
  static Result<GetResourceReq> Bind(const nlohmann::json& params);
};

}  // namespace vek::api::system::v1
