// The service interface of the settings store: named JSON settings kept in
// the table "system_config" and cached in the process-wide memory store.
// Implementations are registered through services.h and are thread-safe.
#pragma once

#include <cstdint>

#include "common/core/context.h"
#include "common/core/error.h"
#include "internal/system/model/config.h"

namespace vek {

class IConfig {
 public:
  virtual ~IConfig() = default;

  // Registers defaults: a key not stored gets its default value and
  // properties; a stored object keeps exactly the default's members, each
  // with its stored value when present (one level deep), and takes the
  // default's properties; any other stored value stays untouched. One write
  // for all entries; the cache is not touched. Returns the database's error
  // unchanged (nothing is written then).
  virtual Status Add(const Context& ctx, const system::AddConfigInput& in) = 0;
  // Deletes the rows of the keys; the cache keeps what it holds.
  // kInternalError wrapping the database's failure.
  virtual Status DeleteConfig(const Context& ctx,
                              const system::DeleteConfigInput& in) = 0;
  // One value straight from the table (properties are not read); a missing
  // key gives a null value and no error.
  virtual Result<system::LoadConfigOutput> LoadConfig(
      const Context& ctx, const system::LoadConfigInput& in) = 0;
  // Reads the keys through the cache (the prefix is ignored); cached records
  // carry no properties, a key known to be absent reads as a null value.
  // `out` receives every record found, also when an error is returned: a
  // failed table read is kInternalError wrapping the cause, with the records
  // the cache gave.
  virtual Status QueryCacheConfig(const Context& ctx,
                                  const system::QueryConfigInput& in,
                                  system::QueryConfigOutput& out) = 0;
  // Straight from the table: the rows of the keys when any are given, else
  // those whose key begins with the prefix when it is not empty, else all.
  // Returns the database's error unchanged.
  virtual Result<system::QueryConfigOutput> QueryConfig(
      const Context& ctx, const system::QueryConfigInput& in) = 0;
  // Writes the value (a new row gets empty properties) and refreshes an
  // existing cache entry with it. Returns the database's error unchanged, or
  // kInvalidParameter for a value without stored form.
  virtual Status UpsetConfig(const Context& ctx,
                             const system::UpsetConfigInput& in) = 0;
  // A number that changes after every successful write (Add, DeleteConfig,
  // UpsetConfig), so that a reader that caches what the settings imply can
  // tell when to look again; 0 for ever from a store that does not count.
  virtual uint64_t Generation() const { return 0; }
};

}  // namespace vek
