// Test support: sDevice over the persistence fixture (a temporary database
// migrated with the device tables, a fake clock), a memory store on that
// clock, tasks run inline (or on `run_`), a status service with a settable
// start time, the fake settings store, and a sender that records what it is
// handed (failing for the uids in `send_fail_`), and callback registries of its
// own. The write-behind worker of reported shadows runs without pauses;
// WaitReports() waits until it is idle.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/cache/adapter_memory.h"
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

  // A fresh store (`adapter`, else a memory store), persistence and service
  // on the same database, as after a restart of the program.
  void Restart(std::shared_ptr<cache::Adapter> adapter = nullptr) {
    device_.reset();  // its worker stops before the next one starts
    // No sweeper thread: reads treat expired keys as absent anyway.
    cache_ = std::make_unique<cache::Cache>(
        adapter ? adapter : cache::AdapterMemory::Create(clock_, false));
    service_rdbms_ = std::make_shared<rdbms::Rdbms>(
        daos_, [this](const Context&) -> Result<int64_t> { return start_; },
        clock_);
    DeviceDeps deps = NewDeviceDeps(*cache_, clock_, service_rdbms_, run_);
    if (after_) deps.after = after_;
    deps.seed = 7;
    deps.callbacks = &callbacks_;
    deps.send = [this](const Context&, NodeType nt, const std::string& uid,
                       std::vector<sender::Message> messages) -> Status {
      std::lock_guard lock(sent_mu_);
      sent_.push_back({nt, uid, std::move(messages)});
      if (send_fail_.contains(uid)) {
        return Error(Code::kOperationFailed, "boom");
      }
      return OkStatus();
    };
    if (firmware_client_) {
      deps.firmware = std::make_shared<FirmwareStore>(
          service_rdbms_, *cache_, firmware_client_, [] { return false; },
          [](std::function<void()> f) { f(); });
      deps.upgrade_sleep = upgrade_sleep_;
    }
    status_ = deps.status;
    deps.report_writer.pause = std::chrono::milliseconds(0);
    deps.report_writer.retry_pause = std::chrono::milliseconds(0);
    device_ = std::make_shared<sDevice>(std::move(deps));
  }

  struct SentCall {
    NodeType node_type;
    std::string uid;
    std::vector<sender::Message> messages;
  };
  // The sends recorded so far, and forgets them.
  std::vector<SentCall> TakeSent() {
    std::lock_guard lock(sent_mu_);
    return std::exchange(sent_, {});
  }
  // Waits until the reported shadows handed in are written.
  void WaitReports() {
    ASSERT_TRUE(device_->report_writer().WaitIdle(std::chrono::seconds(30)));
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

  // How the service runs its background tasks (inline unless a test sets
  // them before Restart()) and their retries (null: the default).
  TaskRunner run_ = [](std::function<void()> f) { f(); };
  DelayRunner after_;
  handler::Callbacks callbacks_;  // outlives the service
  std::unique_ptr<cache::Cache> cache_;
  std::shared_ptr<rdbms::Rdbms> service_rdbms_;  // the service's own
  std::shared_ptr<sDevice> device_;
  std::shared_ptr<StatusReports> status_;  // the service's status reports
  std::shared_ptr<vek::testing::FakeConfig> config_ =
      std::make_shared<vek::testing::FakeConfig>();
  std::mutex sent_mu_;
  std::vector<SentCall> sent_;       // guarded by sent_mu_
  std::set<std::string> send_fail_;  // set before the sends run
  // With a client, the service gets a firmware store on it (and the upgrade
  // runs), their pacing through `upgrade_sleep_`; set before Restart().
  std::shared_ptr<FirmwareClient> firmware_client_;
  UpgradeSleeper upgrade_sleep_;
  service::ScopedOverride<IStatus> status_override_{
      std::make_shared<StartTimeStatus>(start_)};
  service::ScopedOverride<IConfig> config_override_{config_};
};

}  // namespace vek::iot::device::testing
