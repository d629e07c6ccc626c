// The way out of the device protocol to the companion programs: every
// encoder publishes its message through the one Publisher installed for the
// process (the protocol start-up installs its shared MQTT client; tests
// install a recording fake).
//
// Thread safety: Publish may be called from any thread at once; the
// installed publisher must accept that. InstallPublisher may race with
// Publish: a call uses the publisher installed when it started.
#pragma once

#include <memory>
#include <string_view>

#include "common/core/error.h"

namespace vek::iot::kx {

class Publisher {
 public:
  virtual ~Publisher() = default;
  // Publishes `payload` on `topic` (QoS 0, not retained).
  virtual Status Publish(std::string_view topic,
                         std::string_view payload) const = 0;
};

// Installs `publisher` for the process (null removes it); returns the one
// installed before.
std::shared_ptr<const Publisher> InstallPublisher(
    std::shared_ptr<const Publisher> publisher);

// Publishes through the installed publisher and returns its result; fails
// with kInternalError when none is installed.
Status Publish(std::string_view topic, std::string_view payload);

// Installs a publisher for one scope and puts the previous one back on exit.
// For tests.
class ScopedPublisher {
 public:
  explicit ScopedPublisher(std::shared_ptr<const Publisher> publisher)
      : previous_(InstallPublisher(std::move(publisher))) {}
  ~ScopedPublisher() { InstallPublisher(std::move(previous_)); }
  ScopedPublisher(const ScopedPublisher&) = delete;
  ScopedPublisher& operator=(const ScopedPublisher&) = delete;

 private:
  std::shared_ptr<const Publisher> previous_;
};

}  // namespace vek::iot::kx
