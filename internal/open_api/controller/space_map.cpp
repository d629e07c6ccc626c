/*
 * Connects five read-only routes to the console's map handlers. Each request is parsed by
 * Req::Bind and run through a method that calls the proxy. The building and map methods wrap the
 * console's record as JSON in a RecordRes, while the style and tile methods hand over the whole
 * web::Ctx and return only a Status. The two lookups that may find nothing need AddOptionalRoute,
 * because AddRoute calls ToJson() directly on the result's value and an optional has none.
 */
#include "internal/open_api/controller/space_map.h"

#include <utility>

#include "internal/open_api/controller/route.h"

namespace vek::open_api::controller::space_map {

namespace v1 = openapi::space_map::v1;
namespace console = ::vek::api::space_map::v1;

namespace {

// A route whose data is left out when the handler found nothing.
template <typename Req, typename Handler>
void AddOptionalRoute(web::Group& g, Handler handler) {
  g.Add(Req::kMeta,
        [handler = std::move(handler)](web::Ctx& c) -> Result<nlohmann::json> {
          ASSIGN_OR_RETURN(Req req, Req::Bind(c.request.params));
          // An error leaves here, so below this line `res` is an optional that may be empty.
          ASSIGN_OR_RETURN(auto res, handler(c, req));
          // Finding nothing is a success that carries null JSON, not an error.
          if (!res) return nlohmann::json();
          return res->ToJson();
        });
}

}  // namespace

void ControllerV1::Bind(web::Group& g) const {
  // The routes are called after Bind has returned, so each lambda keeps its own copy, which shares
  // ownership of the proxy.
  const ControllerV1 self = *this;
  AddOptionalRoute<v1::SearchSpaceBuildingReq>(
      g, [self](web::Ctx& c, const auto& r) {
        return self.SearchSpaceBuilding(c.context, r);
      });
  AddRoute<v1::LoadSpaceBuildingReq>(g, [self](web::Ctx& c, const auto& r) {
    return self.LoadSpaceBuilding(c.context, r);
  });
  AddOptionalRoute<v1::LoadSpaceMapReq>(g, [self](web::Ctx& c, const auto& r) {
    return self.LoadSpaceMap(c.context, r);
  });
  AddRoute<v1::LoadSpaceMapStyleReq>(g, [self](web::Ctx& c, const auto& r) {
    return self.LoadSpaceMapStyle(c, r);
  });
  AddRoute<v1::LoadSpaceMapTileReq>(g, [self](web::Ctx& c, const auto& r) {
    return self.LoadSpaceMapTile(c, r);
  });
}

Result<std::optional<v1::RecordRes>> ControllerV1::SearchSpaceBuilding(
    const Context& ctx, const v1::SearchSpaceBuildingReq& req) const {
  ASSIGN_OR_RETURN(auto res, proxy_->SearchSpaceBuilding(ctx, req));
  // The empty optional is passed on as it is, for AddOptionalRoute to turn into an answer without
  // data.
  if (!res) return std::optional<v1::RecordRes>();
  return std::optional<v1::RecordRes>(v1::RecordRes{res->ToJson()});
}

Result<v1::RecordRes> ControllerV1::LoadSpaceBuilding(
    const Context& ctx, const v1::LoadSpaceBuildingReq& req) const {
  ASSIGN_OR_RETURN(console::LoadSpaceBuildingRes res,
                   proxy_->LoadSpaceBuilding(ctx, req));
  return v1::RecordRes{res.ToJson()};
}

Result<std::optional<v1::RecordRes>> ControllerV1::LoadSpaceMap(
    const Context& ctx, const v1::LoadSpaceMapReq& req) const {
  ASSIGN_OR_RETURN(auto res, proxy_->LoadSpaceMap(ctx, req));
  if (!res) return std::optional<v1::RecordRes>();
  return std::optional<v1::RecordRes>(v1::RecordRes{res->ToJson()});
}

Status ControllerV1::LoadSpaceMapStyle(
    web::Ctx& c, const v1::LoadSpaceMapStyleReq& req) const {
  return proxy_->LoadSpaceMapStyle(c, req);
}

Status ControllerV1::LoadSpaceMapTile(
    web::Ctx& c, const v1::LoadSpaceMapTileReq& req) const {
  return proxy_->LoadSpaceMapTile(c, req);
}

}  // namespace vek::open_api::controller::space_map
