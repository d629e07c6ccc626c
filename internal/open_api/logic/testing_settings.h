// Test support: settings for the open-API transports held in memory, with a
// read that can be made to fail. Thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "internal/open_api/logic/support.h"

namespace vek::open_api::testing {

class FakeSettings {
 public:
  void Set(const std::string& key, Json value) {
    std::lock_guard lock(mu_);
    values_[key] = std::move(value);
  }
  void FailReads(bool fail) {
    std::lock_guard lock(mu_);
    fail_ = fail;
  }
  SettingReader Reader() {
    return [this](const Context&,
                  const std::string& key) -> Result<std::optional<Json>> {
      std::lock_guard lock(mu_);
      if (fail_) return Error(Code::kDbOperationError);
      auto it = values_.find(key);
      if (it == values_.end()) return std::optional<Json>();
      return std::optional<Json>(it->second);
    };
  }

 private:
  std::mutex mu_;
  std::map<std::string, Json> values_;  // guarded by mu_
  bool fail_ = false;                   // guarded by mu_
};

inline Sampling AlwaysLog() { return Sampling{1, 1, 1, 1, 1, 1, 1, 1}; }

}  // namespace vek::open_api::testing
