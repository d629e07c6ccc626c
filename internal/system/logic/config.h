// sConfig: the settings store over the "system_config" DAO and a memory
// store. It holds no state of its own: the memory store guards the cache
// entries and the database serialises writes.
//
// Cache entries live under "config.<key>" without expiry; a null entry is a
// placeholder for a key known to be absent from the table. Nothing here
// removes entries. A cache fill and a concurrent upsert of the same key are
// not ordered against each other.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "common/cache/cache.h"
#include "internal/service/config.h"
#include "internal/system/dao/config_dao.h"

namespace vek::system {

class sConfig final : public IConfig {  // NOLINT(readability-identifier-naming)
 public:
  sConfig(std::shared_ptr<dao::ConfigDao> dao, cache::Cache cache)
      : dao_(std::move(dao)), cache_(std::move(cache)) {}

  Status Add(const Context& ctx, const AddConfigInput& in) override;
  Status DeleteConfig(const Context& ctx, const DeleteConfigInput& in) override;
  Result<LoadConfigOutput> LoadConfig(const Context& ctx,
                                      const LoadConfigInput& in) override;
  Status QueryCacheConfig(const Context& ctx, const QueryConfigInput& in,
                          QueryConfigOutput& out) override;
  Result<QueryConfigOutput> QueryConfig(const Context& ctx,
                                        const QueryConfigInput& in) override;
  Status UpsetConfig(const Context& ctx, const UpsetConfigInput& in) override;
  uint64_t Generation() const override { return generation_.load(); }

 private:
  std::shared_ptr<dao::ConfigDao> dao_;
  cache::Cache cache_;
  std::atomic<uint64_t> generation_{0};  // bumped after each write
};

}  // namespace vek::system
