// Data access of the table "map_location_backup": the configuration backups
// of the maps, one per map and name (the unique (map_id, name)). Every
// statement binds its values; the errors are those of the database wrapper,
// unchanged (kDbOperationError with SQLite's message as the cause).
// Statements made with a context that carries a transaction join it.
// Thread-safe: the connection serialises use.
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

inline constexpr char kMapLocationBackupTable[] = "map_location_backup";

struct MapLocationBackupRow {
  int64_t id = 0;
  std::string create_at;  // "YYYY-MM-DD HH:MM:SS", local time
  std::string update_at;
  uint32_t map_id = 0;
  std::string name;
  std::string data;        // the backup document, JSON text
  std::string properties;  // not used
  bool operator==(const MapLocationBackupRow&) const = default;
};

// A partial update: only the fields that are set are written (with
// "update_at").
struct MapLocationBackupUpdate {
  std::optional<uint32_t> map_id;
  std::optional<std::string> name;
  std::optional<std::string> data;
  std::optional<std::string> properties;
};

// One page of a map's backups and the count of all of them.
struct MapLocationBackupPage {
  std::vector<MapLocationBackupRow> rows;
  int64_t total = 0;
};

class MapLocationBackupDao {
 public:
  // `clock` stamps the time columns and must outlive the DAO.
  explicit MapLocationBackupDao(std::shared_ptr<db::Connection> conn,
                                const Clock& clock = DefaultClock())
      : conn_(std::move(conn)), clock_(clock) {}

  // Stores the backup; one of the same map and name is replaced (its data
  // and properties), keeping its id. Returns the row's id.
  Result<int64_t> Upsert(const Context& ctx, const MapLocationBackupRow& row);
  // Writes the set fields of row `id`; returns the rows changed (0 for a
  // missing row). A name taken by another backup of the map fails with the
  // unique index's error. Nothing set changes nothing.
  Result<int64_t> Update(const Context& ctx, int64_t id,
                         const MapLocationBackupUpdate& update);
  Status Delete(const Context& ctx, int64_t id);
  Result<std::optional<MapLocationBackupRow>> ById(const Context& ctx,
                                                   int64_t id);
  // The backups of the map whose name begins with `name_prefix` (taken
  // literally; every name when empty), newest id first; `limit` <= 0 reads
  // every row from `offset` on.
  Result<MapLocationBackupPage> ByMap(const Context& ctx, uint32_t map_id,
                                      const std::string& name_prefix,
                                      int64_t limit, int64_t offset);

 private:
  std::shared_ptr<db::Connection> conn_;
  const Clock& clock_;
};

}  // namespace vek::location::dao
