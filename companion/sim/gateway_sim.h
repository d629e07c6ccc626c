// The simulated gateway service: heartbeats of itself and of every anchor,
// status reports of anchors and tags, radio counters and CCP counts of the
// anchors, and the answers to the console's device commands and status
// requests, including anchor and tag firmware runs that report progress.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "companion/program.h"
#include "companion/sim/installation.h"
#include "companion/sim/params.h"
#include "companion/sim/simulation.h"
#include "messages/common.pb.h"
#include "messages/data_sync_msg.pb.h"

namespace vek::companion::sim {

// Firmware the simulated devices run before any upgrade.
inline constexpr char kAnchorSeries[] = "1";
inline constexpr char kAnchorVersion[] = "1.0.3";
inline constexpr char kTagSeries[] = "3";
inline constexpr char kTagVersion[] = "1.0.7";

// The broker address of "--mq_addr" ("host:port") as the anchors report it:
// a dotted IPv4 host as "ip", any other host as "domain"; a port that does not
// read as 1..65535 is left 0.
common::HostAddr BrokerHostAddr(std::string_view mq_addr);

class GatewaySim : public Simulation {
 public:
  // Periods of the published messages.
  static constexpr int64_t kHeartbeatNs = 5 * kNsPerSecond;
  static constexpr int64_t kAnchorHeartbeatNs = 10 * kNsPerSecond;
  static constexpr int64_t kStatusNs = 30 * kNsPerSecond;
  static constexpr int64_t kDiagNs = 10 * kNsPerSecond;
  static constexpr int64_t kCcpNs = 1 * kNsPerSecond;
  static constexpr int64_t kFirmwareStepNs = 1 * kNsPerSecond;
  // Progress of a firmware run per step.
  static constexpr float kFirmwareStep = 0.25f;

  GatewaySim(const companion_program::SimOptions& options,
             std::string_view mq_addr);

  std::vector<std::string> Topics() const override;
  void Start(const Now& now) override;
  Batch Tick(const Now& now) override;
  int64_t NextDue() const override;
  Result<Batch> Handle(std::string_view topic, std::string_view payload,
                       const Now& now) override;

  const Installation& installation() const { return inst_; }
  const ParamStore& params() const { return params_; }
  // The firmware version `id` runs ("" for an unknown device).
  std::string VersionOf(uint64_t id) const;

 private:
  struct AnchorState {
    std::string version = kAnchorVersion;
    std::optional<common::HostAddr> target;  // last written gateway address
    anchor_tag_common::AnchorLocalAddr local;
    uint32_t ccp_cnt = 0;
    uint32_t tx = 0, rx = 0, rx_err = 0, rx_timeout = 0, rejected = 0;
    std::optional<std::string> upgrade_to;  // a firmware run in progress
    float progress = 0;
  };
  struct TagState {
    double power = 1;
    std::string version = kTagVersion;
  };
  // A tag firmware run through the anchors.
  struct TagRun {
    std::string version;
    std::map<uint64_t, float> progress;  // per anchor
  };

  Batch Command(const data_sync_msg::DeviceCmdRequestMsg& req);
  Batch AnchorCommand(const data_sync_msg::DeviceCmdRequestMsg& req);
  data_sync_msg::StatusMsg Status(data_sync_msg::StatusMsg::Type type) const;
  void FirmwareStep(Batch& out);

  Installation inst_;
  ParamStore params_;
  common::HostAddr broker_;
  std::map<uint64_t, AnchorState> anchors_;
  std::map<uint64_t, TagState> tags_;
  std::optional<TagRun> tag_run_;
  Periodic heartbeat_{kHeartbeatNs};
  Periodic anchor_heartbeat_{kAnchorHeartbeatNs};
  Periodic status_{kStatusNs};
  Periodic diag_{kDiagNs};
  Periodic ccp_{kCcpNs};
  Periodic firmware_{kFirmwareStepNs};
};

}  // namespace vek::companion::sim
