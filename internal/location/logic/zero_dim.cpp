/*
 * Places a tag on a short path when the anchors it hears belong to a configured area.
 * ReadZeroDimFeatures turns map features into tables, and Load stores them and switches processing
 * on. For each event, Process averages the signal per anchor, lets the strongest anchor vote for
 * its area and acts on the last five votes: the tag enters an area, leaves it or moves on along
 * it. The state of a tag is kept between events and used under its own lock. A placement returns
 * 0; otherwise the caller's error code comes back unchanged.
 */
#include "internal/location/logic/zero_dim.h"

#include <cmath>
#include <exception>

#include "common/core/log.h"
#include "common/utils/json/json.h"
#include "utility/device/pos_anchors.h"

namespace vek::location {

namespace {

constexpr int64_t kSilenceMs = 5000;
constexpr size_t kVotes = 5;
// Four of the five votes must agree, so two values can never win at once and one or two stray
// votes do not move a tag.
constexpr int kWinnerVotes = 3;  // a winner needs more than this many
constexpr double kHeight = 1.2;
constexpr double kSpeed = 0.8;  // metres per second

using utils::Member;

std::string TextOf(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return Var(v).String();
}

// [x, y] points of at least two numbers each; none when any point is not.
std::optional<std::vector<std::vector<double>>> PointsOf(const Json& v) {
  // An empty array is refused as well, so an area read from a feature has at least one point.
  if (!v.is_array() || v.empty()) return std::nullopt;
  std::vector<std::vector<double>> out;
  for (const Json& p : v) {
    if (!p.is_array() || p.size() < 2 || !p[0].is_number() ||
        !p[1].is_number()) {
      return std::nullopt;
    }
    const double x = p[0].get<double>();
    const double y = p[1].get<double>();
    if (!std::isfinite(x) || !std::isfinite(y)) return std::nullopt;
    out.push_back({x, y});
  }
  return out;
}

}  // namespace

// Keeps `sum` equal to the total of `data`, so the mean needs no walk over the samples. Both must
// change together. If filterLen were 3, adding 4 after 1, 2, 3 would raise the sum to 10 and then
// drop the 1, leaving 9.
void MeanFilter::Add(double sample) {
  data.push_back(sample);
  sum += sample;
  if (data.size() > filterLen) {
    sum -= data.front();
    data.erase(data.begin());
  }
}

double MeanFilter::Filter() const {
  return data.empty() ? 0 : sum / static_cast<double>(data.size());
}

// Leaves curPosUpdateTime as it is: Process reads it only when curPos is filled, and sets the two
// together. Clearing the votes means five new ones are needed before the next placement.
void ZeroDimTag::Reset() {
  filters.clear();
  cnt = 0;
  updateTimeMs = 0;
  areas.clear();
  curZeroArea = 0;
  curPos.clear();
}

ZeroDimTables ReadZeroDimFeatures(
    const std::vector<MapFeature>& features,
    const std::unordered_map<uint32_t, uint32_t>& area_of_map) {
  ZeroDimTables out;
  std::unordered_map<int64_t, size_t> seen;  // area id -> index in out.areas
  for (const MapFeature& f : features) {
    if (f.Type != kFeatureTypeZeroDim) continue;
    const Json& props = f.Properties;
    const int64_t id = Var(Member(props, "id")).Int64();
    // Ids must be positive because voting gives 0 and -1 their own meanings, no area and unknown
    // anchor, and must fit the 32-bit field of the area.
    if (id <= 0 || id > UINT32_MAX) {
      VLOG_WARN("zero dim feature {} skipped: id {} is not positive", f.Id,
                Member(props, "id").dump());
      continue;
    }
    auto points = PointsOf(Member(props, "points"));
    if (!points) {
      VLOG_WARN(
          "zero dim feature {} skipped: points are missing or not "
          "numbers",
          f.Id);
      continue;
    }
    auto map = area_of_map.find(f.MapId);
    if (map == area_of_map.end() || map->second == 0) {
      VLOG_WARN("zero dim feature {} skipped: map {} not found", f.Id, f.MapId);
      continue;
    }
    ZeroDimArea area;
    area.id = static_cast<uint32_t>(id);
    area.name = TextOf(Member(props, "name"));
    for (const Json& u : Member(props, "anchorUids")) {
      if (u.is_string() && !u.get_ref<const std::string&>().empty()) {
        area.uids.push_back(u.get<std::string>());
      }
    }
    area.dim = Var(Member(props, "dim")).Int64();
    area.std = Var(Member(props, "std")).Float64();
    area.points = std::move(*points);
    // Stores the unit direction from the first point to the second: (0, 0) to (3, 4) has length 5
    // and gives (0.6, 0.8). With one point, or two equal ones, the division is skipped and dx and
    // dy keep their initial values.
    if (area.points.size() >= 2) {
      const double ddx = area.points[1][0] - area.points[0][0];
      const double ddy = area.points[1][1] - area.points[0][1];
      const double len = std::hypot(ddx, ddy);
      if (len > 0) {
        area.dx = ddx / len;
        area.dy = ddy / len;
      }
    }
    area.mapId = map->second;
    // Reads the uids before the area is moved into the result below.
    for (const std::string& u : area.uids) {
      out.anchors.push_back({u, ZeroDimAnchor{id, {}, ""}});
    }
    if (auto it = seen.find(id); it != seen.end()) {
      VLOG_WARN("zero dim feature {}: area id {} seen twice, the later wins",
                f.Id, id);
      // Replaced in place, so the indices held in `seen` stay right.
      out.areas[it->second] = std::move(area);
    } else {
      seen.emplace(id, out.areas.size());
      out.areas.push_back(std::move(area));
    }
  }
  return out;
}

void ZeroDim::Load(const ZeroDimTables& tables) {
  for (const auto& [uid, anchor] : tables.anchors) {
    anchors_.Store(uid, std::make_shared<const ZeroDimAnchor>(anchor));
  }
  for (const ZeroDimArea& area : tables.areas) {
    areas_.Store(area.id, std::make_shared<const ZeroDimArea>(area));
  }
  // Set last, with release order, so a thread that sees the flag through an acquire load also sees
  // the stored tables.
  enabled_.store(true, std::memory_order_release);
}

int64_t ZeroDim::processZeroDim(const Context&, std::string_view uid,
                                const Json& data, int64_t err_code,
                                std::optional<ZeroDimPlacement>& placed) {
  placed.reset();
  if (!Enabled()) return err_code;
  try {
    return Process(std::string(uid), data, err_code, placed);
  } catch (const std::exception& e) {
    // A failure costs only this event's placement, but changes already made to the tag's state
    // before the exception remain.
    VLOG_WARN("process zero dim {}", e.what());
    placed.reset();
    return err_code;
  }
}

int64_t ZeroDim::Process(const std::string& uid, const Json& data,
                         int64_t err_code,
                         std::optional<ZeroDimPlacement>& placed) {
  const int64_t now = clock_.NowMs();
  const int64_t cnt = Var(Member(data, "cnt")).Int64();
  auto [state, loaded] = tags_.LoadOrStore(uid, [&] {
    auto t = std::make_shared<ZeroDimTag>();
    t->updateTimeMs = now;
    t->cnt = cnt;
    return t;
  });
  (void)loaded;
  std::lock_guard lock(state->lock);
  ZeroDimTag& s = *state;

  const utility::PosAnchors anchors(Member(data, "anchors"));
  const bool has_anchors = !anchors.empty();
  bool any_known = false;
  for (size_t i = 0; i < anchors.size(); ++i) {
    if (anchors_.Load(anchors.Uid(i)).second) {
      any_known = true;
      break;
    }
  }
  // A tag outside the areas that hears no known anchor leaves here before its state is touched, so
  // its time and counter stay those of the last event that got further.
  if (!any_known && s.curZeroArea == 0) return err_code;

  // Starts afresh after more than 5 s without an event or when the counter runs backwards. A gap
  // of exactly 5000 ms keeps the state, 5001 ms clears it. This must precede the two assignments
  // below, which overwrite the values compared.
  if (s.updateTimeMs + kSilenceMs < now || cnt < s.cnt) s.Reset();
  s.updateTimeMs = now;
  s.cnt = cnt;

  // The filters of exactly this event's anchors; the strongest is the first
  // with the largest mean.
  std::unordered_map<std::string, MeanFilter> filters;
  std::string strongest;
  double best = 0;
  bool first = true;
  for (size_t i = 0; i < anchors.size(); ++i) {
    std::string au = anchors.Uid(i);
    MeanFilter f;
    if (auto old = s.filters.find(au); old != s.filters.end()) {
      f = std::move(old->second);
    }
    f.Add(anchors.RssiRx(i));
    const double mean = f.Filter();
    // `first` is needed because `best` starts at 0, which negative signal strengths would never
    // exceed.
    if (first || mean > best) {
      best = mean;
      strongest = au;
      first = false;
    }
    filters[au] = std::move(f);
  }
  // An anchor missing from this event loses its samples here; an event without anchors clears them
  // all and casts no vote.
  s.filters = std::move(filters);
  if (!has_anchors) return err_code;

  auto [anchor, known] = anchors_.Load(strongest);
  const int64_t vote = known && anchor ? anchor->areaId : -1;
  // Outside the areas an unknown anchor casts no vote, so -1 enters the list only while the tag is
  // in an area, where it counts towards leaving.
  if (s.curZeroArea == 0 && vote == -1) return err_code;
  s.areas.push_back(vote);
  if (s.areas.size() > kVotes) s.areas.erase(s.areas.begin());
  if (s.areas.size() < kVotes) return err_code;

  std::optional<int64_t> winner;
  for (int64_t v : s.areas) {
    // The current area cannot win against itself. In area 7, the votes 7, 7, 3, 7, 7 give no
    // winner and the tag stays; from area 0 the same votes make 7 the winner.
    if (v == s.curZeroArea) continue;
    int n = 0;
    for (int64_t w : s.areas) n += w == v ? 1 : 0;
    if (n > kWinnerVotes) {
      winner = v;
      break;
    }
  }

  std::shared_ptr<const ZeroDimArea> target;
  // A winner of -1 falls through to the second branch, so the target is then the area being left.
  if (winner && *winner > 0) {
    target = areas_.Load(*winner).first;
    if (!target) return err_code;
  } else if (s.curZeroArea > 0) {
    target = areas_.Load(s.curZeroArea).first;
    if (!target) return err_code;
  } else {
    return err_code;  // no area and no winner
  }
  if (target->points.empty()) return err_code;

  std::vector<double> p;
  if (winner && *winner > 0) {  // entering
    p = {target->points[0][0], target->points[0][1], kHeight};
    s.curZeroArea = *winner;
  } else if (winner) {  // leaving: the next event starts afresh
    p = {target->points[0][0], target->points[0][1], kHeight};
    // `state` still owns the object, so the lock and the writes to `s` below stay valid; the next
    // event of this tag creates a new one.
    tags_.Delete(uid);
  } else {  // staying
    // Moving on needs a direction and an earlier position, so an area of one point places a tag
    // only on entering and leaving.
    if (target->points.size() < 2 || s.curPos.size() < 3) return err_code;
    // Time counts from the last placement, not the last event, so events that returned early
    // lengthen the next step. After 500 ms the step is 0.4 m.
    const double d =
        kSpeed * static_cast<double>(now - s.curPosUpdateTime) / 1000.0;
    p = s.curPos;
    p[0] += target->dx * d;
    p[1] += target->dy * d;
    const auto& a = target->points[0];
    const auto& b = target->points[1];
    // Stops the tag at the second point: on a path from (0, 0) to (1, 0), a step of 0.4 from x =
    // 0.9 would reach 1.3 and is set back to 1.
    if (std::hypot(p[0] - a[0], p[1] - a[1]) >
        std::hypot(b[0] - a[0], b[1] - a[1])) {
      p[0] = b[0];
      p[1] = b[1];
    }
  }
  s.curPos = p;
  s.curPosUpdateTime = now;
  placed = ZeroDimPlacement{target->mapId, std::move(p)};
  return 0;
}

}  // namespace vek::location
