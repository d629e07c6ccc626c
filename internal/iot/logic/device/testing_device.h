// Test support: sDevice over the persistence fixture (a temporary database
// migrated with the device tables, a fake clock), a memory store on that
// clock, tasks run inline, a status
// service with a settable start time and a settings service holding what
// the test puts in it.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/cache/cache.h"
#include "internal/iot/logic/device/device_service.h"
#include "internal/iot/logic/rdbms/testing_env.h"
#include "internal/service/services.h"

namespace vek::iot::device::testing {

class StartTimeStatus : public IStatus {
 public:
  explicit StartTimeStatus(const int64_t& start) : start_(start) {}
  Result<system::LoadStartTimeOutput> LoadStartTime(const Context&) override {
    return system::LoadStartTimeOutput{start_};
  }

 private:
  const int64_t& start_;
};

// QueryCacheConfig answers the values of `values`; `fail` makes it fail.
class SettingsConfig : public IConfig {
 public:
  std::map<std::string, Json> values;
  bool fail = false;

  Status QueryCacheConfig(const Context&, const system::QueryConfigInput& in,
                          system::QueryConfigOutput& out) override {
    out = {};
    if (fail) return Error(Code::kInternalError, "", "settings read failed");
    for (const std::string& k : in.keys) {
      auto it = values.find(k);
      if (it != values.end()) out.records.push_back({k, it->second, Json()});
    }
    return OkStatus();
  }
  Status Add(const Context&, const system::AddConfigInput&) override {
    return Error(Code::kNotImplemented);
  }
  Status DeleteConfig(const Context&,
                      const system::DeleteConfigInput&) override {
    return Error(Code::kNotImplemented);
  }
  Result<system::LoadConfigOutput> LoadConfig(
      const Context&, const system::LoadConfigInput&) override {
    return Error(Code::kNotImplemented);
  }
  Result<system::QueryConfigOutput> QueryConfig(
      const Context&, const system::QueryConfigInput&) override {
    return Error(Code::kNotImplemented);
  }
  Status UpsetConfig(const Context&, const system::UpsetConfigInput&) override {
    return Error(Code::kNotImplemented);
  }
};

class DeviceServiceTest : public rdbms::testing::RdbmsTest {
 protected:
  void SetUp() override {
    RdbmsTest::SetUp();
    Restart();
  }

  // A fresh store, persistence and service on the same database, as after a
  // restart of the program.
  void Restart() {
    // No sweeper thread: reads treat expired keys as absent anyway.
    cache_ = std::make_unique<cache::Cache>(
        cache::AdapterMemory::Create(clock_, false));
    service_rdbms_ = std::make_shared<rdbms::Rdbms>(
        daos_, [this](const Context&) -> Result<int64_t> { return start_; },
        clock_);
    DeviceDeps deps = NewDeviceDeps(*cache_, clock_, service_rdbms_,
                                    [](std::function<void()> f) { f(); });
    deps.seed = 7;
    device_ = std::make_shared<sDevice>(std::move(deps));
  }

  // The number column of `uid`; -1 when there is no row.
  int64_t Number(const std::string& uid) {
    return Scalar("SELECT number FROM iot_device WHERE uid = ?", {uid});
  }
  // The store's value of `key` as an integer; -1 when absent.
  int64_t Key(const std::string& key) {
    auto v = (*cache_)->Get(ctx_, key);
    return v && *v ? (*v)->Int64() : -1;
  }
  // True when `fn` ran no statement: the next statement is made to fail,
  // and a probe afterwards finds the fault still armed.
  template <typename F>
  bool RunsNoStatement(F&& fn) {
    conn_->InjectFault({1, "", Code::kDbOperationError});
    fn();
    const bool none = !conn_->Query(ctx_, "SELECT 1", {});
    conn_->InjectFault({});
    return none;
  }

  Status Register(const std::string& uid, DeviceType kind) {
    return device_->RegisterDevice(ctx_, {{kind, ""}, uid});
  }

  std::unique_ptr<cache::Cache> cache_;
  std::shared_ptr<rdbms::Rdbms> service_rdbms_;  // the service's own
  std::shared_ptr<sDevice> device_;
  std::shared_ptr<SettingsConfig> config_ = std::make_shared<SettingsConfig>();
  service::ScopedOverride<IStatus> status_override_{
      std::make_shared<StartTimeStatus>(start_)};
  service::ScopedOverride<IConfig> config_override_{config_};
};

}  // namespace vek::iot::device::testing
