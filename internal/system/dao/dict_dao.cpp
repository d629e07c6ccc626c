/*
 * Maps dictionaries and their items to rows of two tables, with one database call per method and
 * the values bound rather than written into the SQL. Inserts stamp their rows from the injected
 * clock, updates pass that clock on to db::UpdateRows, and reads turn rows back into model
 * objects. Deleting a dictionary names only its own table; the items are addressed separately
 * through DictItemDao::DeleteByCode, and no method here opens a transaction around the two.
 */
#include "internal/system/dao/dict_dao.h"

#include "common/db/write.h"

namespace vek::system::dao {

Status DictDao::Insert(const Context& ctx, const Dict& d) {
  // Read once so that create_at and update_at of a new row are equal.
  const std::string now = db::LocalTimeText(clock_.NowMs());
  // A duplicate code also returns OK, so the caller cannot tell from the status whether a row was
  // written. SQLite accepts this conflict target only while "code" has a unique index or is the
  // primary key.
  RETURN_IF_ERROR(conn_->Exec(
      ctx,
      "INSERT INTO \"system_dict\" "
      "(\"code\",\"name\",\"describe\",\"create_at\",\"update_at\") "
      "VALUES (?,?,?,?,?) ON CONFLICT (\"code\") DO NOTHING",
      {d.code, d.name, d.describe, now, now}));
  return OkStatus();
}

Status DictDao::Update(const Context& ctx, const Dict& d) {
  // The code appears only in the condition, so a dictionary cannot be renamed to another code
  // here.
  RETURN_IF_ERROR(db::UpdateRows(*conn_, ctx, clock_, kDictTable,
                                 {{"name", d.name}, {"describe", d.describe}},
                                 "\"code\" = ?", {d.code}));
  return OkStatus();
}

Status DictDao::Delete(const Context& ctx, const std::string& code) {
  RETURN_IF_ERROR(conn_->Exec(
      ctx, "DELETE FROM \"system_dict\" WHERE \"code\" = ?", {code}));
  return OkStatus();
}

Result<std::optional<Dict>> DictDao::Load(const Context& ctx,
                                          const std::string& code) {
  ASSIGN_OR_RETURN(
      db::Rows rows,
      conn_->Query(ctx,
                   "SELECT \"code\",\"name\",\"describe\" FROM \"system_dict\" "
                   "WHERE \"code\" = ?",
                   {code}));
  // An unknown code is an empty optional, not an error; a failed query has already returned above.
  if (rows.rows.empty()) return std::optional<Dict>();
  return std::optional<Dict>(Dict{db::AsText(rows.At(0, "code")),
                                  db::AsText(rows.At(0, "name")),
                                  db::AsText(rows.At(0, "describe"))});
}

Status DictItemDao::Insert(const Context& ctx, const DictItem& item) {
  const std::string now = db::LocalTimeText(clock_.NowMs());
  // The conflict target is the pair, so the same value may occur under different codes. "order" is
  // an SQL keyword and must stay quoted.
  RETURN_IF_ERROR(conn_->Exec(
      ctx,
      "INSERT INTO \"system_dict_item\" "
      "(\"code\",\"value\",\"label\",\"order\",\"create_at\",\"update_at\") "
      "VALUES (?,?,?,?,?,?) ON CONFLICT (\"code\",\"value\") DO NOTHING",
      {item.code, item.value, item.label, item.order, now, now}));
  return OkStatus();
}

Status DictItemDao::Update(const Context& ctx, const DictItem& item) {
  // The two condition parameters are bound by position: code first, then value.
  RETURN_IF_ERROR(db::UpdateRows(*conn_, ctx, clock_, kDictItemTable,
                                 {{"label", item.label}, {"order", item.order}},
                                 "\"code\" = ? AND \"value\" = ?",
                                 {item.code, item.value}));
  return OkStatus();
}

Status DictItemDao::Delete(const Context& ctx, const std::string& code,
                           const std::string& value) {
  RETURN_IF_ERROR(conn_->Exec(
      ctx,
      "DELETE FROM \"system_dict_item\" WHERE \"code\" = ? AND \"value\" = ?",
      {code, value}));
  return OkStatus();
}

Status DictItemDao::DeleteByCode(const Context& ctx, const std::string& code) {
  RETURN_IF_ERROR(conn_->Exec(
      ctx, "DELETE FROM \"system_dict_item\" WHERE \"code\" = ?", {code}));
  return OkStatus();
}

Result<std::vector<DictItem>> DictItemDao::ListByCode(const Context& ctx,
                                                      const std::string& code) {
  // The id breaks ties: items with (order, id) of (2,5), (1,6), (1,7) come back as ids 6, 7, 5.
  ASSIGN_OR_RETURN(
      db::Rows rows,
      conn_->Query(
          ctx,
          "SELECT \"code\",\"value\",\"label\",\"order\" FROM "
          "\"system_dict_item\" WHERE \"code\" = ? ORDER BY \"order\", \"id\"",
          {code}));
  std::vector<DictItem> out;
  out.reserve(rows.rows.size());
  for (size_t i = 0; i < rows.rows.size(); ++i) {
    // Filled by position, so this list must follow the field order of DictItem.
    out.push_back(
        {db::AsText(rows.At(i, "code")), db::AsText(rows.At(i, "value")),
         db::AsText(rows.At(i, "label")), db::AsInt(rows.At(i, "order"))});
  }
  return out;
}

Result<std::optional<std::string>> DictItemDao::Label(
    const Context& ctx, const std::string& code, const std::string& value) {
  ASSIGN_OR_RETURN(db::Rows rows,
                   conn_->Query(ctx,
                                "SELECT \"label\" FROM \"system_dict_item\" "
                                "WHERE \"code\" = ? AND \"value\" = ?",
                                {code, value}));
  if (rows.rows.empty()) return std::optional<std::string>();
  // The query selects a single column, hence index 0. The first row is enough because Insert
  // relies on (code, value) being unique.
  return std::optional<std::string>(db::AsText(rows.rows[0][0]));
}

}  // namespace vek::system::dao
