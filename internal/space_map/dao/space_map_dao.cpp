/*
 * Reads and writes map rows. Every read ends in Select, which adds the ordering and converts the
 * columns; the methods above it only build a condition and its bound values. Updates of known rows
 * go through Set, while Insert and Upsert share the column list of FieldsOf. Deletion only sets a
 * flag, so each read has to decide whether flagged rows count.
 */
#include "internal/space_map/dao/space_map_dao.h"

#include <fmt/format.h>

#include "common/db/write.h"
#include "internal/space_map/model/space_map.h"

namespace vek::space_map::dao {

namespace {

// Select reads these columns back by name, so a new column has to be added here and in its loop.
constexpr char kSelect[] =
    "SELECT \"id\",\"building_id\",\"uid\",\"name\",\"area_id\","
    "\"properties\",\"user_data\",\"is_deleted\" FROM \"space_map\"";

uint32_t U32(const db::Value& v) { return static_cast<uint32_t>(db::AsInt(v)); }

// Leaves out "uid" and "is_deleted", which Insert and Upsert append themselves. Update does not
// use this list, because it contains "building_id" and would move the map to another building.
db::Fields FieldsOf(const SpaceMapWrite& w) {
  return {{"building_id", int64_t{w.building_id}},
          {"name", w.name},
          {"area_id", int64_t{w.area_id}},
          {"properties", w.properties},
          {"user_data", w.user_data}};
}

template <typename T>
std::vector<db::Value> Values(const std::vector<T>& list) {
  std::vector<db::Value> out;
  out.reserve(list.size());
  for (const auto& v : list) {
    // Integers are widened to the 64-bit type that the database values use. The braces reject
    // narrowing, so a list of uint64_t would not compile.
    if constexpr (std::is_integral_v<T>) {
      out.emplace_back(int64_t{v});
    } else {
      out.emplace_back(v);
    }
  }
  return out;
}

}  // namespace

std::string Placeholders(size_t n) {
  std::string out;
  out.reserve(n * 2);
  // The comma precedes every mark but the first, so 3 gives "?,?,?" and 0 gives an empty string.
  for (size_t i = 0; i < n; ++i) out += i ? ",?" : "?";
  return out;
}

// The text of `where` goes into the SQL as it stands, so it may hold only column names and
// placeholders written in code; data belongs in `params`, in the order of the question marks. An
// empty `where` selects the whole table.
Result<std::vector<SpaceMapRow>> SpaceMapDao::Select(
    const Context& ctx, const std::string& where,
    const std::vector<db::Value>& params, bool first_only) {
  std::string sql = kSelect;
  if (!where.empty()) sql += " WHERE " + where;
  sql += " ORDER BY \"id\"";
  // Applied after the ordering, so the row kept is the one with the lowest id.
  if (first_only) sql += " LIMIT 1";
  ASSIGN_OR_RETURN(db::Rows rows, conn_->Query(ctx, sql, params));
  std::vector<SpaceMapRow> out;
  out.reserve(rows.rows.size());
  for (size_t i = 0; i < rows.rows.size(); ++i) {
    SpaceMapRow r;
    r.id = U32(rows.At(i, "id"));
    r.building_id = U32(rows.At(i, "building_id"));
    r.uid = db::AsText(rows.At(i, "uid"));
    r.name = db::AsText(rows.At(i, "name"));
    r.area_id = U32(rows.At(i, "area_id"));
    r.properties = db::AsText(rows.At(i, "properties"));
    r.user_data = db::AsText(rows.At(i, "user_data"));
    r.is_deleted = db::AsInt(rows.At(i, "is_deleted")) != 0;
    out.push_back(std::move(r));
  }
  return out;
}

Result<std::optional<SpaceMapRow>> SpaceMapDao::ById(const Context& ctx,
                                                     uint32_t id) {
  ASSIGN_OR_RETURN(auto rows, Select(ctx, "\"id\" = ?", {int64_t{id}}, true));
  if (rows.empty()) return std::optional<SpaceMapRow>();
  return std::optional<SpaceMapRow>(std::move(rows.front()));
}

Result<std::vector<SpaceMapRow>> SpaceMapDao::ByBuilding(const Context& ctx,
                                                         uint32_t building_id,
                                                         bool include_deleted) {
  return ByBuildings(ctx, {building_id}, include_deleted);
}

Result<std::vector<SpaceMapRow>> SpaceMapDao::ByBuildings(
    const Context& ctx, const std::vector<uint32_t>& building_ids,
    bool include_deleted) {
  // An empty list means no buildings and hence no maps, unlike in Query, where an empty list means
  // no filter.
  if (building_ids.empty()) return std::vector<SpaceMapRow>();
  std::string where =
      "\"building_id\" IN (" + Placeholders(building_ids.size()) + ")";
  if (!include_deleted) where += " AND \"is_deleted\" = 0";
  return Select(ctx, where, Values(building_ids));
}

Result<std::optional<SpaceMapRow>> SpaceMapDao::FirstLiveByAreaId(
    const Context& ctx, uint32_t area_id) {
  // Several live maps may share an area id; the lowest id wins. With maps 3 (deleted), 4 and 5 all
  // on area 9, the result is map 4.
  ASSIGN_OR_RETURN(auto rows,
                   Select(ctx, "\"is_deleted\" = 0 AND \"area_id\" = ?",
                          {int64_t{area_id}}, /*first_only=*/true));
  if (rows.empty()) return std::optional<SpaceMapRow>();
  return std::optional<SpaceMapRow>(std::move(rows.front()));
}

Result<std::vector<SpaceMapRow>> SpaceMapDao::Query(
    const Context& ctx, const std::vector<uint32_t>& ids,
    const std::vector<std::string>& uids) {
  // The condition and the values grow in step, ids before uids. Ids {6, 7} with uid "a" give "id"
  // IN (?,?) AND "uid" IN (?) with the values 6, 7, "a"; swapping one order without the other
  // would bind values to the wrong column.
  std::string where;
  std::vector<db::Value> params;
  if (ids.size() == 1) {
    where = "\"id\" = ?";
  } else if (!ids.empty()) {
    where = "\"id\" IN (" + Placeholders(ids.size()) + ")";
  }
  params = Values(ids);
  if (!uids.empty()) {
    if (!where.empty()) where += " AND ";
    where += "\"uid\" IN (" + Placeholders(uids.size()) + ")";
    auto u = Values(uids);
    params.insert(params.end(), u.begin(), u.end());
  }
  // Checked before the statement is run, so that an overlong list is reported as the caller's
  // invalid parameter and not as a database error.
  if (params.size() > db::kMaxBoundVariables) {
    return Error(Code::kInvalidParameter, "too many map ids");
  }
  return Select(ctx, where, params);
}

Result<uint32_t> SpaceMapDao::Insert(const Context& ctx,
                                     const SpaceMapWrite& w) {
  db::Fields f = FieldsOf(w);
  f.push_back({"uid", std::string()});
  f.push_back({"is_deleted", int64_t{0}});
  ASSIGN_OR_RETURN(int64_t id,
                   db::InsertRow(*conn_, ctx, clock_, kMapTable, f));
  return static_cast<uint32_t>(id);
}

Status SpaceMapDao::Upsert(const Context& ctx, uint32_t id,
                           const SpaceMapWrite& w) {
  db::Fields f = FieldsOf(w);
  // The id has to be among the inserted fields, since it is the conflict column.
  f.insert(f.begin(), {"id", int64_t{id}});
  f.push_back({"uid", std::string()});
  f.push_back({"is_deleted", int64_t{0}});
  // "uid" and "is_deleted" are missing from the update list, so they take effect only for a new
  // row; an existing row keeps its own values, and a soft-deleted one is not revived.
  RETURN_IF_ERROR(db::UpsertRow(
      *conn_, ctx, clock_, kMapTable, f, {"id"},
      {"building_id", "name", "area_id", "properties", "user_data"}));
  return OkStatus();
}

Status SpaceMapDao::Set(const Context& ctx, const db::Fields& fields,
                        const char* key, uint32_t value) {
  // Only `value` is bound; `key` becomes part of the SQL text. With "id" this touches at most one
  // row, with "building_id" all maps of the building.
  RETURN_IF_ERROR(db::UpdateRows(*conn_, ctx, clock_, kMapTable, fields,
                                 fmt::format("\"{}\" = ?", key),
                                 {int64_t{value}}));
  return OkStatus();
}

Status SpaceMapDao::Update(const Context& ctx, uint32_t id,
                           const SpaceMapWrite& w) {
  // Saving a soft-deleted map revives it, whereas SetAreaId and SetProperties leave the flag as it
  // is.
  return Set(ctx,
             {{"name", w.name},
              {"area_id", int64_t{w.area_id}},
              {"properties", w.properties},
              {"user_data", w.user_data},
              {"is_deleted", int64_t{0}}},
             "id", id);
}

Status SpaceMapDao::SetAreaId(const Context& ctx, uint32_t id,
                              uint32_t area_id) {
  return Set(ctx, {{"area_id", int64_t{area_id}}}, "id", id);
}

Status SpaceMapDao::SetProperties(const Context& ctx, uint32_t id,
                                  const std::string& properties) {
  return Set(ctx, {{"properties", properties}}, "id", id);
}

Status SpaceMapDao::SoftDelete(const Context& ctx, uint32_t id) {
  return Set(ctx, {{"is_deleted", int64_t{1}}}, "id", id);
}

Status SpaceMapDao::SoftDeleteByBuilding(const Context& ctx,
                                         uint32_t building_id) {
  return Set(ctx, {{"is_deleted", int64_t{1}}}, "building_id", building_id);
}

Status SpaceMapDao::FillMissingAreaIds(const Context& ctx) {
  // Written as plain SQL because the new value comes from another column of the same row, so
  // "update_at" has to be set by hand. The IS NULL test is needed because NULL = 0 is not true in
  // SQL. Soft-deleted maps are filled as well.
  RETURN_IF_ERROR(conn_->Exec(
      ctx,
      "UPDATE \"space_map\" SET \"area_id\" = \"id\", \"update_at\" = ? "
      "WHERE \"area_id\" = 0 OR \"area_id\" IS NULL",
      {db::LocalTimeText(clock_.NowMs())}));
  return OkStatus();
}

}  // namespace vek::space_map::dao
