/*
 * Keeps maps and their buildings: saving, deleting, searching and serving them. A save runs in
 * three steps. Assemble checks the request, stores and processes the source files and builds the
 * document; Write puts the rows and tiles into the database in one transaction; Publish then
 * refreshes the cache and announces the change. Deletions follow the same order, with the commit
 * before the cache and the event. Lookups by area id go through the cache, which the saves and
 * deletions keep current, while the other queries read the database.
 */
#include "internal/space_map/logic/space_map.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>

#include "common/core/log.h"
#include "common/utils/json/encode.h"
#include "common/utils/json/parse.h"
#include "internal/service/services.h"
#include "internal/space_map/model/reference_point.h"
#include "internal/space_map/model/style.h"

namespace vek::space_map {

namespace {

using Part = Properties::Part;

// A stored JSON text read back; null for an empty or unreadable one.
Json DecodeText(const std::string& text) {
  if (text.empty()) return nullptr;
  auto j = utils::ParseJson(text);
  return j ? std::move(*j) : Json();
}

// Gives an empty matrix when the entry is absent or not an array, so callers must not index it
// unchecked.
Affine ReadAffine(const std::optional<Json>& j) {
  Affine out;
  if (!j || !j->is_array()) return out;
  for (const auto& row : *j) out.push_back(Var(row).Float64s());
  return out;
}

// The map of a stored row with its placement.
SpaceMapWithParam ParseMapParam(const dao::SpaceMapRow& row) {
  const Properties doc = NewProperties(row.properties, row.id);
  SpaceMapWithParam m;
  m.id = row.id;
  m.uid = row.uid;
  m.param.name = row.name;
  m.param.area_id = row.area_id;
  m.param.properties = doc.GetMapParam().value_or(Json());
  m.param.user_data = DecodeText(row.user_data);
  // "metadata.local" holds the transform that leads to local coordinates, so it fills
  // lng_lat_to_local, and "metadata.lngLat" fills the other one.
  m.lng_lat_to_local = ReadAffine(doc.Get(Part::kStyle, "metadata.local"));
  m.local_to_lng_lat = ReadAffine(doc.Get(Part::kStyle, "metadata.lngLat"));
  return m;
}

std::vector<std::string> SourceUids(const Properties& doc) {
  std::vector<std::string> out;
  std::optional<Json> sources = doc.Get(Part::kParam, "sources");
  if (!sources || !sources->is_object()) return out;
  for (auto it = sources->begin(); it != sources->end(); ++it) {
    out.push_back(it.key());
  }
  return out;
}

Json PointsJson(const Points& points) {
  Json out = Json::array();
  for (const auto& p : points) out.push_back(p);
  return out;
}

// Moves the map `first` to the front, keeping the order of the others.
void MoveFirst(std::vector<SearchSpaceMap>& maps, uint32_t first) {
  // An id of 0 means that no first map has been chosen.
  if (first == 0) return;
  auto it =
      std::find_if(maps.begin(), maps.end(),
                   [&](const SearchSpaceMap& m) { return m.id == first; });
  // Rotating keeps the others in order: 4, 7, 9 with 9 first becomes 9, 4, 7. An id that is not in
  // the list changes nothing.
  if (it != maps.end()) std::rotate(maps.begin(), it, it + 1);
}

SearchSpaceMap Brief(const dao::SpaceMapRow& r) {
  return {r.id, r.name, r.is_deleted};
}

// Source uids named twice in one request would collide in the tile table.
Status CheckDistinctUids(const std::vector<SpaceMapSourceWithFile>& sources) {
  std::set<std::string_view> seen;
  for (const auto& s : sources) {
    // Sources without a uid may repeat, since processSource gives each a new one.
    if (s.source.uid.empty()) continue;
    if (!seen.insert(s.source.uid).second) {
      return Error(Code::kInvalidParameter, "duplicate map source uid");
    }
  }
  return OkStatus();
}

}  // namespace

Points DefaultSquareLngLat(double side) {
  const auto c =
      geo::CalImageCoordinates(kReferenceLng, kReferenceLat, side, side);
  Points out;
  for (const auto& p : c) out.push_back({p[0], p[1]});
  return out;
}

// The square around the origin, from its upper left corner clockwise: side 100 gives (-50, 50),
// (50, 50), (50, -50), (-50, -50). Use the same side for DefaultSquareLngLat, because translate
// pairs the two lists by index. Unlike here, buildMapLocal has its origin in the south-west
// corner.
Points DefaultSquareLocal(double side) {
  const double h = side / 2;
  return {{-h, h}, {h, h}, {h, -h}, {-h, -h}};
}

sSpaceMap::sSpaceMap(SpaceMapDeps deps) : deps_(std::move(deps)) {}

std::shared_ptr<sSpaceMap> NewSpaceMapService(
    std::shared_ptr<db::Connection> conn) {
  SpaceMapDeps d;
  d.buildings = std::make_shared<dao::SpaceBuildingDao>(conn);
  d.maps = std::make_shared<dao::SpaceMapDao>(conn);
  d.tiles = std::make_shared<dao::SpaceMapSourceTileDao>(conn);
  // Moved last, since the three objects above still need the pointer; moved earlier, they would
  // receive null.
  d.conn = std::move(conn);
  return std::make_shared<sSpaceMap>(std::move(d));
}

// Fills in missing area ids and registers the map setting, either of which can fail the start. A
// default map that cannot be made is only logged, so the service still comes up without it.
Status sSpaceMap::Init(const Context& ctx) {
  RETURN_IF_ERROR(deps_.maps->FillMissingAreaIds(ctx));
  system::AddConfigInput add;
  // The initial 0 stands for no chosen first map, which MoveFirst takes as leaving the order
  // alone.
  add.configs.push_back(
      {kMapConfigKey, Json{{kFirstMapKey, 0}}, Json{{"name", "map.config"}}});
  RETURN_IF_ERROR(service::Config().Add(ctx, add));
  if (Status st = UpdateDefaultMap(ctx); !st) {
    VLOG_WARN("default map not ensured: {}", st.error());
  }
  return OkStatus();
}

// What Assemble prepares and the later steps use. Write completes the ids for a new map, so
// Publish must run after it.
struct sSpaceMap::Assembly {
  // The row as it was before the save; empty for a new map and for a default map that does not
  // exist yet. Write takes the building from it, and Publish the former area id.
  std::optional<dao::SpaceMapRow> stored;
  Properties doc;
  // The sources the map had before, whose tiles Write deletes.
  std::vector<std::string> old_uids;
  std::vector<dao::SourceTileRow> tiles;
  // The decoding budget held by the tiles until they are written.
  std::vector<std::shared_ptr<const utils::Admission>> held;
  std::string properties_text;
  std::string user_data_text;
  // Both ids can be 0 until Write has inserted the row.
  uint32_t map_id = 0;
  uint32_t area_id = 0;
};

// Does the slow work before the transaction opens. `uploaded` is an argument and not part of the
// result, so that the caller learns of files stored before a failure.
Result<sSpaceMap::Assembly> sSpaceMap::Assemble(
    const Context& ctx, const AddOrUpdateSpaceMapInput& in,
    std::vector<std::string>& uploaded) {
  Assembly a;
  // The stored document, deleted or not.
  if (in.id > 0) {
    ASSIGN_OR_RETURN_AS(auto row, deps_.maps->ById(ctx, in.id),
                        Code::kInternalError);
    // A row without properties counts as missing, except for the default map, which may start from
    // an empty document. UpdateDefaultMap depends on that to create it.
    if (row && !row->properties.empty()) {
      a.doc = NewProperties(row->properties, in.id);
    } else if (in.id > kDefaultMapId) {
      return Error(Code::kInvalidParameter, "map not exist");
    }
    a.stored = std::move(row);
  }
  const Json& given = in.param.properties;
  // Missing, empty or non-object parameters become a bearing of 0.
  a.doc.SetMapParam(given.is_object() && !given.empty() ? given
                                                        : Json{{"bearing", 0}});
  // Read after the parameters have been set, so the corner lists of the request count and not
  // those stored before.
  const MapBounds bounds = parseMapBounds(a.doc);

  // Updates only: an update keeps the building of its stored row; map 1 is
  // compared with the building the request names (none for 0).
  if (in.id > 0) {
    const uint32_t building = a.stored && in.id > kDefaultMapId
                                  ? a.stored->building_id
                                  : in.building_id;
    // Checked before the sources are processed, so an overlap is refused without a file being
    // stored.
    RETURN_IF_ERROR(
        checkCoordinateRepeat(ctx, *deps_.maps, building, in.id, a.doc));
  }
  // Must be read before "sources" is replaced below, or the former uids and with them their tiles
  // would be lost track of.
  a.old_uids = SourceUids(a.doc);

  RETURN_IF_ERROR(CheckDistinctUids(in.sources));
  // The background comes first because layers are drawn in order and the sources' layers belong on
  // top of it.
  Json layers = Json::array({buildBackgroundLayer()});
  Json style_sources = Json::object(), data_sources = Json::object(),
       param_sources = Json::object();
  std::vector<std::optional<geo::Extent>> extents;
  for (const auto& s : in.sources) {
    // The document still has its former "sources" at this point, where processSource finds the
    // file of a source kept by uid.
    ASSIGN_OR_RETURN(SourceResult r,
                     processSource(ctx, deps_.handlers, a.doc, s));
    // Noted right away, so that a failure in a later source also takes this file back.
    if (!r.uploaded.empty()) uploaded.push_back(std::move(r.uploaded));
    const Properties& p = r.processed.source.Properties;
    param_sources[r.uid] = p.Param() ? *p.Param() : Json::object();
    style_sources[r.uid] = p.Style() ? *p.Style() : Json::object();
    data_sources[r.uid] = p.Data() ? *p.Data() : Json::object();
    for (auto& l : r.processed.layers) layers.push_back(std::move(l));
    for (auto& t : r.processed.source.Tiles) {
      a.tiles.push_back({r.uid, std::move(t.Zoom), std::move(t.X),
                         std::move(t.Y), std::move(t.Data)});
    }
    extents.push_back(r.processed.source.Extent);
    // `r` ends with this round of the loop, so the budget would be released while the tiles are
    // still in memory.
    if (r.processed.source.admission) {
      a.held.push_back(std::move(r.processed.source.admission));
    }
  }

  Points lng_lat, local;
  // Corners from the request win over the sources' extents. Without either, buildMapLngLat refuses
  // the save, so a map without sources must bring its own corners. Derived corners are written
  // into the document, so that they are stored with the map.
  if (bounds.lng_lat) {
    lng_lat = *bounds.lng_lat;
  } else {
    ASSIGN_OR_RETURN(lng_lat, buildMapLngLat(extents));
    a.doc.AddParam("map.lngLat", PointsJson(lng_lat));
  }
  if (bounds.local) {
    local = *bounds.local;
  } else {
    // Works from lng_lat whichever way it was found, so one missing list is enough to derive the
    // other.
    ASSIGN_OR_RETURN(local, buildMapLocal(lng_lat));
    a.doc.AddParam("map.local", PointsJson(local));
  }

  const std::vector<std::string> sources_path{"sources"};
  // These three come after the loop, which still reads the former entries, and before
  // processMapParam, which writes the minimum zoom only for a map with sources.
  a.doc.Add(Part::kParam, sources_path, std::move(param_sources));
  a.doc.Add(Part::kData, sources_path, std::move(data_sources));
  a.doc.Add(Part::kStyle, sources_path, std::move(style_sources));
  // A default map without sources has no layers at all, not even the background; DeleteMap leaves
  // it in the same state.
  a.doc.AddStyle("layers", in.id == kDefaultMapId && in.sources.empty()
                               ? Json::array()
                               : std::move(layers));
  RETURN_IF_ERROR(processMapParam(a.doc, lng_lat, local));

  ASSIGN_OR_RETURN(a.properties_text, utils::EncodeStandard(a.doc.ToJson()));
  ASSIGN_OR_RETURN(a.user_data_text, utils::EncodeStandard(in.param.user_data));
  a.map_id = in.id;
  // Without an area id the map's own id is used. For a new map that is still 0, which Write
  // replaces once the id is known.
  a.area_id = in.param.area_id != 0 ? in.param.area_id : in.id;
  return a;
}

// Writes building, map and tiles in one transaction, so a failure leaves none of them changed. It
// also sets the ids in `a` that Publish needs.
Status sSpaceMap::Write(const Context& ctx, const AddOrUpdateSpaceMapInput& in,
                        Assembly& a) {
  return deps_.conn->Transaction(ctx, [&](const Context& tx) -> Status {
    uint32_t building = in.building_id;
    // An existing map stays in the building of its row, whatever the request names. `stored` is
    // set here because Assemble refuses a missing row for these ids. With building 0, the default
    // map goes to the default building and a new map gets a building of its own, named after the
    // map.
    if (in.id > kDefaultMapId) {
      building = a.stored->building_id;
      if (building > kDefaultBuildingId) {
        RETURN_IF_ERROR(deps_.buildings->Restore(tx, building));
      }
    } else if (building == 0 && in.id == kDefaultMapId) {
      RETURN_IF_ERROR(deps_.buildings->InsertIfMissing(tx, kDefaultBuildingId,
                                                       in.param.name));
      building = kDefaultBuildingId;
    } else if (building == 0) {
      ASSIGN_OR_RETURN(building,
                       deps_.buildings->Insert(tx, in.param.name, "{}"));
    } else if (building > kDefaultBuildingId) {
      RETURN_IF_ERROR(deps_.buildings->Restore(tx, building));
    }

    dao::SpaceMapWrite w{building, in.param.name, a.area_id, a.properties_text,
                         a.user_data_text};
    if (in.id == 0) {
      ASSIGN_OR_RETURN(a.map_id, deps_.maps->Insert(tx, w));
      // The id exists only after the insert, so the area id takes a second write: a map inserted
      // as 12 without an area gets area 12.
      if (a.area_id == 0) {
        a.area_id = a.map_id;
        RETURN_IF_ERROR(deps_.maps->SetAreaId(tx, a.map_id, a.area_id));
      }
    } else if (in.id == kDefaultMapId) {
      // The default map has a fixed id but may have no row yet, so it is inserted or updated as
      // needed.
      RETURN_IF_ERROR(deps_.maps->Upsert(tx, in.id, w));
    } else {
      RETURN_IF_ERROR(deps_.maps->Update(tx, in.id, w));
    }

    // The deletion must come first: a kept source has the same uid as before, so deleting
    // afterwards would remove the tiles just written.
    RETURN_IF_ERROR(deps_.tiles->DeleteByUids(tx, a.old_uids));
    return deps_.tiles->InsertAll(tx, a.tiles);
  });
}

Status sSpaceMap::AddOrUpdate(const Context& ctx,
                              const AddOrUpdateSpaceMapInput& in) {
  // The files this save stored; a refused save takes them back.
  std::vector<std::string> uploaded;
  auto a = Assemble(ctx, in, uploaded);
  // Errors of Assemble reach the caller as they are, since many of them concern the request; those
  // of Write are turned into internal errors below.
  Status st = a ? Write(ctx, in, *a) : Status(a.error());
  if (!st) {
    // The files lie outside the database transaction, so rolling it back does not remove them.
    RemoveUploads(ctx, uploaded);
    return a ? InternalError(st.error()) : st.error();
  }
  return Publish(in, *a);
}

// Runs only after the commit, so neither the cache nor the event tells of a map that was not
// saved.
Status sSpaceMap::Publish(const AddOrUpdateSpaceMapInput& in, Assembly& a) {
  auto record = std::make_shared<SpaceMapWithParam>();
  record->id = a.map_id;
  record->param.name = in.param.name;
  record->param.area_id = a.area_id;
  record->param.properties = a.doc.GetMapParam().value_or(Json());
  record->param.user_data = in.param.user_data;
  record->lng_lat_to_local =
      ReadAffine(a.doc.Get(Part::kStyle, "metadata.local"));
  record->local_to_lng_lat =
      ReadAffine(a.doc.Get(Part::kStyle, "metadata.lngLat"));
  // When a map moves from area 5 to area 8, the entry under 5 would otherwise go on returning it.
  if (a.stored && a.stored->area_id != a.area_id) {
    cache_.Remove(a.stored->area_id);
  }
  // The record is stored without the map's uid, and LoadCacheMapByAreaId clears it too, so both
  // ways of filling the cache agree.
  cache_.Store(a.area_id, std::move(record));

  deps_.publish({in.id == 0 ? map_operate::Operate::kAdded
                            : map_operate::Operate::kUpdated,
                 {a.map_id}});
  return OkStatus();
}

Status sSpaceMap::AddSpaceBuilding(const Context& ctx,
                                   const AddSpaceBuildingInput& in) {
  ASSIGN_OR_RETURN(std::string props, utils::EncodeStandard(in.properties));
  RETURN_IF_ERROR_AS(deps_.buildings->Insert(ctx, in.name, props),
                     Code::kInternalError);
  return OkStatus();
}

Status sSpaceMap::UpdateSpaceBuilding(const Context& ctx,
                                      const UpdateSpaceBuildingInput& in) {
  RETURN_IF_ERROR_AS(deps_.buildings->Rename(ctx, in.id, in.name),
                     Code::kInternalError);
  return OkStatus();
}

// The default map is emptied and keeps its row; other maps are soft-deleted. A missing map counts
// as success and sends no event.
Status sSpaceMap::DeleteMap(const Context& ctx, const DeleteSpaceMapInput& in) {
  ASSIGN_OR_RETURN(std::optional<dao::SpaceMapRow> row,
                   deps_.maps->ById(ctx, in.id));
  if (!row) return OkStatus();
  Status st;
  if (in.id == kDefaultMapId) {
    Properties doc = NewProperties(row->properties, row->id);
    const std::vector<std::string> sources_path{"sources"};
    for (Part part : {Part::kParam, Part::kData, Part::kStyle}) {
      doc.Add(part, sources_path, Json::object());
    }
    doc.AddStyle("layers", Json::array());
    // With the sources gone, the transforms are reset to the default square.
    RETURN_IF_ERROR(
        processMapParam(doc, DefaultSquareLngLat(), DefaultSquareLocal()));
    ASSIGN_OR_RETURN(std::string text, utils::EncodeStandard(doc.ToJson()));
    st = deps_.conn->Transaction(ctx, [&](const Context& tx) {
      return deps_.maps->SetProperties(tx, row->id, text);
    });
  } else {
    st = deps_.conn->Transaction(ctx, [&](const Context& tx) {
      return deps_.maps->SoftDelete(tx, row->id);
    });
  }
  RETURN_IF_ERROR_AS(st, Code::kInternalError);
  // Only after the commit, as a lookup before it could read the old row and cache it again.
  cache_.Remove(row->area_id);
  deps_.publish({map_operate::Operate::kDeleted, {in.id}});
  return OkStatus();
}

Status sSpaceMap::Delete(const Context& ctx,
                         const DeleteSpaceBuildingInput& in) {
  if (in.id == kDefaultBuildingId) {
    return Error(Code::kOperationFailed, kDefaultBuildingNotDeletable);
  }
  // Read before the deletion, because the area ids are needed for the cache afterwards. Maps
  // deleted earlier are included, so the event lists them too.
  ASSIGN_OR_RETURN(std::vector<dao::SpaceMapRow> maps,
                   deps_.maps->ByBuilding(ctx, in.id, true));
  // One transaction for both, so that no map is left live in a deleted building.
  Status st = deps_.conn->Transaction(ctx, [&](const Context& tx) -> Status {
    RETURN_IF_ERROR(deps_.buildings->SoftDelete(tx, in.id));
    return deps_.maps->SoftDeleteByBuilding(tx, in.id);
  });
  RETURN_IF_ERROR_AS(st, Code::kInternalError);
  // After the commit, so that a lookup in between cannot cache a map again.
  std::vector<uint32_t> ids;
  ids.reserve(maps.size());
  for (const auto& m : maps) {
    cache_.Remove(m.area_id);
    ids.push_back(m.id);
  }
  deps_.publish({map_operate::Operate::kDeleted, std::move(ids)});
  return OkStatus();
}

// Gives 0 when the setting is missing, is not an object or lacks the key, so a damaged setting
// affects just the order of the maps.
Result<uint32_t> sSpaceMap::FirstMapId(const Context& ctx) {
  system::QueryConfigOutput out;
  RETURN_IF_ERROR(
      service::Config().QueryCacheConfig(ctx, {{kMapConfigKey}, ""}, out));
  if (out.records.empty()) return uint32_t{0};
  const Json& v = out.records.front().value;
  if (!v.is_object()) return uint32_t{0};
  auto it = v.find(kFirstMapKey);
  return it == v.end() ? 0 : Var(*it).Uint32();
}

// Finds the building by its own id or, when that is 0, through one of its maps. What cannot be
// found gives an empty output and not an error.
Result<LoadSpaceBuildingOutput> sSpaceMap::Load(
    const Context& ctx, const LoadSpaceBuildingInput& in) {
  uint32_t building_id = in.id;
  if (building_id == 0) {
    if (in.map_id == 0) return LoadSpaceBuildingOutput{};
    ASSIGN_OR_RETURN(std::optional<dao::SpaceMapRow> map,
                     deps_.maps->ById(ctx, in.map_id));
    if (!map) return LoadSpaceBuildingOutput{};
    building_id = map->building_id;
  }
  // A lookup through a map includes deleted rows, because the map or its building may itself be
  // deleted.
  const bool include_deleted = in.include_deleted || in.id == 0;
  ASSIGN_OR_RETURN(std::optional<dao::SpaceBuildingRow> b,
                   deps_.buildings->ById(ctx, building_id, include_deleted));
  if (!b) return LoadSpaceBuildingOutput{};
  ASSIGN_OR_RETURN_AS(auto rows,
                      deps_.maps->ByBuilding(ctx, building_id, include_deleted),
                      Code::kInternalError);
  LoadSpaceBuildingOutput out;
  out.id = building_id;
  out.building = {b->name, DecodeText(b->properties), b->is_deleted};
  for (const auto& r : rows) out.maps.push_back(Brief(r));
  ASSIGN_OR_RETURN(uint32_t first, FirstMapId(ctx));
  MoveFirst(out.maps, first);
  return out;
}

Result<SearchSpaceBuildingsOutput> sSpaceMap::Search(
    const Context& ctx, const SearchSpaceBuildingsInput& in) {
  ASSIGN_OR_RETURN(
      std::vector<dao::SpaceBuildingRow> buildings,
      deps_.buildings->SearchByNamePrefix(ctx, in.query, in.include_deleted));
  SearchSpaceBuildingsOutput out;
  std::vector<uint32_t> ids;
  for (const auto& b : buildings) {
    out.records.push_back({b.id, b.name, b.is_deleted, {}});
    ids.push_back(b.id);
  }
  // Each match is returned in one go, so the total equals the number of records.
  out.page.total = static_cast<int64_t>(out.records.size());
  ASSIGN_OR_RETURN_AS(auto maps,
                      deps_.maps->ByBuildings(ctx, ids, in.include_deleted),
                      Code::kInternalError);
  for (const auto& m : maps) {
    // The maps come in one query for all the buildings and are handed out here, keeping the
    // query's order within each building.
    auto it = std::find_if(
        out.records.begin(), out.records.end(),
        [&](const SpaceBuilding& b) { return b.id == m.building_id; });
    if (it != out.records.end()) it->maps.push_back(Brief(m));
  }
  ASSIGN_OR_RETURN(uint32_t first, FirstMapId(ctx));
  for (auto& b : out.records) {
    // In a search the chosen first map is moved in the default building only, whereas Load does it
    // for whichever building it returns.
    if (b.id == kDefaultBuildingId) MoveFirst(b.maps, first);
  }
  return out;
}

Result<QuerySpaceMapOutput> sSpaceMap::QueryMap(const Context& ctx,
                                                const QuerySpaceMapInput& in) {
  ASSIGN_OR_RETURN_AS(auto rows, deps_.maps->Query(ctx, in.ids, in.uids),
                      Code::kInternalError);
  QuerySpaceMapOutput out;
  out.records.reserve(rows.size());
  for (const auto& r : rows) out.records.push_back(ParseMapParam(r));
  return out;
}

Result<LoadCacheMapByAreaIdOutput> sSpaceMap::LoadCacheMapByAreaId(
    const Context& ctx, const LoadCacheMapByAreaIdInput& in) {
  if (AreaCache::Record hit = cache_.Find(in.area_id)) {
    return LoadCacheMapByAreaIdOutput{std::move(hit)};
  }
  // Taken before the database is read, so that StoreIfUnchanged can notice a save or deletion made
  // meanwhile. Taken after the read, it would let an outdated row into the cache.
  const uint64_t generation = cache_.Generation();
  ASSIGN_OR_RETURN(std::optional<dao::SpaceMapRow> row,
                   deps_.maps->FirstLiveByAreaId(ctx, in.area_id));
  // An area without a map gets an empty record, which is cached as well, so repeated lookups of an
  // unknown area need not reach the database.
  auto record = std::make_shared<SpaceMapWithParam>();
  if (row) {
    *record = ParseMapParam(*row);
    record->uid.clear();
  }
  AreaCache::Record shared = std::move(record);
  cache_.StoreIfUnchanged(in.area_id, generation, shared);
  return LoadCacheMapByAreaIdOutput{std::move(shared)};
}

Result<LoadSpaceMapOutput> sSpaceMap::LoadMap(const Context& ctx,
                                              const LoadSpaceMapInput& in) {
  std::optional<dao::SpaceMapRow> row;
  if (in.id != 0) {
    ASSIGN_OR_RETURN(row, deps_.maps->ById(ctx, in.id));
  }
  if (!row) {
    // A missing default map is an empty output and not an error, which is how UpdateDefaultMap
    // sees that it has to create one. An id of 0 is refused without a query.
    if (in.id == kDefaultMapId) return LoadSpaceMapOutput{};
    return Error(Code::kInvalidParameter, "map not exist");
  }
  const Properties doc = NewProperties(row->properties, row->id);
  SpaceMapDetail d;
  d.id = row->id;
  d.param.name = row->name;
  d.param.area_id = row->area_id;
  d.param.properties = doc.GetMapParam().value_or(Json());
  d.param.user_data = DecodeText(row->user_data);
  std::optional<Json> sources = doc.Get(Part::kParam, "sources");
  if (sources && sources->is_object()) {
    for (auto it = sources->begin(); it != sources->end(); ++it) {
      // The source's own properties and its file key lie in different parts of the document and
      // are joined by uid. A source without a key is listed with an empty one.
      std::optional<Json> key =
          doc.Get(Part::kData, {"sources", it.key(), "resKey"});
      d.sources.push_back(
          {it.key(), it.value(), key ? Var(*key).String() : std::string()});
    }
  }
  return LoadSpaceMapOutput{std::move(d)};
}

Result<LoadSpaceMapStyleOutput> sSpaceMap::LoadStyle(
    const Context& ctx, const LoadSpaceMapStyleInput& in) {
  ASSIGN_OR_RETURN(std::optional<dao::SpaceMapRow> row,
                   deps_.maps->ById(ctx, in.id));
  if (!row) return LoadSpaceMapStyleOutput{};
  const Properties doc = NewProperties(row->properties, row->id);
  const Json* style = doc.Style();
  return LoadSpaceMapStyleOutput{
      ServedStyle(style ? *style : Json::object(), row->name, row->id)};
}

Result<LoadSpaceMapSourceTileOutput> sSpaceMap::LoadSourceTile(
    const Context& ctx, const LoadSpaceMapSourceTileInput& in) {
  ASSIGN_OR_RETURN(std::optional<std::string> data,
                   deps_.tiles->Load(ctx, in.uid, in.z, in.x, in.y));
  // A tile that does not exist is served as empty data, not as an error.
  return LoadSpaceMapSourceTileOutput{data.value_or(std::string())};
}

Status sSpaceMap::UpdateDefaultMap(const Context& ctx) {
  ASSIGN_OR_RETURN(LoadSpaceMapOutput existing, LoadMap(ctx, {kDefaultMapId}));
  // An existing default map is left as it is, so running this at each start changes nothing.
  if (existing.record) return OkStatus();
  AddOrUpdateSpaceMapInput in;
  in.id = kDefaultMapId;
  in.param.name = kDefaultMapName;
  // Both corner lists are given because the map has no sources to derive them from; without them
  // Assemble would refuse the save.
  in.param.properties = {{"lngLat", PointsJson(DefaultSquareLngLat())},
                         {"local", PointsJson(DefaultSquareLocal())}};
  return AddOrUpdate(ctx, in);
}

}  // namespace vek::space_map
