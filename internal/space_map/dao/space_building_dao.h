// Data access of the table "space_building". Every statement binds its
// values; the errors are those of the database wrapper, unchanged
// (kDbOperationError with SQLite's message as the cause). Statements made
// with a context that carries a transaction join it. Thread-safe: the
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

// A row of "space_building"; `properties` is the stored JSON text (left empty
// by the reads that do not select it).
struct SpaceBuildingRow {
  uint32_t id = 0;
  std::string name;
  std::string properties;
  bool is_deleted = false;
};

class SpaceBuildingDao {
 public:
  // `clock` stamps the time columns and must outlive the DAO.
  explicit SpaceBuildingDao(std::shared_ptr<db::Connection> conn,
                            const Clock& clock = DefaultClock())
      : conn_(std::move(conn)), clock_(clock) {}

  // Inserts a building; returns its id.
  Result<uint32_t> Insert(const Context& ctx, const std::string& name,
                          const std::string& properties);
  // Inserts the building with this id unless a row with it exists.
  Status InsertIfMissing(const Context& ctx, uint32_t id,
                         const std::string& name);
  // Clears "is_deleted" of row `id`; a missing row is no error.
  Status Restore(const Context& ctx, uint32_t id);
  // Sets the name and clears "is_deleted"; a missing row is no error.
  Status Rename(const Context& ctx, uint32_t id, const std::string& name);
  // Sets "is_deleted".
  Status SoftDelete(const Context& ctx, uint32_t id);
  // Row `id`; a soft-deleted row only when `include_deleted`.
  Result<std::optional<SpaceBuildingRow>> ById(const Context& ctx, uint32_t id,
                                               bool include_deleted);
  // Buildings whose name begins with `prefix` (taken literally; ASCII case is
  // ignored, as SQLite's LIKE does), in id order, without their properties.
  Result<std::vector<SpaceBuildingRow>> SearchByNamePrefix(
      const Context& ctx, const std::string& prefix, bool include_deleted);

 private:
  // Sets `fields` of row `id`.
  Status Set(const Context& ctx, uint32_t id, const db::Fields& fields);

  std::shared_ptr<db::Connection> conn_;
  const Clock& clock_;
};

}  // namespace vek::space_map::dao
