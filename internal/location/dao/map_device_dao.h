// Data access of the table "map_device": one placement row per device (the
// unique "device_uid"). Every statement binds its values; the errors are those
// of the database wrapper, unchanged (kDbOperationError with SQLite's message
// as the cause). Statements made with a context that carries a transaction
// join it. Reads return rows in id order. Thread-safe: the connection
// serialises use.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/core/clock.h"
#include "common/core/context.h"
#include "common/core/error.h"
#include "common/db/connection.h"

namespace vek::location::dao {

inline constexpr char kMapDeviceTable[] = "map_device";

struct MapDeviceRow {
  int64_t id = 0;
  uint32_t map_id = 0;
  uint32_t building_id = 0;
  std::string device_uid;
  std::string properties;  // JSON text, or empty
  bool operator==(const MapDeviceRow&) const = default;
};

class MapDeviceDao {
 public:
  // `clock` stamps the time columns and must outlive the DAO.
  explicit MapDeviceDao(std::shared_ptr<db::Connection> conn,
                        const Clock& clock = DefaultClock())
      : conn_(std::move(conn)), clock_(clock) {}

  // Creates the rows, or for a device that has a row replaces its map id,
  // building id and properties, in one statement (chunked in one transaction
  // past the bound-variable limit). The id of `rows` is not used.
  Status Upsert(const Context& ctx, const std::vector<MapDeviceRow>& rows);
  // The rows of the map, restricted to `uids` when not empty.
  Result<std::vector<MapDeviceRow>> ByMap(const Context& ctx, uint32_t map_id,
                                          const std::vector<std::string>& uids);
  // The rows of the building and the map; a zero id filters nothing.
  Result<std::vector<MapDeviceRow>> ByPlace(const Context& ctx,
                                            uint32_t building_id,
                                            uint32_t map_id);
  // The rows of `uids` (none for no uids).
  Result<std::vector<MapDeviceRow>> ByUids(
      const Context& ctx, const std::vector<std::string>& uids);
  // The rows of `uids` that stand on this building and this map.
  Result<std::vector<MapDeviceRow>> ByPlaceAndUids(
      const Context& ctx, uint32_t building_id, uint32_t map_id,
      const std::vector<std::string>& uids);
  // Deletes the map's rows of `uids`, or every row of the map when `uids` is
  // empty, in one transaction.
  Status DeleteByMap(const Context& ctx, uint32_t map_id,
                     const std::vector<std::string>& uids);

 private:
  // Rows matching `where` (with `params`) and, when `uids` is not empty, a
  // uid among them.
  Result<std::vector<MapDeviceRow>> Select(
      const Context& ctx, const std::string& where,
      const std::vector<db::Value>& params,
      const std::vector<std::string>* uids);

  std::shared_ptr<db::Connection> conn_;
  const Clock& clock_;
};

}  // namespace vek::location::dao
