// Pieces shared by the outward transports of the open API: how they read
// their settings, how a push target is written into a log line, the waits of
// their background tasks, and the sampling rates of their frequent lines.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/core/clock.h"
#include "common/core/context.h"
#include "common/core/error.h"
#include "common/core/var.h"

namespace vek::open_api {

inline constexpr char kMqttSettingKey[] = "open.api.mqtt";
inline constexpr char kUdpSettingKey[] = "open.api.udp";
inline constexpr char kHookSettingKey[] = "open.api.hook";

// Reads one setting: its value, none when the setting is missing (or null),
// or the read's error.
using SettingReader = std::function<Result<std::optional<Json>>(
    const Context&, const std::string&)>;

// Reads through the settings cache of the registered settings service.
SettingReader CacheSettingReader();

// The member `key` of `v` when it is a string, else "".
std::string StringMember(const Json& v, std::string_view key);

// `url` with its user information and its query replaced by "…", so that a
// credential never reaches a log line; text that is not a URL with a scheme
// is returned with the same parts redacted where they can be told apart.
std::string RedactUrl(std::string_view url);
// True when the address carries user information ("user:pass@host").
bool HasUserInfo(std::string_view url);

// Standard base64 with padding.
std::string Base64(std::string_view bytes);

// Probabilities of the sampled log lines; tests set them to 1.
struct Sampling {
  float udp_parse = 0.1f;
  float udp_send = 0.1f;
  float hook_error = 0.01f;
  float hook_status = 0.01f;
  float hook_push_gap = 0.01f;
  float hook_counts = 0.001f;
  float hook_send_gap = 0.01f;
  // The count of a full queue's dropped messages (a debug message's own
  // line is always written).
  float push_lost = 0.01f;
};

// The waits of a background task on the injected clock, ended early by Stop.
// Thread-safe.
class TaskWaiter {
 public:
  explicit TaskWaiter(const Clock& clock) : clock_(clock) {}
  // Waits `d` of the clock's monotonic time; false when stopped.
  bool Wait(std::chrono::nanoseconds d);
  void Stop();
  bool Stopped();

 private:
  const Clock& clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;  // guarded by mu_
};

}  // namespace vek::open_api
