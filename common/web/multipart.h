// A strict parser of multipart/form-data bodies.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/error.h"
#include "common/web/ctx.h"

namespace vek::web {

struct MultipartForm {
  // Text fields: a name seen once is a string, a repeated name an array.
  nlohmann::json fields = nlohmann::json::object();
  // Parts with a filename, in body order; several may share a field name.
  std::vector<UploadedFile> files;
};

// Parses `body` with the boundary named in `content_type`. Every part needs a
// Content-Disposition of "form-data" with a name. kInvalidRequest when the
// boundary is missing, a part is malformed, or the closing delimiter is absent.
Result<MultipartForm> ParseMultipart(std::string_view content_type,
                                     std::string_view body);

}  // namespace vek::web
