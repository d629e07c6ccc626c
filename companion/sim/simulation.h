// What the simulated companion programs have in common: the topics they
// speak, the messages they hand to the runner, the time they are given, and
// the interface the runner drives.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/error.h"

namespace google::protobuf {
class Message;
}

namespace vek::companion::sim {

// Published by the gateway service.
inline constexpr char kTopicCmdResp[] = "vek_device_cmd_resp";
inline constexpr char kTopicHeartbeat[] = "vek_service_heartbeat";
inline constexpr char kTopicStatus[] = "vek_gateway_status";
inline constexpr char kTopicCcp[] = "vek_ccp_trx";
inline constexpr char kTopicDiag[] = "vek_diag_trx_cnt";
// Published by the location engine.
inline constexpr char kTopicTagPos[] = "vek_tag_pos";
inline constexpr char kTopicAnchorLink[] = "vek_anchor_link_info";
// Published by the console.
inline constexpr char kTopicCmdRequest[] = "vek_device_cmd_request";
inline constexpr char kTopicStatusRequest[] = "vek_gateway_status_request";
inline constexpr char kTopicParam[] = "vek_database_param";
inline constexpr char kTopicUserData[] = "vek_data_user2tag";

inline constexpr int64_t kNsPerSecond = 1'000'000'000;

// One message to publish (QoS 0, not retained).
struct Outgoing {
  std::string topic;
  std::string payload;
};
using Batch = std::vector<Outgoing>;

// Appends `msg` to `out` on `topic`. Our own messages are always valid, so a
// failing encode is a programming error.
void Append(Batch& out, std::string_view topic,
            const google::protobuf::Message& msg);

// The time a simulation is given: monotonic nanoseconds for its schedule,
// Unix milliseconds for the time fields of its messages.
struct Now {
  int64_t mono_ns = 0;
  int64_t unix_ms = 0;
};

// A job due every `period_ns`. A job that fell more than one period behind
// (the process was stopped) starts again from now instead of catching up.
struct Periodic {
  int64_t period_ns = 0;
  int64_t next_ns = 0;

  // True when the job is due at `now_ns`; moves the due time on.
  bool Take(int64_t now_ns) {
    if (now_ns < next_ns) return false;
    next_ns += period_ns;
    if (next_ns <= now_ns) next_ns = now_ns + period_ns;
    return true;
  }
};

// One simulated companion program. Not thread-safe: the runner calls one
// method at a time and publishes what it returns after the call.
class Simulation {
 public:
  virtual ~Simulation() = default;
  // The topics to subscribe.
  virtual std::vector<std::string> Topics() const = 0;
  // Starts the schedule again from `now`: before the first Tick, and at
  // every connection to the broker, so that what is reported periodically
  // (heartbeats, status) is due at once.
  virtual void Start(const Now& now) = 0;
  // What is due at `now`.
  virtual Batch Tick(const Now& now) = 0;
  // The monotonic time of the next due job.
  virtual int64_t NextDue() const = 0;
  // One message of a subscribed topic; the answers to it. Fails with
  // kInvalidParameter when the payload does not decode.
  virtual Result<Batch> Handle(std::string_view topic, std::string_view payload,
                               const Now& now) = 0;
};

}  // namespace vek::companion::sim
