// Data access of the table "space_map". Every statement binds its values;
// the errors are those of the database wrapper, unchanged (kDbOperationError
// with SQLite's message as the cause). Statements made with a context that
// carries a transaction join it. Lists come in id order. Thread-safe: the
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
#include "common/db/write.h"

namespace vek::space_map::dao {

// A row of "space_map"; `properties` and `user_data` are the stored JSON
// texts.
struct SpaceMapRow {
  uint32_t id = 0;
  uint32_t building_id = 0;
  std::string uid;
  std::string name;
  uint32_t area_id = 0;
  std::string properties;
  std::string user_data;
  bool is_deleted = false;
};

// The columns a save writes.
struct SpaceMapWrite {
  uint32_t building_id = 0;
  std::string name;
  uint32_t area_id = 0;
  std::string properties;
  std::string user_data;
};

class SpaceMapDao {
 public:
  // `clock` stamps the time columns and must outlive the DAO.
  explicit SpaceMapDao(std::shared_ptr<db::Connection> conn,
                       const Clock& clock = DefaultClock())
      : conn_(std::move(conn)), clock_(clock) {}

  // Row `id`, deleted or not.
  Result<std::optional<SpaceMapRow>> ById(const Context& ctx, uint32_t id);
  // The maps of one building; soft-deleted ones only when `include_deleted`.
  Result<std::vector<SpaceMapRow>> ByBuilding(const Context& ctx,
                                              uint32_t building_id,
                                              bool include_deleted);
  // The maps of several buildings, as ByBuilding.
  Result<std::vector<SpaceMapRow>> ByBuildings(
      const Context& ctx, const std::vector<uint32_t>& building_ids,
      bool include_deleted);
  // The first live map with this area id.
  Result<std::optional<SpaceMapRow>> FirstLiveByAreaId(const Context& ctx,
                                                       uint32_t area_id);
  // Maps by ids and uids (each filter applies when its list is not empty),
  // soft-deleted ones included; all maps when both lists are empty.
  Result<std::vector<SpaceMapRow>> Query(const Context& ctx,
                                         const std::vector<uint32_t>& ids,
                                         const std::vector<std::string>& uids);

  // Inserts a map; returns its id.
  Result<uint32_t> Insert(const Context& ctx, const SpaceMapWrite& w);
  // Inserts row `id`, or on a conflict of "id" updates its building, name,
  // area id, properties and user data.
  Status Upsert(const Context& ctx, uint32_t id, const SpaceMapWrite& w);
  // Updates name, area id, properties and user data of row `id` and clears
  // "is_deleted"; the building stays.
  Status Update(const Context& ctx, uint32_t id, const SpaceMapWrite& w);
  Status SetAreaId(const Context& ctx, uint32_t id, uint32_t area_id);
  Status SetProperties(const Context& ctx, uint32_t id,
                       const std::string& properties);
  Status SoftDelete(const Context& ctx, uint32_t id);
  Status SoftDeleteByBuilding(const Context& ctx, uint32_t building_id);
  // Gives every map whose area id is 0 or NULL its own id as area id.
  Status FillMissingAreaIds(const Context& ctx);

 private:
  // Sets `fields` of the rows whose column `key` (a name from code) equals
  // `value`.
  Status Set(const Context& ctx, const db::Fields& fields, const char* key,
             uint32_t value);
  Result<std::vector<SpaceMapRow>> Select(const Context& ctx,
                                          const std::string& where,
                                          const std::vector<db::Value>& params,
                                          bool first_only = false);

  std::shared_ptr<db::Connection> conn_;
  const Clock& clock_;
};

// "?,?,…" for n values.
std::string Placeholders(size_t n);

}  // namespace vek::space_map::dao
