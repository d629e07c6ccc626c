// Test support of the recording: a recorder that only remembers what was
// asked of it, and the node service's deps on a fake clock with its tasks
// run by a TaskDriver.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/core/clock.h"
#include "common/testing/task_driver.h"
#include "internal/iot/logic/nodes/nodes.h"

namespace vek::iot::nodes::testing {

using ::vek::testing::TaskDriver;

class FakeRecorder final : public Recorder {
 public:
  explicit FakeRecorder(pid_t pid) : pid_(pid) {}
  pid_t Pid() const override { return pid_; }
  void Close() override { closed_ = true; }
  bool closed() const { return closed_; }

 private:
  pid_t pid_;
  std::atomic<bool> closed_{false};
};

// Every start of a recorder, in order; `fail` makes the next starts fail;
// `during` runs inside each start (a start that takes time).
class RecorderLog {
 public:
  StartRecorderFn Starter() {
    return [this](const Context&, const std::vector<std::string>& args)
               -> Result<std::shared_ptr<Recorder>> {
      if (during_) during_();
      std::lock_guard lock(mu_);
      if (fail_) {
        return Error(Code::kInvalidParameter, "execFile is not exe");
      }
      args_.push_back(args);
      auto rec = std::make_shared<FakeRecorder>(1000 + recorders_.size());
      recorders_.push_back(rec);
      return rec;
    };
  }
  // Set before the first start.
  void During(std::function<void()> fn) { during_ = std::move(fn); }
  void Fail(bool fail) {
    std::lock_guard lock(mu_);
    fail_ = fail;
  }
  std::vector<std::shared_ptr<FakeRecorder>> Recorders() {
    std::lock_guard lock(mu_);
    return recorders_;
  }
  std::vector<std::vector<std::string>> Args() {
    std::lock_guard lock(mu_);
    return args_;
  }

 private:
  std::function<void()> during_;
  std::mutex mu_;
  bool fail_ = false;                                     // guarded by mu_
  std::vector<std::vector<std::string>> args_;            // guarded by mu_
  std::vector<std::shared_ptr<FakeRecorder>> recorders_;  // guarded by mu_
};

// The deps of a node service on `cache` and `clock` recording into `dir`.
inline NodesDeps TestNodesDeps(cache::Cache cache, FakeClock& clock,
                               const std::string& dir, RecorderLog& log,
                               TaskDriver& driver) {
  NodesDeps d{std::move(cache), clock};
  d.record_dir = [dir](const Context&) { return dir; };
  d.mq_addr = [](const Context&) { return std::string("127.0.0.1:1885"); };
  d.start_recorder = log.Starter();
  d.after = driver.After();
  return d;
}

}  // namespace vek::iot::nodes::testing
