// The map-feature operations of sLocation.
#include "common/core/log.h"
#include "internal/location/logic/helpers.h"
#include "internal/location/logic/location.h"

namespace vek::location {

namespace {

// Feature documents are stored as JSON text; an empty one as "{}".
std::string PropertiesText(const Json& properties) {
  return detail::DocumentText(properties, "{}");
}

// Turns a stored row into the outward form, decoding the JSON text of the properties.
MapFeature FeatureOf(const dao::MapFeatureRow& row) {
  MapFeature f;
  f.Id = static_cast<uint32_t>(row.id);
  f.MapId = row.map_id;
  f.Type = row.type;
  f.Properties = detail::DocumentOf(row.properties);
  return f;
}

// Builds the row to store. New features leave the id at 0; a batch update passes the id of the
// feature it means.
dao::MapFeatureRow RowOf(uint32_t map_id, const MapFeatureParam& p,
                         int64_t id = 0) {
  return {id, map_id, p.Type, PropertiesText(p.Properties)};
}

}  // namespace

// Fills `out` with every row read, then removes surplus "map" features of a single map. The
// records still include the rows deleted by this call, and when the deletion fails its error is
// returned beside a complete `out`.
Status sLocation::SearchFeature(const Context& ctx,
                                const SearchMapFeatureInput& in,
                                SearchMapFeatureOutput& out) {
  // Cleared first, so a failed read does not leave records of an earlier search behind.
  out = {};
  ASSIGN_OR_RETURN(std::vector<dao::MapFeatureRow> rows,
                   features_.Search(ctx, in.MapIds, in.Type));
  out.Records.reserve(rows.size());
  for (const auto& r : rows) out.Records.push_back(FeatureOf(r));
  // The clean-up below does not tell maps apart: with maps 5 and 6 in one result, the "map"
  // feature of 6 would count as surplus of 5. It therefore runs only when exactly one map was
  // asked for; an empty list means all maps.
  if (in.MapIds.size() != 1) return OkStatus();

  // A map keeps one "map" feature: the later ones of a single-map search go.
  std::vector<int64_t> surplus;
  bool first = true;
  // The first "map" row in result order stays. Rows 1 "map", 2 "area", 3 "map" give surplus {3}; a
  // search for "area" alone finds none.
  for (const auto& r : rows) {
    if (r.type != kFeatureTypeMap) continue;
    if (!first) surplus.push_back(r.id);
    first = false;
  }
  if (surplus.empty()) return OkStatus();
  for (int64_t id : surplus) {
    VLOG_WARN("map {} has more than one map feature: deleting feature {}",
              in.MapIds[0], id);
  }
  return features_.DeleteIds(ctx, surplus);
}

Result<LoadMapFeatureOutput> sLocation::LoadFeature(
    const Context& ctx, const LoadMapFeatureInput& in) {
  ASSIGN_OR_RETURN(std::optional<dao::MapFeatureRow> row,
                   features_.ById(ctx, in.Id));
  LoadMapFeatureOutput out;
  // An id that matches no row is not an error: Record stays empty.
  if (row) out.Record = FeatureOf(*row);
  return out;
}

Result<AddMapFeatureOutput> sLocation::AddFeature(
    const Context& ctx, const AddMapFeatureInput& in) {
  // A second "map" feature for the same map is not stored, yet the call succeeds with Id 0, so a
  // caller must look at the id to know. Other types may repeat freely.
  if (in.Type == kFeatureTypeMap) {
    ASSIGN_OR_RETURN_AS(auto existing,
                        features_.FirstId(ctx, in.MapId, kFeatureTypeMap),
                        Code::kInternalError);
    if (existing != 0) return AddMapFeatureOutput{};
  }
  ASSIGN_OR_RETURN_AS(auto id, features_.Insert(ctx, RowOf(in.MapId, in)),
                      Code::kInternalError);
  return AddMapFeatureOutput{static_cast<uint32_t>(id)};
}

Result<UpdateMapFeatureOutput> sLocation::UpdateFeature(
    const Context& ctx, const UpdateMapFeatureInput& in) {
  // in.MapId is not passed on: an update changes type and properties but cannot move a feature to
  // another map.
  RETURN_IF_ERROR(
      features_.Update(ctx, in.Id, in.Type, PropertiesText(in.Properties)));
  return UpdateMapFeatureOutput{};
}

Result<DeleteMapFeatureOutput> sLocation::DeleteFeature(
    const Context& ctx, const DeleteMapFeatureInput& in) {
  RETURN_IF_ERROR(features_.DeleteIds(ctx, {int64_t{in.Id}}));
  return DeleteMapFeatureOutput{};
}

Result<BatchAddMapFeatureOutput> sLocation::BatchAddFeature(
    const Context& ctx, const BatchAddMapFeatureInput& in) {
  std::vector<dao::MapFeatureRow> rows;
  rows.reserve(in.Features.size());
  // Unlike AddFeature, no check for an existing "map" feature is made here; a later search of that
  // single map removes the surplus.
  for (const auto& f : in.Features) rows.push_back(RowOf(in.MapId, f));
  RETURN_IF_ERROR_AS(features_.InsertAll(ctx, rows), Code::kInternalError);
  return BatchAddMapFeatureOutput{};
}

Result<BatchUpdateMapFeatureOutput> sLocation::BatchUpdateFeature(
    const Context& ctx, const BatchUpdateMapFeatureInput& in) {
  if (in.MapId == 0 || in.Features.empty()) {
    return Error(Code::kInvalidParameter);
  }
  std::vector<dao::MapFeatureRow> rows;
  rows.reserve(in.Features.size());
  for (const auto& f : in.Features) {
    // Checked for every feature before the database is touched, so one incomplete feature refuses
    // the whole batch.
    if (f.Id == 0 || f.Type.empty()) return Error(Code::kInvalidParameter);
    rows.push_back(RowOf(in.MapId, f, f.Id));
  }
  // A known id gets only new properties and keeps its map and type; an unknown id is inserted as a
  // new row.
  RETURN_IF_ERROR_AS(features_.UpsertProperties(ctx, rows),
                     Code::kInternalError);
  return BatchUpdateMapFeatureOutput{};
}

Result<BatchDeleteMapFeatureOutput> sLocation::BatchDeleteFeature(
    const Context& ctx, const BatchDeleteMapFeatureInput& in) {
  // One filter is enough, but with neither the deletion would cover the whole table.
  if (in.Type.empty() && in.MapId == 0) return Error(Code::kInvalidParameter);
  RETURN_IF_ERROR(features_.DeleteWhere(ctx, in.Type, in.MapId));
  return BatchDeleteMapFeatureOutput{};
}

}  // namespace vek::location
