/*
 * Reads and writes building rows, which are flagged as deleted and never physically removed here.
 * Restore, Rename and SoftDelete all go through Set, so they differ only in the fields they pass.
 * Both reads build their results with RowAt and hide flagged rows unless the caller asks for them.
 * The write helpers receive clock_ for the time columns, while InsertIfMissing writes its own SQL
 * and fills those columns itself.
 */
#include "internal/space_map/dao/space_building_dao.h"

#include "common/db/like.h"
#include "common/db/write.h"
#include "internal/space_map/model/space_map.h"

namespace vek::space_map::dao {

namespace {

// Serves both reads, though the prefix search does not select "properties"; that field is then
// left empty, so do not write such a row back as if it were complete.
SpaceBuildingRow RowAt(const db::Rows& rows, size_t i) {
  SpaceBuildingRow b;
  b.id = static_cast<uint32_t>(db::AsInt(rows.At(i, "id")));
  b.name = db::AsText(rows.At(i, "name"));
  b.properties = db::AsText(rows.At(i, "properties"));
  b.is_deleted = db::AsInt(rows.At(i, "is_deleted")) != 0;
  return b;
}

}  // namespace

Result<uint32_t> SpaceBuildingDao::Insert(const Context& ctx,
                                          const std::string& name,
                                          const std::string& properties) {
  ASSIGN_OR_RETURN(int64_t id,
                   db::InsertRow(*conn_, ctx, clock_, kBuildingTable,
                                 {{"name", name},
                                  {"properties", properties},
                                  {"is_deleted", int64_t{0}}}));
  // The database hands back a 64-bit id, so the narrowing relies on ids staying below 2^32.
  return static_cast<uint32_t>(id);
}

Status SpaceBuildingDao::InsertIfMissing(const Context& ctx, uint32_t id,
                                         const std::string& name) {
  const std::string now = db::LocalTimeText(clock_.NowMs());
  // OR IGNORE leaves an existing row wholly untouched: it keeps its name, and a soft-deleted one
  // stays deleted until Restore or Rename. The same time is bound twice, so a new row starts with
  // equal create and update times.
  RETURN_IF_ERROR(conn_->Exec(
      ctx,
      "INSERT OR IGNORE INTO \"space_building\" (\"id\",\"create_at\","
      "\"update_at\",\"name\",\"properties\",\"is_deleted\") "
      "VALUES (?,?,?,?,?,0)",
      {int64_t{id}, now, now, name, std::string()}));
  return OkStatus();
}

Status SpaceBuildingDao::Set(const Context& ctx, uint32_t id,
                             const db::Fields& fields) {
  RETURN_IF_ERROR(db::UpdateRows(*conn_, ctx, clock_, kBuildingTable, fields,
                                 "\"id\" = ?", {int64_t{id}}));
  return OkStatus();
}

Status SpaceBuildingDao::Restore(const Context& ctx, uint32_t id) {
  return Set(ctx, id, {{"is_deleted", int64_t{0}}});
}

Status SpaceBuildingDao::Rename(const Context& ctx, uint32_t id,
                                const std::string& name) {
  // Clearing the flag in the same update means that renaming a soft-deleted building also brings
  // it back.
  return Set(ctx, id, {{"name", name}, {"is_deleted", int64_t{0}}});
}

Status SpaceBuildingDao::SoftDelete(const Context& ctx, uint32_t id) {
  return Set(ctx, id, {{"is_deleted", int64_t{1}}});
}

Result<std::optional<SpaceBuildingRow>> SpaceBuildingDao::ById(
    const Context& ctx, uint32_t id, bool include_deleted) {
  std::string sql =
      "SELECT \"id\",\"name\",\"properties\",\"is_deleted\" FROM "
      "\"space_building\" WHERE \"id\" = ?";
  if (!include_deleted) sql += " AND \"is_deleted\" = 0";
  ASSIGN_OR_RETURN(db::Rows rows,
                   conn_->Query(ctx, sql + " LIMIT 1", {int64_t{id}}));
  if (rows.rows.empty()) return std::optional<SpaceBuildingRow>();
  return std::optional<SpaceBuildingRow>(RowAt(rows, 0));
}

Result<std::vector<SpaceBuildingRow>> SpaceBuildingDao::SearchByNamePrefix(
    const Context& ctx, const std::string& prefix, bool include_deleted) {
  // LikeCondition supplies the condition and LikePrefix the pattern bound to it, so the two have
  // to be used as a pair. An empty prefix matches every name.
  std::string sql =
      "SELECT \"id\",\"name\",\"is_deleted\" FROM \"space_building\" WHERE " +
      db::LikeCondition("name");
  if (!include_deleted) sql += " AND \"is_deleted\" = 0";
  ASSIGN_OR_RETURN(db::Rows rows, conn_->Query(ctx, sql + " ORDER BY \"id\"",
                                               {db::LikePrefix(prefix)}));
  std::vector<SpaceBuildingRow> out;
  out.reserve(rows.rows.size());
  for (size_t i = 0; i < rows.rows.size(); ++i) out.push_back(RowAt(rows, i));
  return out;
}

}  // namespace vek::space_map::dao
