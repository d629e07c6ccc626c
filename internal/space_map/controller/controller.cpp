/*
 * Connects the map and building requests to their routes. Each handler binds the request
 * parameters to a typed request, calls the controller method for it and turns the result into the
 * data of the answer. A failure in binding or in the method returns at once as the handler's
 * error. The methods do the work; the handlers differ mainly in how they pass uploaded files and
 * in what they answer on success.
 */
#include "internal/space_map/controller/controller.h"

#include <fmt/format.h>

namespace vek::space_map {

namespace v1 = api::space_map::v1;

// For map 12 this gives "/api/v1/maps/12/style.json". The path has no host, so a client resolves
// it against the server it is talking to.
std::string StyleUrl(uint32_t map_id) {
  return fmt::format("/api/v1/maps/{}/style.json", map_id);
}

namespace {

// The envelope's data of a handler that may answer without data.
template <typename T>
nlohmann::json DataOrNull(const std::optional<T>& v) {
  // A default-constructed json is null, so a handler without a result answers null rather than an
  // empty object.
  return v ? v->ToJson() : nlohmann::json();
}

}  // namespace

void ControllerV1::Bind(web::Group& g) const {
  // Checked before any route is added, so a controller without the tile fails at binding and not
  // in the middle of a request.
  if (!empty_raster_tile_) Panic("map controller without its empty tile");
  // Here and below, self is a copy of the controller made when the route is added. The handlers
  // therefore do not depend on this object staying alive, and later changes to its members do not
  // reach them.
  g.Add(v1::AddSpaceBuildingReq::kMeta,
        [self = *this](web::Ctx& c) -> Result<nlohmann::json> {
          ASSIGN_OR_RETURN(auto req,
                           v1::AddSpaceBuildingReq::Bind(c.request.params));
          RETURN_IF_ERROR(self.AddSpaceBuilding(c.context, req));
          return nlohmann::json();
        });
  g.Add(v1::SearchSpaceBuildingReq::kMeta,
        [self = *this](web::Ctx& c) -> Result<nlohmann::json> {
          ASSIGN_OR_RETURN(auto req,
                           v1::SearchSpaceBuildingReq::Bind(c.request.params));
          ASSIGN_OR_RETURN(auto res, self.SearchSpaceBuilding(c.context, req));
          return DataOrNull(res);
        });
  g.Add(v1::LoadSpaceBuildingReq::kMeta,
        [self = *this](web::Ctx& c) -> Result<nlohmann::json> {
          ASSIGN_OR_RETURN(auto req,
                           v1::LoadSpaceBuildingReq::Bind(c.request.params));
          ASSIGN_OR_RETURN(auto res, self.LoadSpaceBuilding(c.context, req));
          return res.ToJson();
        });
  g.Add(v1::UpdateSpaceBuildingReq::kMeta,
        [self = *this](web::Ctx& c) -> Result<nlohmann::json> {
          ASSIGN_OR_RETURN(auto req,
                           v1::UpdateSpaceBuildingReq::Bind(c.request.params));
          RETURN_IF_ERROR(self.UpdateSpaceBuilding(c.context, req));
          return nlohmann::json();
        });
  g.Add(v1::DeleteSpaceBuildingReq::kMeta,
        [self = *this](web::Ctx& c) -> Result<nlohmann::json> {
          ASSIGN_OR_RETURN(auto req,
                           v1::DeleteSpaceBuildingReq::Bind(c.request.params));
          RETURN_IF_ERROR(self.DeleteSpaceBuilding(c.context, req));
          return nlohmann::json();
        });
  g.Add(v1::AddSpaceMapReq::kMeta,
        [self = *this](web::Ctx& c) -> Result<nlohmann::json> {
          // The uploaded files are moved out of the request, so nothing after this may read
          // c.request.files. The bound request is then moved on in turn, which avoids copying the
          // file contents.
          ASSIGN_OR_RETURN(
              auto req, v1::AddSpaceMapReq::Bind(c.request.params,
                                                 std::move(c.request.files)));
          RETURN_IF_ERROR(self.AddSpaceMap(c.context, std::move(req)));
          // Adding and updating a map answer an empty object, while the building changes and the
          // map deletion answer null. Clients can see the difference.
          return nlohmann::json::object();
        });
  g.Add(v1::LoadSpaceMapReq::kMeta,
        [self = *this](web::Ctx& c) -> Result<nlohmann::json> {
          ASSIGN_OR_RETURN(auto req,
                           v1::LoadSpaceMapReq::Bind(c.request.params));
          ASSIGN_OR_RETURN(auto res, self.LoadSpaceMap(c.context, req));
          return DataOrNull(res);
        });
  // Takes the uploaded files over in the same way as adding a map.
  g.Add(v1::UpdateSpaceMapReq::kMeta,
        [self = *this](web::Ctx& c) -> Result<nlohmann::json> {
          ASSIGN_OR_RETURN(auto req,
                           v1::UpdateSpaceMapReq::Bind(
                               c.request.params, std::move(c.request.files)));
          RETURN_IF_ERROR(self.UpdateSpaceMap(c.context, std::move(req)));
          return nlohmann::json::object();
        });
  g.Add(v1::DeleteSpaceMapReq::kMeta,
        [self = *this](web::Ctx& c) -> Result<nlohmann::json> {
          ASSIGN_OR_RETURN(auto req,
                           v1::DeleteSpaceMapReq::Bind(c.request.params));
          RETURN_IF_ERROR(self.DeleteSpaceMap(c.context, req));
          return nlohmann::json();
        });
  g.Add(v1::LoadSpaceMapStyleReq::kMeta,
        [self = *this](web::Ctx& c) -> Result<nlohmann::json> {
          ASSIGN_OR_RETURN(auto req,
                           v1::LoadSpaceMapStyleReq::Bind(c.request.params));
          // Gets the whole web::Ctx, not just its context, and gives back only a status. The null
          // returned below is therefore not the style itself.
          RETURN_IF_ERROR(self.LoadSpaceMapStyle(c, req));
          return nlohmann::json();
        });
  g.Add(v1::LoadSpaceMapTileReq::kMeta,
        [self = *this](web::Ctx& c) -> Result<nlohmann::json> {
          ASSIGN_OR_RETURN(auto req,
                           v1::LoadSpaceMapTileReq::Bind(c.request.params));
          // Works like the style handler: the method is given c itself, and no tile data passes
          // through the returned JSON.
          RETURN_IF_ERROR(self.LoadSpaceMapTile(c, req));
          return nlohmann::json();
        });
}

}  // namespace vek::space_map
