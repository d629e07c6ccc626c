/*
 * Binds the location routes to a web group and translates between the request types of the API and
 * those of the location service. Bind calls one method per topic, and each handler builds a
 * service input, calls the operation and turns its output into JSON or a bare status. Errors leave
 * a handler early through the macros, so no response is built after a failure. The handlers
 * capture nothing and look the service up on every call, so they hold no state between requests.
 */
#include "internal/location/controller/controller.h"

#include <string>

#include "api/location/v1/location.h"
#include "internal/location/controller/route.h"

namespace vek::location {

namespace v1 = api::location::v1;
using controller::NullRoute;
using controller::Require;
using controller::Route;

namespace {

// Carries over type and properties only. Callers set the ids themselves, since those belong to the
// derived input types.
MapFeatureParam ToParam(const v1::MapFeatureParam& f) {
  return {f.type, f.properties};
}

v1::MapFeatureParam ToRecord(const MapFeatureParam& f) {
  return {f.Type, f.Properties};
}

}  // namespace

void ControllerV1::Bind(web::Group& g) const {
  BindFeatures(g);
  BindMapDevices(g);
  BindTools(g);
  BindCoordinates(g);
}

void ControllerV1::BindFeatures(web::Group& g) const {
  Route<v1::LoadLocationGroupTagsReq>(
      g,
      [](const Context& ctx,
         const v1::LoadLocationGroupTagsReq&) -> Result<Json> {
        LoadLocationGroupTagsOutput out;
        RETURN_IF_ERROR(service::Location().LoadGroupTags(ctx, {}, out));
        v1::LoadLocationGroupTagsRes res;
        for (const auto& grp : out.Groups) {
          v1::LoadGroupTags t;
          t.tags = grp.Tags;
          t.names = grp.Names;
          res.groups.push_back(std::move(t));
        }
        return res.ToJson();
      });
  NullRoute<v1::UpdateLocationGroupTagsReq>(
      g,
      [](const Context& ctx,
         const v1::UpdateLocationGroupTagsReq& req) -> Status {
        UpdateLocationGroupTagsInput in;
        // Only the tags of each group are passed on to the update, while the load route above
        // answers names as well.
        for (const auto& grp : req.groups) in.Groups.push_back({grp.tags});
        return controller::StatusOf(
            service::Location().UpdateGroupTags(ctx, in));
      });

  Route<v1::SearchFeaturesReq>(
      g,
      [](const Context& ctx, const v1::SearchFeaturesReq& req) -> Result<Json> {
        // An absent id arrives as 0, so this refuses a search without a map before the service is
        // called.
        RETURN_IF_ERROR(Require({req.map_id != 0}));
        SearchMapFeatureOutput out;
        RETURN_IF_ERROR(service::Location().SearchFeature(
            ctx, {{req.map_id}, req.type}, out));
        v1::SearchFeaturesRes res;
        for (const auto& f : out.Records) {
          v1::MapFeature r;
          // The cast assigns just the base part of the record; the id is a field of the derived
          // type and is filled in separately.
          static_cast<v1::MapFeatureParam&>(r) = ToRecord(f);
          r.id = f.Id;
          res.records.push_back(std::move(r));
        }
        return res.ToJson();
      });
  Route<v1::AddFeatureReq>(
      g, [](const Context& ctx, const v1::AddFeatureReq& req) -> Result<Json> {
        AddMapFeatureInput in;
        static_cast<MapFeatureParam&>(in) = ToParam(req.feature);
        in.MapId = req.map_id;
        ASSIGN_OR_RETURN(AddMapFeatureOutput out,
                         service::Location().AddFeature(ctx, in));
        return v1::AddFeatureRes{out.Id}.ToJson();
      });
  NullRoute<v1::DeleteFeatureReq>(
      g, [](const Context& ctx, const v1::DeleteFeatureReq& req) -> Status {
        return controller::StatusOf(
            service::Location().DeleteFeature(ctx, {req.id}));
      });
  Route<v1::LoadFeatureReq>(
      g, [](const Context& ctx, const v1::LoadFeatureReq& req) -> Result<Json> {
        ASSIGN_OR_RETURN(
            LoadMapFeatureOutput out,
            service::Location().LoadFeature(ctx, {std::to_string(req.id)}));
        v1::LoadFeatureRes res;
        // When the service found no feature, the response's record stays unset and the route still
        // answers successfully.
        if (out.Record) res.record = ToRecord(*out.Record);
        return res.ToJson();
      });
  NullRoute<v1::UpdateFeatureReq>(
      g, [](const Context& ctx, const v1::UpdateFeatureReq& req) -> Status {
        // Checked before the input is built, so an update with id 0 never reaches the service.
        RETURN_IF_ERROR(Require({req.id != 0}));
        UpdateMapFeatureInput in;
        static_cast<MapFeatureParam&>(in) = ToParam(req.feature);
        in.Id = req.id;
        in.MapId = req.map_id;
        return controller::StatusOf(service::Location().UpdateFeature(ctx, in));
      });
}

}  // namespace vek::location
