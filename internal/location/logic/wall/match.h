// Wall and boundary matching of tag positions: every tag position mapped
// onto a console map is kept inside the map's outline and out of its walls.
//
// Per tag the matcher remembers the last accepted position, the area of the
// map's wall model it stands in and its side of the nearby walls. A new
// position is joined to the last one by a straight move; the area walls the
// move crosses are grouped and the route through them is built
// (route.h): through a gate, around a corner, through a thin wall beyond its
// threshold, or held at the wall.
//
// Thread-safe. Positions of one tag are matched one at a time under that
// tag's own lock; different tags run in parallel. No lock of the matcher is
// held while a wall manager's lock is taken, except the tag's own (tag lock,
// then the manager's read lock, never the reverse).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/clock.h"
#include "common/core/context.h"
#include "common/core/error.h"
#include "common/core/var.h"
#include "common/utils/map/sync_map.h"
#include "internal/location/logic/wall/manager.h"
#include "internal/location/model/device_offline.h"

namespace vek::location::wall {

// Where a tag stands in a map's wall model.
struct MapStatus {
  int64_t Area = 0;  // 0: no area determined
  std::map<int64_t, ConnectSide> W2Side;
  bool InArea = false;  // placed inside the bounds and being tracked
  uint32_t MapId = 0;
  uint32_t Version = 0;  // the manager's version when the status was set
};

// The matching state of one tag uid. `lock` guards every other member.
struct TagStatus {
  std::mutex lock;
  uint32_t Cnt = 0;         // "cnt" of the last matched position event
  std::vector<double> Pos;  // last accepted position, [x, y, z] or [x, y]
  MapStatus StatusMap;
  int64_t UpdateTime = 0;  // Unix ms of the last change of Pos
};

// A copy of a tag's state taken under its lock.
struct TagStatusView {
  uint32_t Cnt = 0;
  std::vector<double> Pos;
  MapStatus StatusMap;
  int64_t UpdateTime = 0;
};

class WallMatcher {
 public:
  // `managers` and `clock` must outlive the matcher.
  WallMatcher(const WallManagerTable& managers, const Clock& clock)
      : managers_(managers), clock_(clock) {}
  WallMatcher(const WallMatcher&) = delete;
  WallMatcher& operator=(const WallMatcher&) = delete;

  // Matches one position of tag `uid` on map `map_id` against the map's
  // bounds and walls and returns the route the tag is taken to have
  // followed, its last point the accepted position. `data` is the position
  // event's document: "cnt" (unsigned 32-bit) and "posVar" are read.
  //  - no wall manager, or its model has no area walls: [pos], nothing kept;
  //  - "posVar" with three members of which the first two exceed 10: empty,
  //    the tag's state untouched;
  //  - a position without two finite coordinates: empty, nothing kept;
  //  - a first position (or one on another map, after a rebuild of the
  //    map's walls, after the tag went offline, or after a failure inside
  //    the matching): [pos] inside the bounds, empty outside;
  //  - otherwise the route, possibly empty when no crossing can start it.
  // Route points are [x, y] except where a point is the old or the new
  // position itself, which keeps all its coordinates. Never fails outward.
  std::vector<std::vector<double>> processBoundaryConstraints(
      const Context& ctx, std::string_view uid, uint32_t map_id,
      const std::vector<double>& pos, const Json& data);

  // Forgets where a tag or beacon tag stands so that its next position is
  // placed afresh; the last position, count and time stay. Other kinds and
  // uids never matched are ignored. Never fails.
  Result<ProcessDeviceOfflineOutput> ProcessDeviceOffline(
      const Context& ctx, const ProcessDeviceOfflineInput& in);

  // The tag's state, or none when the uid was never matched.
  std::optional<TagStatusView> Status(const std::string& uid) const;

 private:
  const WallManagerTable& managers_;
  const Clock& clock_;
  // Never pruned: bounded by the number of tag uids ever reported.
  Map<std::string, std::shared_ptr<TagStatus>> statuses_;
};

}  // namespace vek::location::wall
