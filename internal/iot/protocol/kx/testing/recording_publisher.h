// A Publisher for tests that records every publication and answers with a
// result the test chooses. Thread-safe.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/iot/protocol/kx/publisher.h"

namespace vek::iot::kx::testing {

class RecordingPublisher final : public Publisher {
 public:
  struct Publication {
    std::string topic;
    std::string payload;
  };

  Status Publish(std::string_view topic,
                 std::string_view payload) const override {
    std::lock_guard lock(mu_);
    published_.push_back({std::string(topic), std::string(payload)});
    return answer_;
  }

  // The result of every later Publish.
  void Answer(Status s) {
    std::lock_guard lock(mu_);
    answer_ = std::move(s);
  }
  std::vector<Publication> Published() const {
    std::lock_guard lock(mu_);
    return published_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    published_.clear();
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<Publication> published_;  // guarded by mu_
  Status answer_;                               // guarded by mu_
};

}  // namespace vek::iot::kx::testing
