// Anchor self-calibration of the real program with its bundled companions:
// the start answers at once, the progress goes through its stages while the
// location engine's inter-anchor ranges come in, the map's parameters are
// written to the gateway twice, the solved coordinates match the simulated
// anchors' distances, and the lock lapses after the run.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/mqtt/client/test_brokers.h"
#include "companion/sim/installation.h"
#include "companion/sim/simulation.h"
#include "companion/sim/test_listener.h"
#include "tests/program.h"
#include "utility/device/uid.h"

namespace vek::e2e {
namespace {

namespace sim = companion::sim;
using namespace std::chrono_literals;
using nlohmann::json;

class AutoDeployE2eTest : public ServingProgramTest {};

TEST_F(AutoDeployE2eTest, CalibratesTheSimulatedAnchors) {
  const int port = port_;
  const sim::Installation inst = sim::Installation::Build({});
  std::map<std::string, sim::Vec3> truth;
  for (const sim::Anchor& a : inst.anchors())
    truth[utility::BuildUid(a.id)] = a.pos;
  ASSERT_GE(truth.size(), 3u);

  const std::string online =
      "/api/v1/devices?deviceType=4&online=true&pageSize=100";
  ASSERT_TRUE(mqtt::testing::WaitUntil(
      [&] {
        HttpResult r = Http("GET", port, online);
        return r.body.value("code", -1) == 0 &&
               r.body["data"].value("total", 0) ==
                   static_cast<int>(truth.size());
      },
      60s))
      << Http("GET", port, online).body.dump() << program_->Output();
  // The run writes the map to the gateway service, which the console knows
  // only from its heartbeat (every 5 s; the first one can go out before the
  // console has subscribed).
  const std::string gateway_online =
      "/api/v1/devices?deviceType=6&online=true&pageSize=10";
  ASSERT_TRUE(mqtt::testing::WaitUntil(
      [&] {
        HttpResult r = Http("GET", port, gateway_online);
        return r.body.value("code", -1) == 0 &&
               r.body["data"].value("total", 0) == 1;
      },
      30s))
      << Http("GET", port, gateway_online).body.dump();

  sim::testing::Listener gateway(mq_addr_, {sim::kTopicParam});
  ASSERT_TRUE(gateway.WaitConnections(1));
  (void)gateway.Take(sim::kTopicParam);  // the writes of the start-up

  // The anchors stand where the installation put them: the simulated
  // engine takes the positions the console writes for the anchors it
  // ranges (an anchor written without one would stand at the origin).
  json devices = json::object();
  for (const auto& [uid, p] : truth)
    devices[uid] = {{"coords", {p.x, p.y, p.z}}};
  HttpResult placed_first =
      Http("PUT", port, "/api/v1/map_devices/1/update_coordinate",
           json{{"buildingId", 1}, {"devices", devices}}.dump());
  ASSERT_EQ(placed_first.body.value("code", -1), 0) << placed_first.body.dump();

  // A height other than the simulator's: the anchors stood at its 2.5 m
  // before the run, so a run that stores no solution is seen.
  constexpr double kZ = 1.75;
  ASSERT_NE(inst.anchors().front().pos.z, kZ);
  HttpResult started = Http("PUT", port, "/api/v1/map_devices/1/auto_deploy",
                            json{{"buildingId", 1}, {"z", kZ}}.dump());
  ASSERT_EQ(started.status, 200);
  ASSERT_EQ(started.body.value("code", -1), 0) << started.body.dump();

  std::set<int> stages;
  json last;
  const std::string progress = "/api/v1/map_devices/1/auto_deploy_progress";
  ASSERT_TRUE(mqtt::testing::WaitUntil(
      [&] {
        last = Http("GET", port, progress).body.value("data", json());
        stages.insert(last.value("stage", -1));
        return last.value("stage", 0) == 4 ||
               !last.value("failMsg", "").empty();
      },
      120s))
      << last.dump() << program_->Output();
  EXPECT_EQ(last.value("failMsg", "?"), "")
      << last.dump() << program_->Output();
  EXPECT_TRUE(last.value("doing", false));
  EXPECT_TRUE(stages.count(2) || stages.count(3)) << json(stages).dump();
  // The keeper stops with the worker; the lock lapses within its 5 s.
  EXPECT_TRUE(mqtt::testing::WaitUntil(
      [&] {
        last = Http("GET", port, progress).body.value("data", json());
        return !last.value("doing", true);
      },
      8s))
      << last.dump();
  EXPECT_EQ(last.value("stage", 0), 4);

  EXPECT_GE(gateway.Take(sim::kTopicParam).size(), 2u);

  json placed = Http("GET", port, "/api/v1/map_devices/1?buildingId=1")
                    .body.value("data", json());
  std::map<std::string, std::vector<double>> solved;
  for (const auto& d : placed.value("devices", json::array())) {
    const std::string uid = d.value("uid", "");
    if (!truth.count(uid) || !d.contains("coordinate")) continue;
    solved[uid] = d["coordinate"].value("coords", std::vector<double>());
  }
  ASSERT_EQ(solved.size(), truth.size()) << placed.dump();
  // The solver accepts a placement whose distances match the measured ones
  // within 0.3 m on average, so one pair may be off by more than that (a
  // browser run saw 21.2 m for 20 m); a wrong placement (swapped, misscaled)
  // is off by more than 2 m on some pair.
  double error_sum = 0;
  int pairs = 0;
  for (const auto& [a, pa] : solved) {
    ASSERT_EQ(pa.size(), 3u);
    EXPECT_EQ(pa[2], kZ);
    for (const auto& [b, pb] : solved) {
      if (a >= b) continue;
      const double want = sim::Distance(truth[a], truth[b]);
      const double got = std::hypot(pa[0] - pb[0], pa[1] - pb[1]);
      EXPECT_NEAR(got, want, 2.0) << a << "-" << b;
      error_sum += std::abs(got - want);
      ++pairs;
    }
  }
  EXPECT_LT(error_sum / pairs, 0.35);

  // The solver's own frame, not the simulator's: the lowest uid at the
  // origin and its nearest anchor (either one, on equal distances) on the
  // x axis.
  const std::string origin = solved.begin()->first;
  EXPECT_NEAR(solved[origin][0], 0, 1e-6);
  EXPECT_NEAR(solved[origin][1], 0, 1e-6);
  double nearest = 1e9;
  for (const auto& [b, pb] : truth) {
    if (b != origin)
      nearest = std::min(nearest, sim::Distance(truth[origin], pb));
  }
  bool axis_on_x = false;
  for (const auto& [b, pb] : solved) {
    if (b == origin || sim::Distance(truth[origin], truth[b]) > nearest + 0.5)
      continue;
    axis_on_x = axis_on_x || (std::abs(pb[1]) < 1e-6 && pb[0] > 0);
  }
  EXPECT_TRUE(axis_on_x) << placed.dump();
}

}  // namespace
}  // namespace vek::e2e
