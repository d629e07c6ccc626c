/*
 * Stores encoded tiles and finds them by source and position. Deletes and inserts are split into
 * statements small enough for SQLite's limit on bound values. InsertAll fails on a key that is
 * already stored, so replacing a source's tiles means calling DeleteByUids first, with both calls
 * on a context that carries one transaction if the change is to be atomic.
 */
#include "internal/space_map/dao/space_map_source_tile_dao.h"

#include <algorithm>

#include "common/db/write.h"
#include "internal/space_map/dao/space_map_dao.h"
#include "internal/space_map/model/space_map.h"

namespace vek::space_map::dao {

namespace {

// Bound values of one tile row: its five columns and the two time columns
// the insert helpers add.
constexpr size_t kValuesPerTileRow = 5 + 2;
// Uids deleted by one statement.
constexpr size_t kUidsPerStatement = 1000;

// The data is bound as a blob, so arbitrary bytes are kept. A column added here has to be counted
// in kValuesPerTileRow too.
db::Fields TileFields(const SourceTileRow& t) {
  return {{"uid", t.uid},
          {"z", t.z},
          {"x", t.x},
          {"y", t.y},
          {"data", db::Blob{{t.data.begin(), t.data.end()}}}};
}

}  // namespace

size_t SpaceMapSourceTileDao::RowsPerStatement(size_t values_per_row) {
  // The inner max avoids a division by zero; the outer one keeps the result at 1 or more even when
  // a single row exceeds the limit.
  return std::max<size_t>(1, std::min(kMaxTileRowsPerStatement,
                                      db::kMaxBoundVariables /
                                          std::max<size_t>(1, values_per_row)));
}

Status SpaceMapSourceTileDao::DeleteByUids(
    const Context& ctx, const std::vector<std::string>& uids) {
  // 2,500 uids take statements of 1000, 1000 and 500. No transaction is opened here, so a caller
  // that needs all or nothing has to pass a context carrying one.
  for (size_t i = 0; i < uids.size(); i += kUidsPerStatement) {
    const size_t n = std::min(kUidsPerStatement, uids.size() - i);
    std::vector<db::Value> params(uids.begin() + i, uids.begin() + i + n);
    RETURN_IF_ERROR(
        conn_->Exec(ctx,
                    "DELETE FROM \"space_map_source_tile\" WHERE \"uid\" IN (" +
                        Placeholders(n) + ")",
                    params));
  }
  return OkStatus();
}

Status SpaceMapSourceTileDao::InsertAll(
    const Context& ctx, const std::vector<SourceTileRow>& tiles) {
  if (tiles.empty()) return OkStatus();
  const size_t per_statement = RowsPerStatement(kValuesPerTileRow);
  // The inserts have to use `tx` and not `ctx`, as `tx` carries the transaction; an error returned
  // from the lambda undoes the earlier chunks.
  return conn_->Transaction(ctx, [&](const Context& tx) -> Status {
    std::vector<db::Fields> rows;
    rows.reserve(std::min(per_statement, tiles.size()));
    for (size_t i = 0; i < tiles.size(); ++i) {
      rows.push_back(TileFields(tiles[i]));
      // Flushes a full chunk or the last row: 4,001 tiles go out as 4,000 and 1, and exactly 4,000
      // as one statement with no empty one after it.
      if (rows.size() == per_statement || i + 1 == tiles.size()) {
        RETURN_IF_ERROR(
            db::InsertRows(*conn_, tx, clock_, kSourceTileTable, rows));
        rows.clear();
      }
    }
    return OkStatus();
  });
}

Result<std::optional<std::string>> SpaceMapSourceTileDao::Load(
    const Context& ctx, const std::string& uid, const std::string& z,
    const std::string& x, const std::string& y) {
  ASSIGN_OR_RETURN(
      db::Rows rows,
      conn_->Query(ctx,
                   "SELECT \"data\" FROM \"space_map_source_tile\" WHERE "
                   "\"uid\" = ? AND \"z\" = ? AND \"x\" = ? AND \"y\" = ? "
                   "LIMIT 1",
                   {uid, z, x, y}));
  if (rows.rows.empty()) return std::optional<std::string>();
  const db::Value& v = rows.At(0, "data");
  // Blob bytes are copied unchanged; a value stored with another type is read as text.
  if (const auto* b = std::get_if<db::Blob>(&v)) {
    return std::optional<std::string>(
        std::string(b->bytes.begin(), b->bytes.end()));
  }
  return std::optional<std::string>(db::AsText(v));
}

}  // namespace vek::space_map::dao
