/*
 * Stores and looks up resource rows by key, with one database call per method. Insert goes through
 * the shared row helper, which is given the clock, while Delete and Load bind the key into their
 * own SQL.
 */
#include "internal/system/dao/resource_dao.h"

#include "common/db/write.h"
#include "internal/system/model/resource.h"

namespace vek::system::dao {

Status ResourceDao::Insert(const Context& ctx, const ResourceRow& row) {
  RETURN_IF_ERROR(db::InsertRow(*conn_, ctx, clock_, kResourceTable,
                                {{"key", row.key}, {"src", row.src}}));
  return OkStatus();
}

Status ResourceDao::Delete(const Context& ctx, const std::string& key) {
  RETURN_IF_ERROR(conn_->Exec(
      ctx, "DELETE FROM \"system_resource\" WHERE \"key\" = ?", {key}));
  return OkStatus();
}

Result<std::optional<ResourceRow>> ResourceDao::Load(const Context& ctx,
                                                     const std::string& key) {
  ASSIGN_OR_RETURN(
      db::Rows rows,
      conn_->Query(
          ctx,
          "SELECT \"key\",\"src\" FROM \"system_resource\" WHERE \"key\" = ?",
          {key}));
  // A missing key yields an empty optional with OK status, so callers must check both the result
  // and the optional.
  if (rows.rows.empty()) return std::optional<ResourceRow>();
  return std::optional<ResourceRow>(ResourceRow{db::AsText(rows.At(0, "key")),
                                                db::AsText(rows.At(0, "src"))});
}

}  // namespace vek::system::dao
