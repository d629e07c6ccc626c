// The simulated location engine: its heartbeat, one position of every tag
// at the tag's rate with the radio data behind it, and range reports between
// the anchors. Tag parameters change a tag's rate; a call to a tag makes its
// next position carry a call acknowledgement in its user data.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "companion/program.h"
#include "companion/sim/installation.h"
#include "companion/sim/params.h"
#include "companion/sim/simulation.h"
#include "messages/location_msg.pb.h"

namespace vek::companion::sim {

// The user data of a call acknowledgement: the five header bytes with the
// uplink code of "CallAck" and no payload.
std::string CallAckUserData();

class LocationSim : public Simulation {
 public:
  static constexpr int64_t kHeartbeatNs = 5 * kNsPerSecond;
  static constexpr int64_t kLinkNs = 5 * kNsPerSecond;
  static constexpr uint32_t kSourceId = 1;

  explicit LocationSim(const companion_program::SimOptions& options);

  std::vector<std::string> Topics() const override;
  void Start(const Now& now) override;
  Batch Tick(const Now& now) override;
  int64_t NextDue() const override;
  Result<Batch> Handle(std::string_view topic, std::string_view payload,
                       const Now& now) override;

  // The next position of tag number `index` (its "seq" counts from 1),
  // advancing the tag by one step at its rate.
  location::TagPosDataMsg NextPosition(size_t index, const Now& now);

  const Installation& installation() const { return inst_; }
  double RateOf(size_t index) const;

 private:
  struct TagState {
    uint32_t seq = 0;
    double walked = 0;  // seconds along its path
    Periodic due;
  };

  Installation inst_;
  ParamStore params_;
  double rate_;
  std::vector<TagState> tags_;
  Periodic heartbeat_{kHeartbeatNs};
  Periodic links_{kLinkNs};
  uint64_t link_round_ = 0;
};

}  // namespace vek::companion::sim
