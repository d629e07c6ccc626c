// Data access of the table "map_feature": the typed JSON documents of each
// map's location configuration. Every statement binds its values; the errors
// are those of the database wrapper, unchanged (kDbOperationError with
// SQLite's message as the cause). Statements made with a context that carries
// a transaction join it. Reads return rows in id order. Thread-safe: the
// connection serialises use.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/core/clock.h"
#include "common/core/context.h"
#include "common/core/error.h"
#include "common/db/connection.h"

namespace vek::location::dao {

inline constexpr char kMapFeatureTable[] = "map_feature";

struct MapFeatureRow {
  int64_t id = 0;
  uint32_t map_id = 0;
  std::string type;
  std::string properties;  // JSON text
  bool operator==(const MapFeatureRow&) const = default;
};

class MapFeatureDao {
 public:
  // `clock` stamps the time columns and must outlive the DAO.
  explicit MapFeatureDao(std::shared_ptr<db::Connection> conn,
                         const Clock& clock = DefaultClock())
      : conn_(std::move(conn)), clock_(clock) {}

  // The rows of the maps (every map when `map_ids` is empty), of `type` when
  // it is not empty.
  Result<std::vector<MapFeatureRow>> Search(
      const Context& ctx, const std::vector<uint32_t>& map_ids,
      const std::string& type);
  // The row whose id equals `id` as SQLite compares a text with the integer
  // column: "5" finds row 5, a text that is no number finds nothing.
  Result<std::optional<MapFeatureRow>> ById(const Context& ctx,
                                            const std::string& id);
  // The id of the first row of the map with this type; 0 when none.
  Result<int64_t> FirstId(const Context& ctx, uint32_t map_id,
                          const std::string& type);
  // Inserts one row; returns its id.
  Result<int64_t> Insert(const Context& ctx, const MapFeatureRow& row);
  // Inserts the rows (their ids not used), in order, in one statement.
  Status InsertAll(const Context& ctx, const std::vector<MapFeatureRow>& rows);
  // Inserts the rows with their ids; a row whose id exists updates only its
  // "properties". One statement.
  Status UpsertProperties(const Context& ctx,
                          const std::vector<MapFeatureRow>& rows);
  // Writes type and properties of row `id`; a missing row is no error.
  Status Update(const Context& ctx, int64_t id, const std::string& type,
                const std::string& properties);
  // Deletes the rows with these ids; missing ids are no error.
  Status DeleteIds(const Context& ctx, const std::vector<int64_t>& ids);
  // Deletes the rows of `type` (when not empty) on map `map_id` (when not 0);
  // at least one filter must be given (a programming error otherwise).
  Status DeleteWhere(const Context& ctx, const std::string& type,
                     uint32_t map_id);

 private:
  std::shared_ptr<db::Connection> conn_;
  const Clock& clock_;
};

}  // namespace vek::location::dao
