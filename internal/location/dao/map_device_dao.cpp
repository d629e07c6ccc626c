/*
 * Reads and writes the placement rows of devices in SQLite. The read methods each build a
 * condition with its parameters and hand both to Select, which runs one query, or one per chunk of
 * uids, and turns the results into MapDeviceRow values through AppendRows. Writes rely on the
 * unique device_uid to keep one row per device. What an empty uid list means differs between
 * methods, so check it before calling.
 */
#include "internal/location/dao/map_device_dao.h"

#include <algorithm>

#include "common/db/write.h"
#include "internal/location/dao/rows.h"

namespace vek::location::dao {

namespace {

// AppendRows looks these columns up by name, so a column added to one has to be added to the
// other.
constexpr char kSelect[] =
    "SELECT \"id\",\"map_id\",\"building_id\",\"device_uid\",\"properties\" "
    "FROM \"map_device\"";

// Adds to `out` without clearing it, which lets Select gather several chunks in one vector.
void AppendRows(const db::Rows& rows, std::vector<MapDeviceRow>& out) {
  for (size_t i = 0; i < rows.rows.size(); ++i) {
    MapDeviceRow r;
    r.id = db::AsInt(rows.At(i, "id"));
    r.map_id = static_cast<uint32_t>(db::AsInt(rows.At(i, "map_id")));
    r.building_id = static_cast<uint32_t>(db::AsInt(rows.At(i, "building_id")));
    r.device_uid = db::AsText(rows.At(i, "device_uid"));
    r.properties = db::AsText(rows.At(i, "properties"));
    out.push_back(std::move(r));
  }
}

}  // namespace

Status MapDeviceDao::Upsert(const Context& ctx,
                            const std::vector<MapDeviceRow>& rows) {
  std::vector<db::Fields> fields;
  fields.reserve(rows.size());
  for (const auto& r : rows) {
    // The row's id is left out: the conflict is decided on device_uid, and an existing row keeps
    // the id it has.
    fields.push_back({{"map_id", int64_t{r.map_id}},
                      {"building_id", int64_t{r.building_id}},
                      {"device_uid", r.device_uid},
                      {"properties", r.properties}});
  }
  RETURN_IF_ERROR(db::UpsertRows(*conn_, ctx, clock_, kMapDeviceTable, fields,
                                 {"device_uid"},
                                 {"map_id", "building_id", "properties"}));
  return OkStatus();
}

Result<std::vector<MapDeviceRow>> MapDeviceDao::Select(
    const Context& ctx, const std::string& where,
    const std::vector<db::Value>& params,
    const std::vector<std::string>* uids) {
  std::vector<MapDeviceRow> out;
  // Null and empty both mean no restriction by uid. A caller for whom no uids means no rows has to
  // return before coming here, as ByUids and ByPlaceAndUids do.
  if (uids == nullptr || uids->empty()) {
    std::string sql = kSelect;
    if (!where.empty()) sql += " WHERE " + where;
    ASSIGN_OR_RETURN(db::Rows rows,
                     conn_->Query(ctx, sql + " ORDER BY \"id\"", params));
    AppendRows(rows, out);
    return out;
  }
  for (auto& chunk : Chunks(*uids)) {
    std::string sql = std::string(kSelect) + " WHERE ";
    if (!where.empty()) sql += where + " AND ";
    sql += "\"device_uid\" IN (" + Placeholders(chunk.size()) + ")";
    // The placeholders of `where` come before the IN list, so its parameters must come first too,
    // and they are repeated for each chunk.
    std::vector<db::Value> all = params;
    all.insert(all.end(), chunk.begin(), chunk.end());
    ASSIGN_OR_RETURN(db::Rows rows, conn_->Query(ctx, sql, all));
    AppendRows(rows, out);
  }
  // The chunks follow the order of the uids and their queries are unordered, so id order is made
  // here.
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.id < b.id; });
  return out;
}

Result<std::vector<MapDeviceRow>> MapDeviceDao::ByMap(
    const Context& ctx, uint32_t map_id, const std::vector<std::string>& uids) {
  return Select(ctx, "\"map_id\" = ?", {int64_t{map_id}}, &uids);
}

Result<std::vector<MapDeviceRow>> MapDeviceDao::ByPlace(const Context& ctx,
                                                        uint32_t building_id,
                                                        uint32_t map_id) {
  std::string where;
  std::vector<db::Value> params;
  // The condition and its parameters grow together. (0, 2) gives a filter on the map alone, and
  // (0, 0) leaves the condition empty and reads the whole table.
  if (building_id != 0) {
    where = "\"building_id\" = ?";
    params.emplace_back(int64_t{building_id});
  }
  if (map_id != 0) {
    if (!where.empty()) where += " AND ";
    where += "\"map_id\" = ?";
    params.emplace_back(int64_t{map_id});
  }
  return Select(ctx, where, params, nullptr);
}

Result<std::vector<MapDeviceRow>> MapDeviceDao::ByUids(
    const Context& ctx, const std::vector<std::string>& uids) {
  if (uids.empty()) return std::vector<MapDeviceRow>();
  return Select(ctx, "", {}, &uids);
}

Result<std::vector<MapDeviceRow>> MapDeviceDao::ByPlaceAndUids(
    const Context& ctx, uint32_t building_id, uint32_t map_id,
    const std::vector<std::string>& uids) {
  if (uids.empty()) return std::vector<MapDeviceRow>();
  // Unlike in ByPlace, a zero id is compared as a value here and does not lift the filter.
  return Select(ctx, "\"building_id\" = ? AND \"map_id\" = ?",
                {int64_t{building_id}, int64_t{map_id}}, &uids);
}

Status MapDeviceDao::DeleteByMap(const Context& ctx, uint32_t map_id,
                                 const std::vector<std::string>& uids) {
  // An empty list widens the delete to the whole map, so a caller with nothing to delete must not
  // call this.
  if (uids.empty()) {
    RETURN_IF_ERROR(
        conn_->Exec(ctx, "DELETE FROM \"map_device\" WHERE \"map_id\" = ?",
                    {int64_t{map_id}}));
    return OkStatus();
  }
  return conn_->Transaction(ctx, [&](const Context& tx) -> Status {
    for (auto& chunk : Chunks(uids)) {
      std::vector<db::Value> params{int64_t{map_id}};
      params.insert(params.end(), chunk.begin(), chunk.end());
      // Runs with `tx`, not `ctx`, so that the chunks join the one transaction; an error in a
      // chunk ends the loop and is returned from it.
      RETURN_IF_ERROR(
          conn_->Exec(tx,
                      "DELETE FROM \"map_device\" WHERE \"map_id\" = ? AND "
                      "\"device_uid\" IN (" +
                          Placeholders(chunk.size()) + ")",
                      params));
    }
    return OkStatus();
  });
}

}  // namespace vek::location::dao
