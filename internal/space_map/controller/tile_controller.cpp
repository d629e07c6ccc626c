/*
 * Answers two web requests: one writes a map's style as JSON, the other serves a single source
 * tile. The tile path turns the requested zoom, column and row into text, asks the space map
 * service for the bytes and then picks a content type. Bytes that are present decide their own
 * type; the suffix of the request counts only when the tile is empty.
 */
#include <charconv>
#include <string_view>

#include "common/utils/json/encode.h"
#include "common/web/serve_content.h"
#include "internal/service/services.h"
#include "internal/space_map/controller/controller.h"

namespace vek::space_map {

namespace v1 = api::space_map::v1;

namespace {

constexpr char kVectorTileType[] = "application/vnd.mapbox-vector-tile";

// The row before the first "." as an unsigned 32-bit number; 0 when it is
// not one.
uint32_t TileRow(std::string_view y_with_format) {
  // Without a dot, find returns npos and substr keeps the whole text, so "12" and "12.mvt" both
  // give row 12.
  const std::string_view digits =
      y_with_format.substr(0, y_with_format.find('.'));
  uint32_t y = 0;
  auto [p, ec] =
      std::from_chars(digits.data(), digits.data() + digits.size(), y);
  // from_chars stops at the first non-digit, so "12a" would pass as 12 without the check of p; ec
  // catches empty text and overflow.
  if (ec != std::errc() || p != digits.data() + digits.size()) return 0;
  return y;
}

// The format suffix: the text after the last ".", empty without one.
std::string_view TileSuffix(std::string_view y_with_format) {
  const size_t dot = y_with_format.rfind('.');
  return dot == std::string_view::npos ? std::string_view()
                                       : y_with_format.substr(dot + 1);
}

// By the PNG signature and the JPEG start-of-image marker.
const char* SniffedType(std::string_view bytes) {
  if (bytes.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (bytes.starts_with("\xff\xd8\xff")) return "image/jpeg";
  return "application/octet-stream";
}

}  // namespace

Status ControllerV1::LoadSpaceMapStyle(
    web::Ctx& c, const v1::LoadSpaceMapStyleReq& req) const {
  ASSIGN_OR_RETURN(LoadSpaceMapStyleOutput out,
                   service::SpaceMap().LoadStyle(c.context, {req.id}));
  // A missing style is no error; the response is left unwritten here.
  if (!out.style) return OkStatus();
  ASSIGN_OR_RETURN(std::string body, utils::EncodeStandard(*out.style));
  c.response.Write(200, "application/json", std::move(body));
  return OkStatus();
}

Status ControllerV1::LoadSpaceMapTile(
    web::Ctx& c, const v1::LoadSpaceMapTileReq& req) const {
  ASSIGN_OR_RETURN(
      LoadSpaceMapSourceTileOutput out,
      service::SpaceMap().LoadSourceTile(
          c.context, {req.uid, std::to_string(req.z), std::to_string(req.x),
                      std::to_string(TileRow(req.y_with_format))}));
  web::ContentOptions opts;
  opts.mtime_sec = clock_->NowSec();
  // This view borrows from out.data, so out has to stay alive through the ServeContent call.
  std::string_view body = out.data;
  if (!body.empty()) {
    opts.content_type = SniffedType(body);
  } else if (TileSuffix(req.y_with_format) == "mvt") {
    // The body stays empty: zero bytes are a valid vector tile without layers, whereas an image
    // needs the placeholder below.
    opts.content_type = kVectorTileType;
  } else {
    body = *empty_raster_tile_;
    opts.content_type = "image/png";
  }
  web::ServeContent(c, body, opts);
  return OkStatus();
}

}  // namespace vek::space_map
