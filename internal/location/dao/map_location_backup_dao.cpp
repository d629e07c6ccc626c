/*
 * Reads and writes the backup rows by way of the shared db helpers. The writes go through
 * db::UpsertRow and db::UpdateRows, which also get the clock, and the reads turn result rows into
 * structs with RowAt. Upsert is the only method that opens a transaction, because it needs two
 * statements to learn the id; the others run one helper call or statement on the caller's context.
 */
#include "internal/location/dao/map_location_backup_dao.h"

#include "common/db/like.h"
#include "common/db/page.h"
#include "common/db/write.h"

namespace vek::location::dao {

namespace {

// Both row reads select this list and RowAt looks its columns up by name, so a new column has to
// be added here and in RowAt together.
constexpr char kColumns[] =
    "\"id\",\"create_at\",\"update_at\",\"map_id\",\"name\",\"data\","
    "\"properties\"";

MapLocationBackupRow RowAt(const db::Rows& rows, size_t i) {
  MapLocationBackupRow r;
  r.id = db::AsInt(rows.At(i, "id"));
  r.create_at = db::AsText(rows.At(i, "create_at"));
  r.update_at = db::AsText(rows.At(i, "update_at"));
  r.map_id = static_cast<uint32_t>(db::AsInt(rows.At(i, "map_id")));
  r.name = db::AsText(rows.At(i, "name"));
  r.data = db::AsText(rows.At(i, "data"));
  r.properties = db::AsText(rows.At(i, "properties"));
  return r;
}

}  // namespace

// Finds the id by the key (map_id, name) after the write, so the result is the same for a new and
// a replaced row: storing map 3, "a" twice returns one id both times. The id in `row` is not used.
Result<int64_t> MapLocationBackupDao::Upsert(const Context& ctx,
                                             const MapLocationBackupRow& row) {
  // The update branch sets no insert id: read the id back in the same
  // transaction.
  int64_t id = 0;
  RETURN_IF_ERROR(conn_->Transaction(ctx, [&](const Context& tx) -> Status {
    RETURN_IF_ERROR(db::UpsertRow(*conn_, tx, clock_, kMapLocationBackupTable,
                                  {{"map_id", int64_t{row.map_id}},
                                   {"name", row.name},
                                   {"data", row.data},
                                   {"properties", row.properties}},
                                  {"map_id", "name"}, {"data", "properties"}));
    // Must run with `tx`, not `ctx`, to see the row just written and to keep another writer from
    // coming between.
    ASSIGN_OR_RETURN(
        db::Rows rows,
        conn_->Query(tx,
                     "SELECT \"id\" FROM \"map_location_backup\" WHERE "
                     "\"map_id\" = ? AND \"name\" = ?",
                     {int64_t{row.map_id}, row.name}));
    if (!rows.rows.empty()) id = db::AsInt(rows.At(0, "id"));
    return OkStatus();
  }));
  return id;
}

// Collects the set optionals into a field list. A field set to an empty string is still set and is
// written.
Result<int64_t> MapLocationBackupDao::Update(
    const Context& ctx, int64_t id, const MapLocationBackupUpdate& update) {
  db::Fields fields;
  if (update.map_id) fields.emplace_back("map_id", int64_t{*update.map_id});
  if (update.name) fields.emplace_back("name", *update.name);
  if (update.data) fields.emplace_back("data", *update.data);
  if (update.properties) fields.emplace_back("properties", *update.properties);
  // Returns before any statement, so "update_at" stays as it was; the 0 here says nothing about
  // whether the row exists.
  if (fields.empty()) return int64_t{0};
  return db::UpdateRows(*conn_, ctx, clock_, kMapLocationBackupTable, fields,
                        "\"id\" = ?", {id});
}

// A missing id is no error: the statement then matches no row and the result is still OK.
Status MapLocationBackupDao::Delete(const Context& ctx, int64_t id) {
  RETURN_IF_ERROR(conn_->Exec(
      ctx, "DELETE FROM \"map_location_backup\" WHERE \"id\" = ?", {id}));
  return OkStatus();
}

Result<std::optional<MapLocationBackupRow>> MapLocationBackupDao::ById(
    const Context& ctx, int64_t id) {
  ASSIGN_OR_RETURN(
      db::Rows rows,
      conn_->Query(ctx,
                   std::string("SELECT ") + kColumns +
                       " FROM \"map_location_backup\" WHERE \"id\" = ?",
                   {id}));
  // No row gives an empty optional inside a successful result; an error means that the query
  // itself failed.
  if (rows.rows.empty()) return std::optional<MapLocationBackupRow>();
  return std::optional<MapLocationBackupRow>(RowAt(rows, 0));
}

Result<MapLocationBackupPage> MapLocationBackupDao::ByMap(
    const Context& ctx, uint32_t map_id, const std::string& name_prefix,
    int64_t limit, int64_t offset) {
  std::string where = "\"map_id\" = ?";
  // The values must stand in the order of the "?" in `where`: map id first, then the prefix if
  // there is one.
  std::vector<db::Value> params{int64_t{map_id}};
  if (!name_prefix.empty()) {
    where += " AND " + db::LikeCondition("name");
    params.emplace_back(db::LikePrefix(name_prefix));
  }
  ASSIGN_OR_RETURN(
      db::PageRows page,
      db::QueryPage(*conn_, ctx, kMapLocationBackupTable, kColumns, where,
                    params, "ORDER BY \"id\" DESC", limit, offset));
  MapLocationBackupPage out;
  out.total = page.total;
  for (size_t i = 0; i < page.rows.rows.size(); ++i) {
    out.rows.push_back(RowAt(page.rows, i));
  }
  return out;
}

}  // namespace vek::location::dao
