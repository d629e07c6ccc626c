// Builders of the device events that the location side receives, in the
// shape the tag-position and anchor-range intake makes them, so that the
// tests of both sides use one shape:
//   {"uid": the tag, "name": "Pos", "data": {...}}
//   {"uid": the receiving anchor, "name": "AnchorRange", "data": {...}}
// For tests only.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/core/var.h"

namespace vek::testing {

// One anchor that heard the tag. The signal values are left out when absent.
struct PosAnchor {
  std::string uid;
  int64_t rate = 100;
  double clock_offset = 0;
  std::optional<double> rssi_rp;
  std::optional<double> rssi_rx;
  std::optional<double> mc;
  std::optional<double> fp_to_peak;
  int64_t fp_index = 0;
};

struct PosDdoa {
  double ddoa = 0;
  double std = 0;
  std::string master;
  std::string slave;
};

// A tag the engine positioned. "mapId" is the engine's area number.
struct PosFix {
  std::array<double, 3> pos{};
  std::array<double, 3> vel{};
  int64_t time_ms = 0;
  int64_t source_id = 0;
  double noise_radius = 0;
  uint32_t map_id = 1;
  uint32_t cnt = 0;
  Json properties = Json::object();
  double solve_time_sec = 0;
  std::optional<std::array<double, 3>> pos_var;
  std::optional<std::array<double, 3>> vel_var;
  std::vector<PosAnchor> anchors;
  std::vector<PosDdoa> ddoas;
  bool debug = false;
};

// A tag the engine failed to position.
struct PosFailure {
  uint32_t err_code = 1;
  uint32_t cnt = 0;
  std::vector<PosAnchor> anchors;
  std::vector<PosDdoa> ddoas;
  bool debug = false;
};

// The "Pos" event of a positioned tag: "pos", "vel", "time", "sourceId",
// "noiseRadius", "mapId", "cnt", "properties", "solveTimeSec", "anchors",
// "posVar"/"velVar" when given, "ddoas" when not empty, "rxRssi" and
// "rxAnchorSn" of the anchor with the strictly strongest finite "rssiRx"
// (the first among equals), "debug": true when set.
Json MakePosEvent(const std::string& uid, const PosFix& fix);
// The "Pos" event of a failed tag: "errCode", "cnt", "anchors", "ddoas" when
// not empty, "debug": true when set.
Json MakePosEvent(const std::string& uid, const PosFailure& failure);

// One inter-anchor range report: the transmitting anchor and its values
// ("clockOffset" in parts per million, "rxRate" in percent).
struct AnchorRange {
  std::string tx_uid;
  double dis = 0;
  double clock_offset = 0;
  double recent_ccp_normal_rate = 0;
  uint32_t abnormal_reset_count = 0;
  double rx_rate = 0;
};

// {"uid": rx_uid, "name": "AnchorRange", "data": {"uid", "dis",
// "clockOffset", "recentCcpNormalRate", "abnormalResetCount", "rxRate"}}.
Json MakeAnchorRangeEvent(const std::string& rx_uid, const AnchorRange& range);

}  // namespace vek::testing
