// sOpenApi: the open-API service. PushJson hands every message to three
// bounded, sharded queue sets, one per outward transport (MQTT, UDP, web
// hook), and returns at once; each set has 20 executors with at most 30
// messages each (the oldest dropped, with a sampled WARN), chosen by the
// FNV-1a hash of the uid, so the messages of one uid keep their order on
// every transport. One message's bytes are shared by the three sets, not
// copied. The sets are created on the first PushJson and live as long as the
// service; there is no flush. Consumers linger 5 ms on an empty queue
// before they sleep, so a steady stream costs the producers no wake-up per
// message.
//
// A transport whose setting names no target takes no message at all: its
// queue set stays empty and its consumers asleep. Whether it has a target is
// looked at again at most every 100 ms of the clock, on the push that finds
// the last look older; so a target written or emptied takes effect within
// that time, and messages pushed meanwhile to a transport still thought
// idle are counted as consumed.
//
// Thread safety: every operation may be called from any number of threads.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/core/clock.h"
#include "common/utils/executor/executor.h"
#include "internal/open_api/logic/hook_push.h"
#include "internal/open_api/logic/mqtt_channel.h"
#include "internal/open_api/logic/udp_push.h"
#include "internal/service/open_api.h"

namespace vek::open_api {

// One queued message: the uid that chose its executor, the shared bytes, and
// the debug flag.
struct PushMsg {
  std::string uid;
  std::shared_ptr<const std::string> msg;
  bool debug = false;
};

// The three transports as the queue sets see them; tests replace them.
struct Transports {
  std::function<Status(const Context&, const PushMsg&)> mqtt, udp, hook;
};
// Whether each transport has a target; an empty function: always.
struct TargetChecks {
  std::function<bool(const Context&)> mqtt, udp, hook;
};

struct OpenApiOptions {
  SettingReader read_setting;  // empty: the settings cache
  // The settings' write count (IConfig::Generation); empty: the settings
  // service's with the settings cache, else none (0).
  std::function<uint64_t()> settings_generation;
  const Clock* clock = nullptr;  // null: the system clock
  MqttChannelOptions mqtt;
  HookOptions hook;
  Sampling sampling;
  int executors = 20;
  int64_t queue_limit = 30;
};

class sOpenApi final : public IOpenApi {
 public:
  explicit sOpenApi(OpenApiOptions options);
  // With the transports replaced (tests of the queue sets).
  sOpenApi(OpenApiOptions options, Transports transports,
           TargetChecks checks = {});
  ~sOpenApi() override;

  // Starts the outward MQTT connection task; always succeeds.
  Status Init(const Context& ctx) override;
  // Queues the message on the three sets; always succeeds at once.
  Result<PushJsonOutput> PushJson(const Context& ctx,
                                  const PushJsonInput& in) override;
  // Whether any of the three has a target, looked at as PushJson does.
  bool HasTarget(const Context& ctx) override;
  // The device service's search; anchors and beacons get their placement
  // from the location service. No record: an empty output, no error. A
  // failed search or placement lookup: its error.
  Result<SearchDevicesOutput> SearchDevices(
      const Context& ctx, const SearchDevicesInput& in) override;

  // Ends the background tasks (at the process stop); pushes still queue and
  // the transports still send.
  void Stop();

  // Messages handed to each transport, those dropped at its full queues,
  // and those consumed at once because it had no target.
  struct Counts {
    int64_t total = 0, lost = 0, idle = 0;
  };
  // How often a transport's target is looked at again; for as long after a
  // write of the settings, it is looked at for every message, so that none
  // is consumed because a target was just set.
  static constexpr std::chrono::milliseconds kTargetRecheck{100};
  Counts MqttCounts() const;
  Counts UdpCounts() const;
  Counts HookCounts() const;

  MqttChannel* mqtt_channel() { return mqtt_.get(); }
  HookPush* hook_push() { return hook_.get(); }

 private:
  using Set = MultiExecutor<PushMsg>;
  // Whether a transport has a target, as last looked at.
  struct Gate {
    std::function<bool(const Context&)> active;  // empty: always open
    std::atomic<bool> open{false};
    std::atomic<int64_t> next_check_ns{0};  // monotonic; 0: not looked yet
    std::atomic<int64_t> idle{0};
    std::atomic<uint64_t> generation{0};     // of the settings, last seen
    std::atomic<int64_t> every_until_ns{0};  // monotonic
  };
  // Whether the gate is open, at `now_ns` with the settings at `generation`;
  // Open also counts a message consumed while it is closed.
  static bool Look(const Context& ctx, Gate& g, int64_t now_ns,
                   uint64_t generation);
  static bool Open(const Context& ctx, Gate& g, int64_t now_ns,
                   uint64_t generation);
  uint64_t SettingsGeneration() const;
  void SetChecks(const TargetChecks& checks);
  Counts CountsOf(const Set* set, const Gate& g) const;
  std::unique_ptr<Set> MakeSet(
      const char* name,
      std::function<Status(const Context&, const PushMsg&)> send);
  void CreateSets();

  OpenApiOptions options_;
  const Clock& clock_;
  std::unique_ptr<MqttChannel> mqtt_;
  std::unique_ptr<UdpPush> udp_;
  std::unique_ptr<HookPush> hook_;
  Transports transports_;
  std::once_flag created_;
  std::unique_ptr<Set> mqtt_set_, udp_set_, hook_set_;  // set once by created_
  Gate mqtt_gate_, udp_gate_, hook_gate_;
};

// Builds the service with the settings cache, the system clock and the
// given web port, registers it, and stops its tasks at the process stop.
std::shared_ptr<sOpenApi> RegisterOpenApi(std::function<uint16_t()> web_port,
                                          std::string mqtt_ca_file);

}  // namespace vek::open_api
