/*
 * Turns plain structs into the JSON events that tests feed to the location side. Each public
 * builder fills a "data" object and hands it to one helper that adds the uid and event name around
 * it. The two "Pos" builders share the helpers for anchors and ddoas, so both kinds of event have
 * the same nested shape. Optional values are left out of the JSON rather than written as null.
 */
#include "internal/service/testing/pos_events.h"

#include <cmath>

namespace vek::testing {

namespace {

// Gives an empty array, not an absent key, when there are no anchors.
Json Anchors(const std::vector<PosAnchor>& anchors) {
  Json out = Json::array();
  for (const auto& a : anchors) {
    Json j = {{"uid", a.uid},
              {"rate", a.rate},
              {"clockOffset", a.clock_offset},
              {"fpIndex", a.fp_index}};
    auto put = [&](const char* key, const std::optional<double>& v) {
      // A NaN or infinite value is treated like a missing one, since JSON cannot express it.
      if (v && std::isfinite(*v)) j[key] = *v;
    };
    put("rssiRp", a.rssi_rp);
    put("rssiRx", a.rssi_rx);
    put("mc", a.mc);
    put("fpToPeak", a.fp_to_peak);
    out.push_back(std::move(j));
  }
  return out;
}

void PutDdoas(Json& data, const std::vector<PosDdoa>& ddoas) {
  // Unlike "anchors", an empty list leaves the key out altogether.
  if (ddoas.empty()) return;
  Json& out = data["ddoas"] = Json::array();
  for (const auto& d : ddoas) {
    out.push_back({{"ddoa", d.ddoa},
                   {"std", d.std},
                   {"master", d.master},
                   {"slave", d.slave}});
  }
}

Json Event(const std::string& uid, const char* name, Json data) {
  return {{"uid", uid}, {"name", name}, {"data", std::move(data)}};
}

}  // namespace

Json MakePosEvent(const std::string& uid, const PosFix& fix) {
  Json data = {{"pos", fix.pos},
               {"vel", fix.vel},
               {"time", fix.time_ms},
               {"sourceId", fix.source_id},
               {"noiseRadius", fix.noise_radius},
               {"mapId", fix.map_id},
               {"cnt", fix.cnt},
               {"properties", fix.properties},
               {"solveTimeSec", fix.solve_time_sec},
               {"anchors", Anchors(fix.anchors)}};
  if (fix.pos_var) data["posVar"] = *fix.pos_var;
  if (fix.vel_var) data["velVar"] = *fix.vel_var;
  PutDdoas(data, fix.ddoas);
  const PosAnchor* strongest = nullptr;
  for (const auto& a : fix.anchors) {
    // The finite check must come before the comparison: a NaN taken as the first candidate would
    // stay, because nothing compares greater than NaN. An anchor without a uid could not be named
    // in "rxAnchorSn", so it is passed over too.
    if (!a.rssi_rx || !std::isfinite(*a.rssi_rx) || a.uid.empty()) continue;
    // With -82, -70 and -70 the second anchor is chosen; the third is equal, not greater.
    if (strongest == nullptr || *a.rssi_rx > *strongest->rssi_rx) {
      strongest = &a;
    }
  }
  if (strongest != nullptr) {
    data["rxRssi"] = *strongest->rssi_rx;
    data["rxAnchorSn"] = strongest->uid;
  }
  if (fix.debug) data["debug"] = true;
  return Event(uid, "Pos", std::move(data));
}

// Carries the same event name as a positioned tag; "errCode" in place of "pos" tells them apart.
Json MakePosEvent(const std::string& uid, const PosFailure& failure) {
  Json data = {{"errCode", failure.err_code},
               {"cnt", failure.cnt},
               {"anchors", Anchors(failure.anchors)}};
  PutDdoas(data, failure.ddoas);
  if (failure.debug) data["debug"] = true;
  return Event(uid, "Pos", std::move(data));
}

Json MakeAnchorRangeEvent(const std::string& rx_uid, const AnchorRange& range) {
  return Event(rx_uid, "AnchorRange",
               {{"uid", range.tx_uid},
                {"dis", range.dis},
                {"clockOffset", range.clock_offset},
                {"recentCcpNormalRate", range.recent_ccp_normal_rate},
                {"abnormalResetCount", range.abnormal_reset_count},
                {"rxRate", range.rx_rate}});
}

}  // namespace vek::testing
