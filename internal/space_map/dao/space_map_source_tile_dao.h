// Data access of the table "space_map_source_tile": the encoded tiles of the
// map sources, found by source uid, zoom, column and row (the unique key
// "space_map_source_tile_uid_UK"). Every statement binds its values; the
// errors are those of the database wrapper, unchanged. Statements made with a
// context that carries a transaction join it. Thread-safe: the connection
// serialises use.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/core/clock.h"
#include "common/core/context.h"
#include "common/core/error.h"
#include "common/db/connection.h"

namespace vek::space_map::dao {

struct SourceTileRow {
  std::string uid;
  std::string z;
  std::string x;
  std::string y;
  std::string data;
};

// The most rows one insert statement carries.
inline constexpr size_t kMaxTileRowsPerStatement = 4000;

class SpaceMapSourceTileDao {
 public:
  // `clock` stamps the time columns and must outlive the DAO.
  explicit SpaceMapSourceTileDao(std::shared_ptr<db::Connection> conn,
                                 const Clock& clock = DefaultClock())
      : conn_(std::move(conn)), clock_(clock) {}

  // Deletes every tile of these sources.
  Status DeleteByUids(const Context& ctx, const std::vector<std::string>& uids);
  // Inserts the tiles in statements of at most kMaxTileRowsPerStatement rows
  // (fewer when the bound values of that many rows would pass SQLite's
  // limit), all in one transaction (joining the one `ctx` carries). A tile
  // whose key is already stored, or repeats an earlier one of the list, fails
  // the call (kDbOperationError), so a save never overwrites the tiles of a
  // source it does not own.
  Status InsertAll(const Context& ctx, const std::vector<SourceTileRow>& tiles);
  // The data of one tile; none when it is not stored.
  Result<std::optional<std::string>> Load(const Context& ctx,
                                          const std::string& uid,
                                          const std::string& z,
                                          const std::string& x,
                                          const std::string& y);

  // Rows per statement for rows of `values_per_row` bound values.
  static size_t RowsPerStatement(size_t values_per_row);

 private:
  std::shared_ptr<db::Connection> conn_;
  const Clock& clock_;
};

}  // namespace vek::space_map::dao
