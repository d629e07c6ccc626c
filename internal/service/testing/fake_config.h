// An IConfig for tests: the settings store in memory. `values` holds each
// stored setting by key; the test fills and inspects it directly. Writes
// through the interface keep what the table would give back (a value passes
// through its stored form, so a string of digits reads as a number);
// properties are not kept (every record carries null properties). Missing
// keys read as the store's first read gives them: no record from
// QueryCacheConfig, a null value from LoadConfig. Listings are in key order.
//
// `fail_reads` and `fail_writes` make every read or write fail with the code
// the store gives for a failed table: kInternalError from QueryCacheConfig
// and DeleteConfig, kDbOperationError from the others.
//
// Thread-safe: mu_ serialises the calls; the test touches the public members
// only while no call runs.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "internal/service/config.h"

namespace vek::testing {

class FakeConfig final : public IConfig {
 public:
  using Json = system::Json;

  std::map<std::string, Json> values;
  bool fail_reads = false;
  bool fail_writes = false;

  Status Add(const Context& ctx, const system::AddConfigInput& in) override;
  Status DeleteConfig(const Context& ctx,
                      const system::DeleteConfigInput& in) override;
  Result<system::LoadConfigOutput> LoadConfig(
      const Context& ctx, const system::LoadConfigInput& in) override;
  Status QueryCacheConfig(const Context& ctx,
                          const system::QueryConfigInput& in,
                          system::QueryConfigOutput& out) override;
  Result<system::QueryConfigOutput> QueryConfig(
      const Context& ctx, const system::QueryConfigInput& in) override;
  Status UpsetConfig(const Context& ctx,
                     const system::UpsetConfigInput& in) override;

 private:
  std::mutex mu_;
};

}  // namespace vek::testing
