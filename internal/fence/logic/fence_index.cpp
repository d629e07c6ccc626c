/*
 * Answers which fences hold a position, using one quadtree per map and the last answer remembered
 * for each uid. One lock guards the table of maps and each map has its own for its fences, so work
 * on one map does not hold up another. Writers replace whole entries and rebuild the map's tree;
 * readers collect candidates under a shared lock and test them after releasing it. The remembered
 * answer makes leaving a fence harder than entering it, and lets an unchanged result be returned
 * without copying.
 */
#include "internal/fence/logic/fence_index.h"

#include <algorithm>
#include <boost/container/small_vector.hpp>
#include <boost/geometry/algorithms/covered_by.hpp>
#include <boost/geometry/algorithms/is_valid.hpp>
#include <cmath>
#include <map>
#include <mutex>
#include <utility>

#include "common/core/log.h"
#include "common/geo/outline.h"

namespace vek::fence {

namespace {

// A ring of fewer than four points once closed encloses nothing.
constexpr size_t kMinClosedRing = 4;

// The box of the outline grown by `margin`; empty without outline.
quadtree::Envelope EnvelopeOf(const geo::BgPolygon& p, double margin) {
  quadtree::Envelope env;
  if (p.outer().size() < kMinClosedRing) return env;
  for (const auto& pt : p.outer()) {
    // The arguments are min x, max x, min y, max y. A square from 0 to 10 with margin 2 gives a
    // box from -2 to 12 on both axes.
    env.ExpandToInclude(
        {pt.x() - margin, pt.x() + margin, pt.y() - margin, pt.y() + margin});
  }
  return env;
}

}  // namespace

// The border counts as inside. With a square from 0 to 10 and a leave buffer of 2, the point (11,
// 5) is outside for a newcomer but still inside for a uid already held; (13, 5) is outside for
// both.
bool FenceData::Holds(double x, double y, bool held) const {
  if (in_bounds.outer().size() < kMinClosedRing) return false;
  const geo::BgPoint p(x, y);
  if (boost::geometry::covered_by(p, in_bounds)) return true;
  return held && leave_buffer > 0 &&
         geo::WithinDistance(in_bounds, p, leave_buffer);
}

// A non-empty include list decides alone: a uid on both lists is still included.
bool FenceData::AppliesTo(const std::string& uid) const {
  if (!includes.empty()) return includes.contains(uid);
  return !excludes.contains(uid);
}

std::shared_ptr<FenceData> NewFenceData(const Fence& f,
                                        geo::BgPolygon in_bounds) {
  auto d = std::make_shared<FenceData>();
  const auto& p = f.param.properties;
  d->id = f.id;
  d->enable = p.enable;
  d->info = InFence{f.id, f.param.name, f.param.user_data};
  d->in_bounds = std::move(in_bounds);
  d->leave_buffer = p.leave_buffer > kMinLeaveBuffer ? p.leave_buffer : 0;
  // Must follow the two assignments above, as it reads both. The box has to cover the leave area,
  // or the quadtree would miss a held uid standing between the outline and the buffer's edge.
  d->out_envelope = EnvelopeOf(d->in_bounds, d->leave_buffer);
  d->includes.insert(p.includes.begin(), p.includes.end());
  d->excludes.insert(p.excludes.begin(), p.excludes.end());
  return d;
}

FenceDataPtr NewFenceData(const Fence& f) {
  geo::BgPolygon in = geo::ToPolygon(f.param.properties.bounds);
  // The validity test comes last in the condition, so disabled fences and rings that are too short
  // skip its cost. An invalid outline is only logged and still gets an entry.
  if (std::string reason; f.param.properties.enable &&
                          in.outer().size() >= kMinClosedRing &&
                          !boost::geometry::is_valid(in, reason)) {
    VLOG_WARN("fence {}: the bounds are not a valid polygon ({}); kept", f.id,
              reason);
  }
  return NewFenceData(f, std::move(in));
}

struct FenceIndex::MapFenceManager {
  explicit MapFenceManager(std::string name) : map_name(std::move(name)) {}

  // Rebuilds the quadtree from every entry; none without entries.
  void RefreshQuadtreeLocked() {
    qt.reset();
    if (fences.empty()) return;
    // The root box must be complete before the tree is built, so the entries are walked twice:
    // once to grow the box, once to insert.
    quadtree::Envelope root;
    for (const auto& [id, e] : fences) root.ExpandToInclude(e->out_envelope);
    qt = std::make_unique<quadtree::Quadtree<FenceDataPtr>>(root);
    for (const auto& [id, e] : fences) qt->Insert(e->out_envelope, e);
  }

  mutable std::shared_mutex mu;
  std::string map_name;                                  // guarded by mu
  // Ordered by id, which is why FenceIds returns ascending ids without sorting.
  std::map<uint32_t, FenceDataPtr> fences;               // guarded by mu
  std::unique_ptr<quadtree::Quadtree<FenceDataPtr>> qt;  // guarded by mu
};

// The shared pointer keeps the manager alive after mu_ is released, even if DeleteMaps removes the
// map meanwhile. Callers then need only the manager's own lock.
std::shared_ptr<FenceIndex::MapFenceManager> FenceIndex::GetMapManager(
    uint32_t map_id) const {
  std::shared_lock lock(mu_);
  auto it = maps_.find(map_id);
  return it == maps_.end() ? nullptr : it->second;
}

void FenceIndex::UpdateOrCreateMap(uint32_t map_id, const std::string& name) {
  std::shared_ptr<MapFenceManager> existing;
  {
    std::unique_lock lock(mu_);
    // try_emplace leaves a null pointer for a new map; it is filled before mu_ is released, so no
    // reader can find it null.
    auto [it, added] = maps_.try_emplace(map_id);
    if (added) {
      it->second = std::make_shared<MapFenceManager>(name);
      return;
    }
    // Copied out so that waiting for this map's lock happens without mu_, which would block
    // lookups of other maps.
    existing = it->second;
  }
  std::unique_lock lock(existing->mu);
  existing->map_name = name;
}

void FenceIndex::ResetMap(uint32_t map_id) {
  std::shared_ptr<MapFenceManager> m = GetMapManager(map_id);
  if (!m) {
    UpdateOrCreateMap(map_id, "");
    return;
  }
  // Declared before the lock and so destroyed after it: the old entries are freed once queries can
  // proceed again. The map keeps its name.
  std::map<uint32_t, FenceDataPtr> dropped;
  std::unique_lock lock(m->mu);
  dropped.swap(m->fences);
  m->RefreshQuadtreeLocked();
}

void FenceIndex::DeleteMaps(const std::vector<uint32_t>& map_ids) {
  // Declared before the lock for the same reason as in ResetMap. A query that already holds a
  // manager finishes on it undisturbed.
  std::vector<std::shared_ptr<MapFenceManager>> dropped;
  std::unique_lock lock(mu_);
  for (uint32_t id : map_ids) {
    auto it = maps_.find(id);
    if (it == maps_.end()) continue;
    dropped.push_back(std::move(it->second));
    maps_.erase(it);
  }
}

bool FenceIndex::HasMap(uint32_t map_id) const {
  return GetMapManager(map_id) != nullptr;
}

void FenceIndex::AddOrUpdateFences(uint32_t map_id,
                                   const std::vector<FenceDataPtr>& entries) {
  if (entries.empty()) return;
  std::shared_ptr<MapFenceManager> m = GetMapManager(map_id);
  if (!m) return;
  std::unique_lock lock(m->mu);
  for (const FenceDataPtr& e : entries) {
    // A disabled entry removes any indexed fence with its id, so disabling a fence needs no
    // separate call.
    if (e->enable) {
      m->fences[e->id] = e;
    } else {
      m->fences.erase(e->id);
    }
  }
  m->RefreshQuadtreeLocked();
}

void FenceIndex::DeleteFence(uint32_t map_id, uint32_t fence_id) {
  if (fence_id == 0) return;
  std::shared_ptr<MapFenceManager> m = GetMapManager(map_id);
  if (!m) return;
  std::unique_lock lock(m->mu);
  m->fences.erase(fence_id);
  m->RefreshQuadtreeLocked();
}

std::vector<uint32_t> FenceIndex::FenceIds(uint32_t map_id) const {
  std::vector<uint32_t> out;
  std::shared_ptr<MapFenceManager> m = GetMapManager(map_id);
  if (!m) return out;
  std::shared_lock lock(m->mu);
  for (const auto& [id, e] : m->fences) out.push_back(id);
  return out;
}

QueryInFencesOutput FenceIndex::QueryInFences(const std::string& uid,
                                              uint32_t map_id,
                                              const std::vector<double>& pos) {
  // Unusable positions return before the remembered answer is touched, so one bad reading does not
  // make a uid lose its held fences. Coordinates after the second are ignored.
  if (pos.size() < 2 || !std::isfinite(pos[0]) || !std::isfinite(pos[1])) {
    return {};
  }
  const double x = pos[0];
  const double y = pos[1];
  std::shared_ptr<MapFenceManager> m = GetMapManager(map_id);
  if (!m) return {};
  // Null when the uid has no remembered fences, either because it is new or because its last
  // answer was empty.
  const TagFencesPtr prev =
      tags_.LoadOrStore(uid, [] { return TagFencesPtr(); }).first;

  // Candidates whose leave-area box holds the point; tested after the lock
  // is released (entries never change).
  boost::container::small_vector<FenceDataPtr, 8> hits;
  {
    // Copying the pointers keeps the entries alive, so a writer may replace them while the slower
    // outline tests run unlocked.
    std::shared_lock lock(m->mu);
    if (m->qt) {
      m->qt->Visit(quadtree::Envelope{x, x, y, y},
                   [&hits](const FenceDataPtr& e) { hits.push_back(e); });
    }
  }
  const auto by_id = [](const FenceDataPtr& a, const FenceDataPtr& b) {
    return a->id < b->id;
  };
  // The binary search relies on the remembered entries being sorted by id, as the sort below
  // leaves them. Comparing ids and not pointers means a fence edited since the last query still
  // counts as held.
  const auto held = [&prev, &by_id](const FenceDataPtr& e) {
    return prev && std::binary_search(prev->entries.begin(),
                                      prev->entries.end(), e, by_id);
  };
  hits.erase(std::remove_if(hits.begin(), hits.end(),
                            [&](const FenceDataPtr& e) {
                              return !e->Holds(x, y, held(e)) ||
                                     !e->AppliesTo(uid);
                            }),
             hits.end());
  std::sort(hits.begin(), hits.end(), by_id);

  // This compares pointers, unlike the search above: an edited fence has a new entry, so the
  // answer is rebuilt and carries its new name and user data.
  const bool same = prev
                        ? std::equal(hits.begin(), hits.end(),
                                     prev->entries.begin(), prev->entries.end())
                        : hits.empty();
  if (same) {
    if (!prev) return {};
    // The returned pointer aims at the fence list but shares ownership of the whole remembered
    // record, so the list stays valid after the uid's answer is replaced.
    return {std::shared_ptr<const std::vector<InFence>>(prev, &prev->fences)};
  }
  if (hits.empty()) {
    // Clearing the answer ends the leave buffer's effect: to be held again, the uid must come back
    // inside the outline itself.
    tags_.Store(uid, nullptr);
    return {};
  }
  auto next = std::make_shared<TagFenceData>();
  next->entries.assign(hits.begin(), hits.end());
  next->fences.reserve(hits.size());
  for (const FenceDataPtr& e : hits) next->fences.push_back(e->info);
  TagFencesPtr stored = next;
  tags_.Store(uid, stored);
  return {std::shared_ptr<const std::vector<InFence>>(stored, &stored->fences)};
}

}  // namespace vek::fence
