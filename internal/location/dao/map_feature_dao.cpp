/*
 * Reads and writes map features in SQLite. Reads share one SELECT and turn its results into
 * MapFeatureRow values through AppendRows, while inserts and upserts take their columns from
 * FieldsOf and leave the statement to the db helpers. Long id lists are split into chunks: Search
 * merges the partial results, and DeleteIds runs its chunks in one transaction. Filters left empty
 * or zero are dropped in Search and DeleteWhere, but DeleteWhere insists on at least one.
 */
#include "internal/location/dao/map_feature_dao.h"

#include <algorithm>

#include "common/db/write.h"
#include "internal/location/dao/rows.h"

namespace vek::location::dao {

namespace {

constexpr char kSelect[] =
    "SELECT \"id\",\"map_id\",\"type\",\"properties\" FROM \"map_feature\"";

void AppendRows(const db::Rows& rows, std::vector<MapFeatureRow>& out) {
  for (size_t i = 0; i < rows.rows.size(); ++i) {
    MapFeatureRow r;
    r.id = db::AsInt(rows.At(i, "id"));
    r.map_id = static_cast<uint32_t>(db::AsInt(rows.At(i, "map_id")));
    r.type = db::AsText(rows.At(i, "type"));
    r.properties = db::AsText(rows.At(i, "properties"));
    out.push_back(std::move(r));
  }
}

// Leaves out the id, so an insert lets the database assign it; UpsertProperties, which needs the
// id, adds it itself.
db::Fields FieldsOf(const MapFeatureRow& r) {
  return {{"map_id", int64_t{r.map_id}},
          {"type", r.type},
          {"properties", r.properties}};
}

}  // namespace

Result<std::vector<MapFeatureRow>> MapFeatureDao::Search(
    const Context& ctx, const std::vector<uint32_t>& map_ids,
    const std::string& type) {
  std::vector<MapFeatureRow> out;
  // One pass with no map filter, else one per chunk of map ids.
  std::vector<std::vector<db::Value>> chunks =
      map_ids.empty() ? std::vector<std::vector<db::Value>>{{}}
                      : Chunks(map_ids);
  for (auto& chunk : chunks) {
    std::vector<std::string> conds;
    std::vector<db::Value> params;
    // The single empty chunk that stands for no map filter adds no condition here, so the query
    // still runs once.
    if (chunk.size() == 1) {
      conds.push_back("\"map_id\" = ?");
    } else if (!chunk.empty()) {
      conds.push_back("\"map_id\" IN (" + Placeholders(chunk.size()) + ")");
    }
    // The chunk's size has to be read before this move. The map ids go in ahead of the type
    // because their placeholders come first in the statement.
    params = std::move(chunk);
    if (!type.empty()) {
      conds.push_back("\"type\" = ?");
      params.emplace_back(type);
    }
    std::string sql = kSelect;
    // Maps 5 and 6 with the type "map" give WHERE "map_id" IN (two placeholders) AND "type" = ?,
    // bound to 5, 6 and "map". With no filters there is no WHERE at all.
    for (size_t i = 0; i < conds.size(); ++i) {
      sql += (i == 0 ? " WHERE " : " AND ") + conds[i];
    }
    ASSIGN_OR_RETURN(db::Rows rows,
                     conn_->Query(ctx, sql + " ORDER BY \"id\"", params));
    AppendRows(rows, out);
  }
  // Each query is already in id order; only the joined results of several chunks need sorting
  // again.
  if (chunks.size() > 1) {
    std::sort(out.begin(), out.end(),
              [](const auto& a, const auto& b) { return a.id < b.id; });
  }
  return out;
}

Result<std::optional<MapFeatureRow>> MapFeatureDao::ById(
    const Context& ctx, const std::string& id) {
  ASSIGN_OR_RETURN(
      db::Rows rows,
      conn_->Query(ctx, std::string(kSelect) + " WHERE \"id\" = ? LIMIT 1",
                   {id}));
  std::vector<MapFeatureRow> out;
  AppendRows(rows, out);
  // No row is a success without a value, which callers must tell apart from an error.
  if (out.empty()) return std::optional<MapFeatureRow>();
  return std::optional<MapFeatureRow>(std::move(out.front()));
}

Result<int64_t> MapFeatureDao::FirstId(const Context& ctx, uint32_t map_id,
                                       const std::string& type) {
  ASSIGN_OR_RETURN(
      db::Rows rows,
      conn_->Query(ctx,
                   "SELECT \"id\" FROM \"map_feature\" WHERE \"map_id\" = ? "
                   "AND \"type\" = ? ORDER BY \"id\" LIMIT 1",
                   {int64_t{map_id}, type}));
  // 0 means that the map has no feature of this type, so it must not be used as an id.
  if (rows.rows.empty()) return int64_t{0};
  return db::AsInt(rows.At(0, "id"));
}

Result<int64_t> MapFeatureDao::Insert(const Context& ctx,
                                      const MapFeatureRow& row) {
  // Any id set in `row` is ignored; the result is the new row's id.
  return db::InsertRow(*conn_, ctx, clock_, kMapFeatureTable, FieldsOf(row));
}

Status MapFeatureDao::InsertAll(const Context& ctx,
                                const std::vector<MapFeatureRow>& rows) {
  std::vector<db::Fields> fields;
  fields.reserve(rows.size());
  for (const auto& r : rows) fields.push_back(FieldsOf(r));
  RETURN_IF_ERROR(
      db::InsertRows(*conn_, ctx, clock_, kMapFeatureTable, fields));
  return OkStatus();
}

Status MapFeatureDao::UpsertProperties(const Context& ctx,
                                       const std::vector<MapFeatureRow>& rows) {
  std::vector<db::Fields> fields;
  fields.reserve(rows.size());
  for (const auto& r : rows) {
    // The id is the conflict key, so it has to be among the written columns. A new id is inserted
    // with its map and type, while an existing row takes over just the properties and keeps its
    // own map and type.
    db::Fields f{{"id", r.id}};
    for (auto& kv : FieldsOf(r)) f.push_back(std::move(kv));
    fields.push_back(std::move(f));
  }
  RETURN_IF_ERROR(db::UpsertRows(*conn_, ctx, clock_, kMapFeatureTable, fields,
                                 {"id"}, {"properties"}));
  return OkStatus();
}

Status MapFeatureDao::Update(const Context& ctx, int64_t id,
                             const std::string& type,
                             const std::string& properties) {
  // Both columns are written each time, so a caller changing one must pass the present value of
  // the other.
  RETURN_IF_ERROR(db::UpdateRows(*conn_, ctx, clock_, kMapFeatureTable,
                                 {{"type", type}, {"properties", properties}},
                                 "\"id\" = ?", {id}));
  return OkStatus();
}

Status MapFeatureDao::DeleteIds(const Context& ctx,
                                const std::vector<int64_t>& ids) {
  // Unlike an empty uid list in MapDeviceDao::DeleteByMap, an empty list here deletes nothing, and
  // no transaction is opened.
  if (ids.empty()) return OkStatus();
  return conn_->Transaction(ctx, [&](const Context& tx) -> Status {
    for (auto& chunk : Chunks(ids)) {
      // The statements use `tx` to be part of the transaction, so the chunks take effect together.
      RETURN_IF_ERROR(conn_->Exec(tx,
                                  "DELETE FROM \"map_feature\" WHERE \"id\" "
                                  "IN (" +
                                      Placeholders(chunk.size()) + ")",
                                  chunk));
    }
    return OkStatus();
  });
}

Status MapFeatureDao::DeleteWhere(const Context& ctx, const std::string& type,
                                  uint32_t map_id) {
  std::string where;
  std::vector<db::Value> params;
  // Each filter is optional by itself: "area" with map 0 deletes that type on every map, and an
  // empty type with map 5 deletes all features of map 5.
  if (!type.empty()) {
    where = "\"type\" = ?";
    params.emplace_back(type);
  }
  if (map_id != 0) {
    if (!where.empty()) where += " AND ";
    where += "\"map_id\" = ?";
    params.emplace_back(int64_t{map_id});
  }
  // Without a filter nothing would follow WHERE. Such a call counts as a programming error, so it
  // panics and does not return a Status.
  if (where.empty()) Panic("map feature delete without a filter");
  RETURN_IF_ERROR(
      conn_->Exec(ctx, "DELETE FROM \"map_feature\" WHERE " + where, params));
  return OkStatus();
}

}  // namespace vek::location::dao
