// An IDeviceCnt for tests: Incr and IncrBy answer a count the test chooses
// (each call one more than the last) or an error, and record every key.
// Thread-safe: mu_ guards every member.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/service/device_cnt.h"

namespace vek::testing {

class FakeDeviceCnt : public IDeviceCnt {
 public:
  // The next count answered (later calls count on from it).
  void SetNext(int64_t next) {
    std::lock_guard lock(mu_);
    next_ = next;
  }
  // Every later call fails with `e`.
  void Fail(Error e) {
    std::lock_guard lock(mu_);
    fail_ = std::move(e);
  }
  std::vector<std::string> Keys() const {
    std::lock_guard lock(mu_);
    return keys_;
  }

  Result<iot::IncrCntOutput> Incr(const Context&,
                                  const iot::IncrCntInput& in) override {
    auto n = Next(in.key, 1);
    if (!n) return Error(n.error());
    return iot::IncrCntOutput{*n};
  }
  Result<iot::IncrByCntOutput> IncrBy(const Context&,
                                      const iot::IncrByCntInput& in) override {
    auto n = Next(in.key, in.increment);
    if (!n) return Error(n.error());
    return iot::IncrByCntOutput{*n};
  }

 private:
  Result<int64_t> Next(const std::string& key, int64_t increment) {
    std::lock_guard lock(mu_);
    keys_.push_back(key);
    if (fail_) return *fail_;
    const int64_t n = next_;
    next_ += increment;
    return n;
  }

  mutable std::mutex mu_;
  int64_t next_ = 1;
  std::optional<Error> fail_;
  std::vector<std::string> keys_;
};

}  // namespace vek::testing
