// Test support of the recording: a recorder that only remembers what was
// asked of it, and a driver of the recording tasks on a fake clock.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/core/clock.h"
#include "internal/iot/logic/nodes/nodes.h"

namespace vek::iot::nodes::testing {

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

// Every start of a recorder, in order; `fail` makes the next starts fail.
class RecorderLog {
 public:
  StartRecorderFn Starter() {
    return [this](const Context&, const std::vector<std::string>& args)
               -> Result<std::shared_ptr<Recorder>> {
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
  std::mutex mu_;
  bool fail_ = false;                                     // guarded by mu_
  std::vector<std::vector<std::string>> args_;            // guarded by mu_
  std::vector<std::shared_ptr<FakeRecorder>> recorders_;  // guarded by mu_
};

// Runs the recording tasks on threads of their own; their pauses last until
// Tick, which moves the clock on by one second, wakes every task asleep and
// waits until each of them is asleep again or has ended. The destructor
// tells the tasks the process is stopping and joins them.
class TaskDriver {
 public:
  explicit TaskDriver(FakeClock& clock) : clock_(clock) {}
  ~TaskDriver() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  std::function<bool(std::chrono::milliseconds)> Sleeper() {
    return [this](std::chrono::milliseconds) {
      std::unique_lock lock(mu_);
      const int64_t gen = gen_;
      ++asleep_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return gen_ != gen || stopping_; });
      --asleep_;
      if (woken_ > 0) --woken_;
      cv_.notify_all();
      return stopping_;
    };
  }
  std::function<void(std::function<void()>)> Go() {
    return [this](std::function<void()> fn) {
      std::lock_guard lock(mu_);
      ++running_;
      threads_.emplace_back([this, fn = std::move(fn)] {
        fn();
        std::lock_guard inner(mu_);
        --running_;
        cv_.notify_all();
      });
    };
  }
  // Tasks started and not ended.
  int Running() {
    std::unique_lock lock(mu_);
    Settle(lock);
    return running_;
  }
  void Tick() {
    std::unique_lock lock(mu_);
    Settle(lock);
    clock_.Advance(std::chrono::seconds(1));
    woken_ = asleep_;
    ++gen_;
    cv_.notify_all();
    Settle(lock);
  }

 private:
  // Waits until every woken task left its pause and every task is asleep
  // or ended.
  void Settle(std::unique_lock<std::mutex>& lock) {
    cv_.wait(lock, [&] { return woken_ == 0 && asleep_ == running_; });
  }

  FakeClock& clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t gen_ = 0;                   // guarded by mu_
  int asleep_ = 0;                    // guarded by mu_
  int woken_ = 0;                     // guarded by mu_
  int running_ = 0;                   // guarded by mu_
  bool stopping_ = false;             // guarded by mu_
  std::vector<std::thread> threads_;  // guarded by mu_
};

// The deps of a node service on `cache` and `clock` recording into `dir`.
inline NodesDeps TestNodesDeps(cache::Cache cache, FakeClock& clock,
                               const std::string& dir, RecorderLog& log,
                               TaskDriver& driver) {
  NodesDeps d{std::move(cache), clock};
  d.record_dir = [dir](const Context&) { return dir; };
  d.mq_addr = [](const Context&) { return std::string("127.0.0.1:1885"); };
  d.start_recorder = log.Starter();
  d.sleep = driver.Sleeper();
  d.go = driver.Go();
  return d;
}

}  // namespace vek::iot::nodes::testing
