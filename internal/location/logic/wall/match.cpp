/*
 * Matches each reported tag position against the walls of its map and returns the route the tag is
 * taken to have moved, or an empty one when the position is refused. Under the tag's lock, the
 * walls near the move are searched, their crossings sorted and grouped, and a start group chosen
 * before the path is projected. The route's end, area and wall sides are stored as the start of
 * the next match. When the stored state does not fit the current map or model, or an exception
 * ends the match, the tag is placed afresh by the bounds alone.
 */
#include "internal/location/logic/wall/match.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <utility>

#include "common/core/log.h"
#include "common/text/value_text.h"
#include "internal/location/logic/wall/route.h"

namespace vek::location::wall {
namespace {

using text::ValueText;
using Route = std::vector<std::vector<double>>;

// Crossings closer together than this along a move are one group.
constexpr double kGroupSpread = 0.001;

// Working lists of one call, kept per thread so that their capacity is
// reused from one position to the next.
struct Scratch {
  SearchResult search;
  std::vector<CrossPointWithWall> crossings;
  std::vector<CrossPointWithWalls> groups;
};

thread_local Scratch scratch;

// Drops what a call kept in the scratch lists: the searched model above all,
// which must not stay alive on an idle thread.
struct ScratchRelease {
  // Runs on each way out of Run, exceptions included. Model stays null until the next search sets
  // it; crossings is cleared in Run before reuse.
  ~ScratchRelease() {
    scratch.search.Model.reset();
    scratch.search.Found.clear();
    scratch.groups.clear();
  }
};

Point ToPoint(const std::vector<double>& v) {
  Point p = XY(v.at(0), v.at(1));
  if (v.size() > 2) {
    p.z = v[2];
    p.has_z = true;
  }
  return p;
}

std::vector<double> ToList(const Point& p) {
  if (p.has_z) return {p.x, p.y, p.z};
  return {p.x, p.y};
}

double Dist(const Point& a, const Point& b) {
  return std::hypot(a.x - b.x, a.y - b.y);
}

const Json* Member(const Json& data, const char* key) {
  if (!data.is_object()) return nullptr;
  const auto it = data.find(key);
  return it == data.end() ? nullptr : &*it;
}

double Number(const Json& j) {
  return j.is_number() ? j.get<double>() : Var(j).Float64();
}

// A "posVar" of three members whose first two exceed 10 marks a position too
// uncertain to match (a NaN is not greater).
bool TooUncertain(const Json& data) {
  const Json* v = Member(data, "posVar");
  if (v == nullptr || !v->is_array() || v->size() != 3) return false;
  // Both must exceed 10: [12, 11, 0] is refused, [12, 10, 0] is not.
  return Number((*v)[0]) > 10 && Number((*v)[1]) > 10;
}

uint32_t ReadCnt(const Json& data) {
  const Json* v = Member(data, "cnt");
  return v == nullptr ? 0 : Var(*v).Uint32();
}

std::string PosVarText(const Json& data) {
  const Json* v = Member(data, "posVar");
  return v == nullptr ? "<nil>" : ValueText(*v);
}

std::vector<int64_t> Keys(const std::vector<const AreaWall*>& ws) {
  std::vector<int64_t> out;
  out.reserve(ws.size());
  for (const AreaWall* w : ws) out.push_back(w->I);
  return out;
}

bool DebugEnabled() {
  return spdlog::default_logger_raw()->should_log(spdlog::level::debug);
}

// The area and sides on the side of group g that faces `other` (the group
// before or after it; null for the first group of a move).
CrossArea SideTowards(const CrossPointWithWalls& g,
                      const CrossPointWithWalls* other) {
  CrossArea c;
  if (other == nullptr) {
    c.Ws = g.Ws;
    return c;
  }
  if (!other->Ws.empty()) {
    // A wall in both groups means the move runs along it between them, so no area is looked up:
    // walls {1, 2} and {2, 3} give wall 2 alone.
    for (const AreaWall* w : g.Ws) {
      if (other->WSet.contains(w->I)) c.Ws.push_back(w);
    }
    if (!c.Ws.empty()) return c;
  }
  AreaLookup a = GetArea(other->P, g.Ws);
  c.Area = a.Area;
  c.Ss = std::move(a.Ss);
  c.Ws = std::move(a.Ws);
  return c;
}

// "cross areas 3:map[4:1]->5:map[4:0]-->..." for the debug line.
std::string TraceText(const std::vector<CrossPointWithWalls>& groups,
                      size_t start, size_t end) {
  std::string out = "cross areas ";
  for (size_t u = start; u < end; ++u) {
    const CrossPointWithWalls& g = groups[u];
    if (u > start) out += "-->";
    if (g.APrev.Area > 0) {
      out += fmt::format("{}:{}->", g.APrev.Area, ValueText(g.APrev.Ss));
    } else if (!g.APrev.Ws.empty()) {
      out += ValueText(Keys(g.APrev.Ws)) + "->";
    }
    if (g.ANext.Area > 0) {
      out += fmt::format("{}:{}", g.ANext.Area, ValueText(g.ANext.Ss));
    } else if (!g.ANext.Ws.empty()) {
      out += ValueText(Keys(g.ANext.Ws));
    }
  }
  return out;
}

// One call of processBoundaryConstraints for a tag whose lock is held.
class Matching {
 public:
  Matching(TagStatus& status, const MapWallManager& manager, const Clock& clock,
           std::string_view uid, uint32_t map_id,
           const std::vector<double>& pos, const Json& data)
      : t_(status),
        m_(manager),
        clock_(clock),
        uid_(uid),
        map_id_(map_id),
        pos_(pos),
        data_(data) {}

  Route Run();
  // Places the tag afresh by the bounds alone.
  Route Reset();

 private:
  Route Accept();
  // Prepares the start group of the route (or none: no route can start).
  bool FindStart(std::vector<CrossPointWithWalls>& groups, size_t m, size_t e,
                 size_t& start) const;
  bool TakeNextSide(CrossPointWithWalls& g) const;

  TagStatus& t_;
  const MapWallManager& m_;
  const Clock& clock_;
  std::string_view uid_;
  uint32_t map_id_;
  const std::vector<double>& pos_;
  const Json& data_;
  // Set by Run and valid only while the scratch search holds the model. Reset does not read them,
  // so it may follow a Run that threw.
  std::span<const AreaWall> walls_;
  std::span<const WallArea> areas_;
};

Route Matching::Reset() {
  // The version comes with the answer, so a model installed right after this shows up as newer at
  // the next search.
  const ContainsResult c = m_.Contains(ToPoint(pos_));
  t_.StatusMap = MapStatus{};
  t_.Pos = pos_;
  t_.UpdateTime = clock_.NowMs();
  if (!c.Inside) {
    VLOG_WARN("{} pos out bound {}", uid_, ValueText(pos_));
    return {};
  }
  t_.StatusMap.InArea = true;
  t_.StatusMap.MapId = map_id_;
  t_.StatusMap.Version = c.Version;
  VLOG_INFO("{} enter area {}", uid_, ValueText(pos_));
  return {pos_};
}

// The new position taken as it is; the tag stays tracked, its area unknown.
Route Matching::Accept() {
  t_.Pos = pos_;
  t_.UpdateTime = clock_.NowMs();
  // With area 0 stored, FindStart has no last area to fall back on at the next move.
  t_.StatusMap.Area = 0;
  t_.StatusMap.W2Side.clear();
  return {pos_};
}

Route Matching::Run() {
  MapStatus& st = t_.StatusMap;
  if (!st.InArea || st.MapId != map_id_) return Reset();
  t_.Cnt = ReadCnt(data_);
  const Point old_p = ToPoint(t_.Pos);
  const Point new_p = ToPoint(pos_);

  ScratchRelease release;
  SearchResult& search = scratch.search;
  const std::array<Point, 2> line = {old_p, new_p};
  m_.SearchInWalls(line, search);
  // The stored area and wall numbers belong to the model the tag was placed under: a tag placed at
  // version 3 is placed again once the search returns version 4.
  if (st.Version < search.Version) return Reset();
  walls_ = search.Model->AreaWalls;
  areas_ = search.Model->Areas;

  std::vector<CrossPointWithWall>& crossings = scratch.crossings;
  crossings.clear();
  // A null wall marks an end of the move. The old position goes in first and the new one last, and
  // the stable sort keeps that order on ties.
  crossings.push_back({nullptr, old_p});
  for (const AreaWall* w : search.Found) {
    for (const CrossPointWithWall& c : w->Intersects(old_p, new_p)) {
      crossings.push_back(c);
    }
  }
  if (crossings.size() == 1) return Accept();
  crossings.push_back({nullptr, new_p});

  const double dx = new_p.x - old_p.x;
  const double dy = new_p.y - old_p.y;
  const bool along_x = std::abs(dx) > std::abs(dy);
  // Multiplying by the signed extent orders points along the move in either direction: from x = 6
  // to x = 4, dx is -2 and the keys are -12 and -8, so the start comes first. The longer axis is
  // used because the other may hardly change.
  std::stable_sort(
      crossings.begin(), crossings.end(),
      [&](const CrossPointWithWall& a, const CrossPointWithWall& b) {
        return along_x ? a.P.x * dx < b.P.x * dx : a.P.y * dy < b.P.y * dy;
      });

  std::vector<CrossPointWithWalls>& groups = scratch.groups;
  groups.clear();
  for (const CrossPointWithWall& c : crossings) {
    // Measured from the group's first point, so a chain of close crossings cannot stretch a group:
    // on a level move, x = 2.0000, 2.0006 and 2.0012 make {2.0000, 2.0006} and {2.0012}.
    if (groups.empty() || Dist(c.P, groups.back().P) > kGroupSpread) {
      groups.emplace_back().P = c.P;
    }
    if (c.W != nullptr) {
      groups.back().Ws.push_back(c.W);
      groups.back().WSet[c.W->I] = c.W;
    }
  }
  const size_t l = groups.size();
  // Ends without a wall are left out: one wall crossed midway gives three groups, m = 1 and e = 2.
  // An end standing on a wall stays in.
  const size_t m = groups.front().Ws.empty() ? 1 : 0;
  const size_t e = groups.back().Ws.empty() ? l - 1 : l;

  for (size_t u = m; u < e; ++u) {
    CrossPointWithWalls& g = groups[u];
    // Only the two ends are entered without a wall, so a group without one here is an end that did
    // not sort to the edge of the list.
    if (g.Ws.empty()) {
      VLOG_WARN("unkonw status last status {},{},{}, pos {} ",
                ValueText(t_.Pos), st.Area, ValueText(st.W2Side),
                ValueText(pos_));
      return Accept();
    }
    g.APrev = SideTowards(g, u == 0 ? nullptr : &groups[u - 1]);
    if (u + 1 < l) g.ANext = SideTowards(g, &groups[u + 1]);
  }

  size_t start = 0;
  // Position and area are left alone, so the next report is matched from the same old place.
  if (!FindStart(groups, m, e, start)) return {};
  const std::string trace =
      DebugEnabled() ? TraceText(groups, start, e) : std::string();

  // FindStart must come first, since it may rewrite the APrev of a group handed over here.
  ProjectPath path = FindProjectPath(groups, walls_, areas_);
  const std::vector<double> old_pos = t_.Pos;
  Route route;
  route.reserve(path.Route.size());
  for (const Point& p : path.Route) {
    // The ends go back as the lists they came from, which may hold more members than the two or
    // three ToList writes.
    if (p == new_p) {
      route.push_back(pos_);
    } else if (p == old_p) {
      route.push_back(old_pos);
    } else {
      route.push_back(ToList(p));
    }
  }
  // Logged before the status is overwritten and path.Final.Ss is moved away, as the line shows
  // both states.
  if (DebugEnabled()) {
    VLOG_DEBUG("{} last status {},{},{}, pos {} {}, {} => status {},{},{}",
               uid_, ValueText(old_pos), st.Area, ValueText(st.W2Side),
               ValueText(pos_), PosVarText(data_), trace,
               ValueText(route.back()), path.Final.Area,
               ValueText(path.Final.Ss));
  }
  // The route's end is stored rather than pos_, so after a route that stops short the next match
  // starts where it stopped.
  t_.Pos = route.back();
  t_.UpdateTime = clock_.NowMs();
  st.Area = path.Final.Area;
  st.W2Side = std::move(path.Final.Ss);
  return route;
}

// Takes the first group whose near side can be settled: by an enterable area found from the walls,
// else by the tag's stored area, else by TakeNextSide. A near area that is known but not enterable
// goes straight to TakeNextSide, never to the stored area.
bool Matching::FindStart(std::vector<CrossPointWithWalls>& groups, size_t m,
                         size_t e, size_t& start) const {
  const MapStatus& st = t_.StatusMap;
  for (size_t u = m; u < e; ++u) {
    CrossPointWithWalls& g = groups[u];
    CrossArea& prev = g.APrev;
    if (prev.Area > 0) {
      if (AreaAt(areas_, prev.Area).CanIn) {
        start = u;
        return true;
      }
    } else if (st.Area > 0) {
      // No area from the walls themselves: the tag is where it last stood.
      prev.Area = st.Area;
      prev.Ss = st.W2Side;
      // With a different count the sides are rebuilt wall by wall. For stored sides {4:1} and
      // walls 4 and 7, wall 4 keeps side 1; wall 7 is looked up under side 1 of wall 4, and if the
      // pair there is {3, 5} and the stored area is 5, it gets side 1. A wall without a match gets
      // no entry.
      if (st.W2Side.size() != prev.Ws.size()) {
        SideMap ss;
        for (const AreaWall* w : prev.Ws) {
          if (const auto it = st.W2Side.find(w->I); it != st.W2Side.end()) {
            ss[w->I] = it->second;
            continue;
          }
          for (const auto& [k, s] : st.W2Side) {
            const auto& near = AreaWallAt(walls_, k).EndPointAreas.at(s);
            const auto pair = near.find(w->I);
            if (pair == near.end()) continue;
            for (ConnectSide d : {0, 1}) {
              if (pair->second[d] == prev.Area) ss[w->I] = d;
            }
          }
        }
        prev.Ss = std::move(ss);
      }
      start = u;
      return true;
    }
    if (TakeNextSide(g)) {
      start = u;
      return true;
    }
  }
  return false;
}

// The tag is taken to come from the first enterable side beyond the group.
bool Matching::TakeNextSide(CrossPointWithWalls& g) const {
  for (const AreaWall* w : g.ANext.Ws) {
    for (ConnectSide side : {0, 1}) {
      const int64_t area = w->OnAreas[side];
      if (!AreaAt(areas_, area).CanIn) continue;
      if (g.ANext.Area == 0 || AreaAt(areas_, g.ANext.Area).CanIn) {
        g.APrev = g.ANext;
        return true;
      }
      // The next area is not enterable, but one of its walls borders an area that is: with next
      // area 3 and OnAreas {3, 5}, area 5 is taken with side 1. The break below keeps side 0 for a
      // wall with the area on both sides.
      g.APrev.Area = area;
      SideMap ss;
      for (const AreaWall* x : g.Ws) {
        for (ConnectSide d : {0, 1}) {
          if (x->OnAreas[d] == area) {
            ss[x->I] = d;
            break;
          }
        }
      }
      g.APrev.Ss = std::move(ss);
      return true;
    }
  }
  return false;
}

}  // namespace

std::vector<std::vector<double>> WallMatcher::processBoundaryConstraints(
    const Context& ctx, std::string_view uid, uint32_t map_id,
    const std::vector<double>& pos, const Json& data) {
  (void)ctx;
  const MapWallManager* manager = managers_.getMapManager(map_id);
  // An install may still swap the model after this check; for a tracked tag Run notices it by the
  // version.
  if (manager == nullptr || !manager->Enable()) return {pos};
  if (pos.size() < 2 || !std::isfinite(pos[0]) || !std::isfinite(pos[1])) {
    VLOG_WARN("{} invalid pos {}", uid, ValueText(pos));
    return {};
  }
  const std::shared_ptr<TagStatus> status =
      statuses_
          .LoadOrStore(std::string(uid),
                       [] { return std::make_shared<TagStatus>(); })
          .first;
  if (TooUncertain(data)) return {};

  std::lock_guard lock(status->lock);
  // Made outside the try so that the handler can call Reset on it, with the tag's lock still held.
  Matching matching(*status, *manager, clock_, uid, map_id, pos, data);
  try {
    return matching.Run();
  } catch (const std::exception& e) {
    VLOG_ERROR(
        "process boundary constraints last status {},{},{}, pos {}, expection "
        "{}",
        ValueText(status->Pos), status->StatusMap.Area,
        ValueText(status->StatusMap.W2Side), ValueText(pos), e.what());
    return matching.Reset();
  }
}

Result<ProcessDeviceOfflineOutput> WallMatcher::ProcessDeviceOffline(
    const Context& ctx, const ProcessDeviceOfflineInput& in) {
  (void)ctx;
  if (in.device_type != DeviceType::kTag &&
      in.device_type != DeviceType::kBeaconTag) {
    return ProcessDeviceOfflineOutput{};
  }
  const auto [status, found] = statuses_.Load(in.uid);
  if (!found || !status) return ProcessDeviceOfflineOutput{};
  std::lock_guard lock(status->lock);
  // Only the map status goes back to its defaults; Cnt, Pos and UpdateTime stay.
  status->StatusMap = MapStatus{};
  return ProcessDeviceOfflineOutput{};
}

std::optional<TagStatusView> WallMatcher::Status(const std::string& uid) const {
  const auto [status, found] = statuses_.Load(uid);
  if (!found || !status) return std::nullopt;
  std::lock_guard lock(status->lock);
  // Copied under the tag's lock, so a half-finished match is never seen.
  return TagStatusView{status->Cnt, status->Pos, status->StatusMap,
                       status->UpdateTime};
}

}  // namespace vek::location::wall
