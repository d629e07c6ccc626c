#include "internal/location/logic/wall/match.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <random>

#include "common/testing/log_capture.h"
#include "internal/location/logic/wall/testing/features.h"

namespace vek::location::wall {
namespace {

using namespace std::chrono_literals;
using Route = std::vector<std::vector<double>>;
using SideMap = std::map<int64_t, ConnectSide>;

// Map 1 and map 2 hold TwoRoomsWithCorridor(); map 3 has walls switched off;
// map 9 has no manager.
constexpr uint32_t kRooms = 1;
constexpr uint32_t kRoomsToo = 2;
constexpr uint32_t kSwitchedOff = 3;
constexpr uint32_t kNoManager = 9;

class Env {
 public:
  Env() {
    Install(kRooms, fixtures::TwoRoomsWithCorridor());
    Install(kRoomsToo, fixtures::TwoRoomsWithCorridor());
    Install(kSwitchedOff,
            fixtures::Feature({fixtures::Rect(0, 0, 20, 10)}, {}, false));
  }
  void Install(uint32_t map, const Json& feature) {
    ASSERT_TRUE(table.UpdateMapWallManager(map, feature));
  }
  Route Match(const std::string& uid, uint32_t map, std::vector<double> pos,
              const Json& data = Json::object()) {
    return matcher.processBoundaryConstraints(Context(), uid, map, pos, data);
  }

  WallManagerTable table;
  FakeClock clock;
  WallMatcher matcher{table, clock};
};

bool SameRoute(const Route& got, const Route& want) {
  if (got.size() != want.size()) return false;
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i].size() != want[i].size()) return false;
    for (size_t k = 0; k < got[i].size(); ++k) {
      if (std::abs(got[i][k] - want[i][k]) > 1e-9) return false;
    }
  }
  return true;
}

std::string Text(const Route& r) { return Json(r).dump(); }

struct Call {
  uint32_t map = kRooms;
  std::vector<double> pos;
  Json data = Json::object();
};

// What the tag's state is after the call; unset fields are not checked.
struct Want {
  bool exists = true;
  std::optional<bool> in_area;
  std::optional<uint32_t> map_id;
  std::optional<int64_t> area;
  std::optional<SideMap> sides;
  std::optional<std::vector<double>> pos;
  bool touched = true;               // Pos and UpdateTime set by the call
  const char* not_logged = nullptr;  // a text no line of the call holds

  Want& NoStatus() { return exists = false, *this; }
  Want& InArea(bool v) { return in_area = v, *this; }
  Want& MapId(uint32_t v) { return map_id = v, *this; }
  Want& Area(int64_t v) { return area = v, *this; }
  Want& Sides(SideMap v) { return sides = std::move(v), *this; }
  Want& Pos(std::vector<double> v) { return pos = std::move(v), *this; }
  Want& Untouched() { return touched = false, *this; }
  Want& NotLogged(const char* v) { return not_logged = v, *this; }
};

TEST(ProcessBoundaryConstraints, EdgeCases) {
  const auto offline = [](DeviceType kind) {
    return [kind](Env& env) {
      ASSERT_TRUE(env.matcher.ProcessDeviceOffline(Context(), {kind, "tag"})
                      .has_value());
    };
  };
  const struct {
    const char* name;
    std::vector<Call> before;
    std::function<void(Env&)> between;
    Call call;
    Route route;
    const char* line;  // a whole log line of the call, when not empty
    Want want;
  } cases[] = {
      {"no manager",
       {},
       nullptr,
       {kNoManager, {2, 2, 1}},
       {{2, 2, 1}},
       "",
       Want().NoStatus()},
      {"walls switched off",
       {},
       nullptr,
       {kSwitchedOff, {2, 2, 1}},
       {{2, 2, 1}},
       "",
       Want().NoStatus()},
      {"posVar too uncertain",
       {{kRooms, {2, 2, 1}}},
       nullptr,
       {kRooms, {5, 5, 1}, {{"posVar", {11, 12, 0.5}}}},
       {},
       "",
       Want().InArea(true).Pos({2, 2, 1}).Untouched()},
      {"posVar as texts reads as numbers",
       {{kRooms, {2, 2, 1}}},
       nullptr,
       {kRooms, {5, 5, 1}, {{"posVar", {"11", "12", "0.5"}}}},
       {},
       "",
       Want().Pos({2, 2, 1}).Untouched()},
      {"posVar with one member at most 10",
       {{kRooms, {2, 2, 1}}},
       nullptr,
       {kRooms, {5, 5, 1}, {{"posVar", {11, 9, 0.5}}}},
       {{5, 5, 1}},
       "",
       Want().InArea(true).Pos({5, 5, 1})},
      {"posVar of two members",
       {{kRooms, {2, 2, 1}}},
       nullptr,
       {kRooms, {5, 5, 1}, {{"posVar", {12, 12}}}},
       {{5, 5, 1}},
       "",
       Want().Pos({5, 5, 1})},
      {"no posVar",
       {{kRooms, {2, 2, 1}}},
       nullptr,
       {kRooms, {5, 5, 1}},
       {{5, 5, 1}},
       "",
       Want().Pos({5, 5, 1})},
      {"first position inside",
       {},
       nullptr,
       {kRooms, {2, 2, 1}},
       {{2, 2, 1}},
       "info tag enter area [2 2 1]",
       Want().InArea(true).MapId(kRooms).Pos({2, 2, 1})},
      {"first position outside",
       {},
       nullptr,
       {kRooms, {30, 2, 1}},
       {},
       "warning tag pos out bound [30 2 1]",
       Want().InArea(false).MapId(0).Pos({30, 2, 1})},
      {"outside, then inside",
       {{kRooms, {30, 2, 1}}},
       nullptr,
       {kRooms, {2, 2, 1}},
       {{2, 2, 1}},
       "info tag enter area [2 2 1]",
       Want().InArea(true)},
      {"another map id",
       {{kRooms, {2, 2, 1}}},
       nullptr,
       {kRoomsToo, {5, 5, 1}},
       {{5, 5, 1}},
       "info tag enter area [5 5 1]",
       Want().InArea(true).MapId(kRoomsToo)},
      {"the map's walls rebuilt",
       {{kRooms, {2, 2, 1}}},
       [](Env& env) { env.Install(kRooms, fixtures::TwoRoomsWithCorridor()); },
       {kRooms, {5, 5, 1}},
       {{5, 5, 1}},
       "info tag enter area [5 5 1]",
       Want().InArea(true)},
      {"through a wall beyond its threshold",
       {{kRooms, {8, 2, 1}}},
       nullptr,
       {kRooms, {12, 2, 1}},
       {{10, 2}, {12, 2, 1}},
       "",
       Want().Area(2).Sides(SideMap{{6, 0}}).Pos({12, 2, 1})},
      {"held within the threshold",
       {{kRooms, {8, 2, 1}}},
       nullptr,
       {kRooms, {10.5, 2, 1}},
       {{10, 2}, {10, 2}},
       "",
       Want().Area(1).Sides(SideMap{{6, 1}}).Pos({10, 2})},
      {"a move crossing nothing clears the area",
       {{kRooms, {8, 2, 1}}, {kRooms, {12, 2, 1}}},
       nullptr,
       {kRooms, {15, 2, 1}},
       {{15, 2, 1}},
       "",
       Want().InArea(true).Area(0).Sides(SideMap{})},
      // The crossing is accepted within 0.001 m of the move's box, but lies
      // more than 0.001 m beyond its end: a group without a wall before it.
      {"a crossing just beyond the end of the move",
       {{kRooms, {8, 0.5, 1}}},
       nullptr,
       {kRooms, {9.9991, 2.4991, 1}},
       {{9.9991, 2.4991, 1}},
       "warning unkonw status last status [8 0.5 1],0,map[], pos [9.9991 "
       "2.4991 1] ",
       Want().InArea(true).Area(0).Sides(SideMap{}).Pos({9.9991, 2.4991, 1})},
      {"placed on a wall, then off it: the side after the wall",
       {{kRooms, {10, 2, 1}}},
       nullptr,
       {kRooms, {12, 2, 1}},
       {{12, 2, 1}},
       "",
       Want().Area(2).Sides(SideMap{{6, 0}})},
      {"a move ending within 0.001 m of a wall joins its group",
       {{kRooms, {8, 2, 1}}},
       nullptr,
       {kRooms, {10.0005, 2, 1}},
       {{10, 2}},
       "",
       Want().Area(1).Sides(SideMap{{6, 1}}).Pos({10, 2})},
      {"offline, then back",
       {{kRooms, {2, 2, 1}}},
       offline(DeviceType::kTag),
       {kRooms, {5, 5, 1}},
       {{5, 5, 1}},
       "info tag enter area [5 5 1]",
       Want().InArea(true)},
      {"offline of a beacon tag",
       {{kRooms, {2, 2, 1}}},
       offline(DeviceType::kBeaconTag),
       {kRooms, {5, 5, 1}},
       {{5, 5, 1}},
       "info tag enter area [5 5 1]",
       Want().InArea(true)},
      {"offline of an anchor is ignored",
       {{kRooms, {2, 2, 1}}},
       offline(DeviceType::kAnchor),
       {kRooms, {5, 5, 1}},
       {{5, 5, 1}},
       "",
       Want().InArea(true).NotLogged("enter area")},
      {"a position without two finite coordinates",
       {{kRooms, {2, 2, 1}}},
       nullptr,
       {kRooms, {NAN, 2, 1}},
       {},
       "",
       Want().Pos({2, 2, 1}).Untouched()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    for (const Call& b : c.before) env.Match("tag", b.map, b.pos, b.data);
    if (c.between) c.between(env);
    env.clock.Advance(5s);
    testing::ScopedLogCapture log;
    const Route got = env.Match("tag", c.call.map, c.call.pos, c.call.data);
    EXPECT_TRUE(SameRoute(got, c.route)) << Text(got);
    if (*c.line) {
      EXPECT_TRUE(log.HasLine(c.line)) << log.Text();
    }
    if (c.want.not_logged) {
      EXPECT_EQ(log.Text().find(c.want.not_logged), std::string::npos);
    }
    const std::optional<TagStatusView> st = env.matcher.Status("tag");
    ASSERT_EQ(st.has_value(), c.want.exists);
    if (!st) continue;
    const Want& w = c.want;
    if (w.in_area) {
      EXPECT_EQ(st->StatusMap.InArea, *w.in_area);
    }
    if (w.map_id) {
      EXPECT_EQ(st->StatusMap.MapId, *w.map_id);
    }
    if (w.area) {
      EXPECT_EQ(st->StatusMap.Area, *w.area);
    }
    if (w.sides) {
      EXPECT_EQ(st->StatusMap.W2Side, *w.sides);
    }
    if (w.pos) {
      EXPECT_TRUE(SameRoute({st->Pos}, {*w.pos})) << Text({st->Pos});
    }
    EXPECT_EQ(st->UpdateTime == env.clock.NowMs(), w.touched);
  }
}

// A move through the junction of the dividing wall and the corridor wall
// at (10, 8): the three area walls meeting there are crossed at one point
// and form one crossing group, whose sides are judged from walls 7 and 8
// before it and 8 and 9 after it. The move ends within the dividing wall's
// threshold, so the tag is held on wall 8.
TEST(ProcessBoundaryConstraints, WallsCrossedAtOnePointFormOneGroup) {
  Env env;
  env.Match("tag", kRooms, {9, 7, 1});
  testing::ScopedLogCapture log(spdlog::level::debug);
  const Route got =
      env.Match("tag", kRooms, {11, 9, 1}, {{"posVar", {1, 2, 3}}});
  EXPECT_TRUE(SameRoute(got, {{10, 8}, {10, 9}})) << Text(got);
  EXPECT_TRUE(log.HasLine(
      "debug tag last status [9 7 1],0,map[], pos [11 9 1] [1 2 3], cross "
      "areas 1:map[7:1 8:1]->2:map[8:0 9:1] => status [10 9],1,map[7:1 8:1]"))
      << log.Text();
}

// A tag held at the bottom wall of the left room stays at the wall while
// it keeps pushing outwards, and goes back in freely.
TEST(ProcessBoundaryConstraints, HeldAtTheOutlineAndBack) {
  Env env;
  env.Match("tag", kRooms, {2, 1, 1});
  EXPECT_TRUE(
      SameRoute(env.Match("tag", kRooms, {3, -1, 1}), {{2.5, 0}, {3, 0}}));
  EXPECT_TRUE(SameRoute(env.Match("tag", kRooms, {3, -2, 1}), {{3, 0}}));
  EXPECT_TRUE(SameRoute(env.Match("tag", kRooms, {3, 1, 1}), {{3, 1, 1}}));
  const std::optional<TagStatusView> st = env.matcher.Status("tag");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->StatusMap.Area, 1);
  EXPECT_EQ(st->StatusMap.W2Side, (SideMap{{0, 1}}));
}

// A hand-broken model: the dividing wall names a position past the walls of
// the left room. The failure is logged and answered by placing the tag
// afresh, and the tag's lock is free again for the next call.
TEST(ProcessBoundaryConstraints, MalformedModelResetsTheTag) {
  Env env;
  Result<BuiltWalls> built =
      buildMapAreaWalls(fixtures::TwoRoomsWithCorridor());
  ASSERT_TRUE(built);
  built->AreaWalls.at(6).IInArea[1] = 99;
  env.table.getMapManager(kRooms)->addOrUpdateWalls(std::move(*built));
  env.Match("tag", kRooms, {9, 2.8, 1});
  {
    testing::ScopedLogCapture log;
    EXPECT_TRUE(
        SameRoute(env.Match("tag", kRooms, {10.5, 4.3, 1}), {{10.5, 4.3, 1}}));
    const std::string text = log.Text();
    EXPECT_NE(text.find("error process boundary constraints last status "
                        "[9 2.8 1],0,map[], pos [10.5 4.3 1], expection "),
              std::string::npos)
        << text;
    EXPECT_TRUE(log.HasLine("info tag enter area [10.5 4.3 1]")) << text;
  }
  EXPECT_TRUE(SameRoute(env.Match("tag", kRooms, {12, 5, 1}), {{12, 5, 1}}));
}

// The whole of a point lies in or on the rectangle grown by `slack`.
bool Within(const std::vector<double>& p, double x0, double y0, double x1,
            double y1, double slack) {
  return p[0] >= x0 - slack && p[0] <= x1 + slack && p[1] >= y0 - slack &&
         p[1] <= y1 + slack;
}

// Seeded random walks of a few tags, with moves that often aim outside. The
// model is sound, so the guard never fires, and every point is finite. Where
// the floor has no drawn walls the outline (threshold -1) holds every tag:
// its last accepted point never lies more than 0.01 m outside. (Where a
// drawn wall meets the outline, a tag standing on that junction is let
// through: the drawn wall's positive threshold counts for the whole
// crossing.)
TEST(ProcessBoundaryConstraints, RandomWalksStayInside) {
  const struct {
    const char* name;
    Json feature;
    double w, h;
    bool drawn_walls;
  } floors[] = {
      {"closed room", fixtures::Feature({fixtures::Rect(0, 0, 10, 6)}), 10, 6,
       false},
      {"pillar", fixtures::RoomWithPillar(), 10, 10, false},
      {"rooms and doors", fixtures::GridOfRooms(3, 4, 5, 1.2), 20, 15, true},
      {"rooms, doors, corridor", fixtures::TwoRoomsWithCorridor(), 20, 10,
       true},
  };
  for (const auto& f : floors) {
    SCOPED_TRACE(f.name);
    Env env;
    env.Install(kRooms, f.feature);
    testing::ScopedLogCapture log(spdlog::level::err);
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> step(-2.5, 2.5);
    std::uniform_real_distribution<double> start_x(0.5, f.w - 0.5);
    std::uniform_real_distribution<double> start_y(0.5, f.h - 0.5);
    for (int tag = 0; tag < 4; ++tag) {
      const std::string uid = "walk" + std::to_string(tag);
      std::vector<double> at = {start_x(rng), start_y(rng), 1};
      for (int i = 0; i < 2000; ++i) {
        const std::vector<double> to = {
            std::clamp(at[0] + step(rng), -1.5, f.w + 1.5),
            std::clamp(at[1] + step(rng), -1.5, f.h + 1.5), 1};
        const Route r = env.Match(uid, kRooms, to);
        for (const auto& p : r) {
          ASSERT_TRUE(std::isfinite(p[0]) && std::isfinite(p[1]))
              << uid << " step " << i;
        }
        const std::optional<TagStatusView> st = env.matcher.Status(uid);
        ASSERT_TRUE(st);
        if (!f.drawn_walls && st->StatusMap.InArea && !r.empty()) {
          ASSERT_TRUE(Within(r.back(), 0, 0, f.w, f.h, 0.01))
              << uid << " step " << i << " route " << Text(r);
        }
        // Walk on from the accepted point, or from the wild one now and then
        // so that tags also come back from outside.
        at = (r.empty() || i % 17 == 0) ? to : r.back();
        if (at.size() < 3) at.push_back(1);
      }
    }
    EXPECT_EQ(log.Text(), "");
  }
}

}  // namespace
}  // namespace vek::location::wall
