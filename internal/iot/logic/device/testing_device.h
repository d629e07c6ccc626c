// Test support: sDevice over the persistence fixture (a temporary database
// migrated with the device tables, a fake clock), a memory store on that
// clock, tasks run inline, a status service with a settable start time and
// the fake settings store.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/cache/cache.h"
#include "internal/iot/logic/device/device_service.h"
#include "internal/iot/logic/rdbms/testing_env.h"
#include "internal/service/services.h"
#include "internal/service/testing/fake_config.h"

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
  // A bare device row of kind number `kind`, written straight to the table.
  void Device(const std::string& uid, int kind) {
    Exec("INSERT INTO iot_device (uid, type) VALUES (?, ?)",
         {uid, int64_t{kind}});
  }
  // Stores the parameter document `name` of `uid` through the persistence.
  void Param(const std::string& uid, const std::string& name, const Json& j) {
    ASSERT_TRUE(rdbms_->UpdateDeviceParam(ctx_, uid, name, j));
  }

  std::unique_ptr<cache::Cache> cache_;
  std::shared_ptr<rdbms::Rdbms> service_rdbms_;  // the service's own
  std::shared_ptr<sDevice> device_;
  std::shared_ptr<vek::testing::FakeConfig> config_ =
      std::make_shared<vek::testing::FakeConfig>();
  service::ScopedOverride<IStatus> status_override_{
      std::make_shared<StartTimeStatus>(start_)};
  service::ScopedOverride<IConfig> config_override_{config_};
};

}  // namespace vek::iot::device::testing
