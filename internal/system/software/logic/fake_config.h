// Test support: an in-memory settings store whose writes can be made to fail.
#pragma once

#include <map>
#include <string>

#include "internal/service/config.h"

namespace vek::system::testing {

class FakeConfig final : public IConfig {
 public:
  // Tests fill and inspect this map directly, without going through the interface. Its key order
  // is also the order of the records QueryConfig returns.
  std::map<std::string, Json> values;
  bool fail_writes = false;
  bool fail_reads = false;

  Status Add(const Context&, const AddConfigInput& in) override {
    if (fail_writes) return Error(Code::kDbOperationError);
    // try_emplace keeps the value of a key that already exists, and the call still reports
    // success; UpsetConfig overwrites instead.
    for (const auto& c : in.configs) values.try_emplace(c.key, c.value);
    return OkStatus();
  }
  Status DeleteConfig(const Context&, const DeleteConfigInput& in) override {
    for (const auto& k : in.keys) values.erase(k);
    return OkStatus();
  }
  Result<LoadConfigOutput> LoadConfig(const Context&,
                                      const LoadConfigInput& in) override {
    if (fail_reads) return Error(Code::kDbOperationError);
    auto it = values.find(in.key);
    // A missing key is a successful read of a null Json, so an error from here means that
    // fail_reads is set.
    return LoadConfigOutput{it == values.end() ? Json() : it->second, Json()};
  }
  Status QueryCacheConfig(const Context&, const QueryConfigInput&,
                          QueryConfigOutput&) override {
    return Error(Code::kNotImplemented);
  }
  Result<QueryConfigOutput> QueryConfig(const Context&,
                                        const QueryConfigInput& in) override {
    if (fail_reads) return Error(Code::kDbOperationError);
    QueryConfigOutput out;
    for (const auto& [k, v] : values) {
      // An empty prefix matches every key, since every string starts with it.
      if (k.starts_with(in.prefix)) out.records.push_back({k, v, Json()});
    }
    return out;
  }
  Status UpsetConfig(const Context&, const UpsetConfigInput& in) override {
    if (fail_writes) return Error(Code::kDbOperationError);
    values[in.key] = in.value;
    return OkStatus();
  }
};

}  // namespace vek::system::testing
