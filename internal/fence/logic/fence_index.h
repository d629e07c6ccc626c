// The in-memory fence index: one MapFenceManager per map (a quadtree over the
// boxes of the map's enabled fences), the registry of managers by map id, and
// the in-fence state of every device, with the query that the position
// pipeline runs for every tag position.
//
// Index entries (FenceData) are built once from a stored fence and never
// changed: an update builds a new entry. They are shared by the manager's
// table, its quadtree and the in-fence state of the devices, so a query copies
// pointers only. A query whose result equals the device's previous set
// answers with that set and allocates nothing.
//
// The per-device table holds one entry per uid that ever queried a map with a
// manager; it is never pruned, so it is bounded by the number of uids of the
// installation.
//
// Thread safety: thread-safe. `mu_` (shared for lookups, exclusive for
// creation and removal) guards `maps_`; each manager's `mu` guards its name,
// table and quadtree (read while a query visits the quadtree, written while
// they change). No lock is held while another is taken, and none while an
// entry is tested against a position.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/geo/bg_polygon.h"
#include "common/quadtree/envelope.h"
#include "common/quadtree/quadtree.h"
#include "common/utils/map/sync_map.h"
#include "internal/fence/model/fence.h"

namespace vek::fence {

// Leave buffers up to this many metres give no hysteresis.
inline constexpr double kMinLeaveBuffer = 0.01;

// One index entry (`fenceData`).
//
// The leave area is every point within `leave_buffer` of the outline (the
// outline grown by a round buffer), tested by distance to the edges rather
// than kept as a buffered polygon: it is exact, costs one pass over the
// edges of a fence whose box holds the point, and building it costs nothing,
// where a buffered polygon of a finely folded outline takes the geometry
// library seconds and gigabytes.
struct FenceData {
  uint32_t id = 0;
  bool enable = false;
  // The fence as the answers show it: id, name and user data.
  InFence info;
  // The stored bounds, each ring closed and the whole oriented once.
  geo::BgPolygon in_bounds;
  // The leave buffer when above kMinLeaveBuffer, else 0 (no hysteresis).
  double leave_buffer = 0;
  // The box of the leave area: the box of `in_bounds` grown by
  // `leave_buffer`; empty when the outline encloses nothing.
  quadtree::Envelope out_envelope;
  // Present only when the lists are not empty.
  std::unordered_set<std::string> includes;
  std::unordered_set<std::string> excludes;

  // True when the point lies inside `in_bounds` (or on its outline), or, for
  // `held`, no farther than `leave_buffer` from it.
  bool Holds(double x, double y, bool held) const;
  // The uid lists: includes when present, else excludes.
  bool AppliesTo(const std::string& uid) const;
};

using FenceDataPtr = std::shared_ptr<const FenceData>;

// The entry of `f` over its outline `in_bounds` as geo::CheckOutline gave
// it. The entry is not shared yet, so a writer may still set its id; it is
// never changed once indexed.
std::shared_ptr<FenceData> NewFenceData(const Fence& f,
                                        geo::BgPolygon in_bounds);

// The entry of `f` over its bounds taken as they are (`newFenceData`): each
// ring closed, points with fewer than two numbers skipped, the whole
// oriented. An outline that is not a valid polygon is kept and logged at
// WARN. For outlines that did not pass geo::CheckOutline (tests, benches).
FenceDataPtr NewFenceData(const Fence& f);

class FenceIndex {
 public:
  FenceIndex() = default;
  FenceIndex(const FenceIndex&) = delete;
  FenceIndex& operator=(const FenceIndex&) = delete;

  // A new manager for the map, or a new name for the existing one.
  void UpdateOrCreateMap(uint32_t map_id, const std::string& name);
  // Replaces the map's manager by an empty one with the same name (or
  // creates one).
  void ResetMap(uint32_t map_id);
  void DeleteMaps(const std::vector<uint32_t>& map_ids);
  bool HasMap(uint32_t map_id) const;

  // Puts the enabled entries and removes the disabled ones of the map, then
  // rebuilds its quadtree; nothing without manager or entries.
  void AddOrUpdateFences(uint32_t map_id,
                         const std::vector<FenceDataPtr>& entries);
  // Removes fence `fence_id` of the map; nothing without manager or for id 0.
  void DeleteFence(uint32_t map_id, uint32_t fence_id);
  // The ids of the map's indexed fences, sorted (for tests and logs).
  std::vector<uint32_t> FenceIds(uint32_t map_id) const;

  // The fences of the map that hold the device at `pos` (x, y, …), with the
  // leave areas of the fences that held it at its previous query. Without a
  // manager, or for a position without two finite numbers, the answer is
  // empty and the device's set is kept; otherwise the answer becomes its set.
  QueryInFencesOutput QueryInFences(const std::string& uid, uint32_t map_id,
                                    const std::vector<double>& pos);

 private:
  struct MapFenceManager;
  // The fences that held one device at its latest query, sorted by id, and
  // the same as the answer shows them.
  struct TagFenceData {
    std::vector<FenceDataPtr> entries;
    std::vector<InFence> fences;
  };
  using TagFencesPtr = std::shared_ptr<const TagFenceData>;

  std::shared_ptr<MapFenceManager> GetMapManager(uint32_t map_id) const;

  mutable std::shared_mutex mu_;
  std::unordered_map<uint32_t, std::shared_ptr<MapFenceManager>>
      maps_;  // guarded by mu_
  Map<std::string, TagFencesPtr> tags_;
};

}  // namespace vek::fence
