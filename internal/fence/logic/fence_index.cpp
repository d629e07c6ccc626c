#include "internal/fence/logic/fence_index.h"

#include <algorithm>
#include <boost/container/small_vector.hpp>
#include <boost/geometry/algorithms/correct.hpp>
#include <boost/geometry/algorithms/covered_by.hpp>
#include <boost/geometry/algorithms/is_valid.hpp>
#include <cmath>
#include <map>
#include <mutex>
#include <utility>

#include "common/core/log.h"

namespace vek::fence {

namespace {

// `ring` closed; points with fewer than two numbers are skipped.
geo::BgPolygon::ring_type ToBgRing(const Ring& ring) {
  geo::BgPolygon::ring_type out;
  out.reserve(ring.size() + 1);
  for (const Point& p : ring) {
    if (p.size() >= 2) out.emplace_back(p[0], p[1]);
  }
  if (!out.empty() && (out.front().x() != out.back().x() ||
                       out.front().y() != out.back().y())) {
    out.push_back(out.front());
  }
  return out;
}

// A ring of fewer than four points once closed encloses nothing.
constexpr size_t kMinClosedRing = 4;

geo::BgPolygon ToBgPolygon(const Polygon& bounds) {
  geo::BgPolygon p;
  if (bounds.empty()) return p;
  p.outer() = ToBgRing(bounds.front());
  for (size_t i = 1; i < bounds.size(); ++i) {
    p.inners().push_back(ToBgRing(bounds[i]));
  }
  boost::geometry::correct(p);
  return p;
}

quadtree::Envelope EnvelopeOf(const geo::BgMultiPolygon& m) {
  quadtree::Envelope env;
  for (const auto& poly : m) {
    for (const auto& pt : poly.outer()) {
      env.ExpandToInclude({pt.x(), pt.x(), pt.y(), pt.y()});
    }
  }
  return env;
}

geo::BgMultiPolygon LeaveArea(const Fence& f, const geo::BgPolygon& in) {
  const double width = f.param.properties.leave_buffer;
  if (in.outer().size() < kMinClosedRing) return {};
  if (!(width > kMinLeaveBuffer)) return {in};
  auto out = geo::BufferPolygon(in, width, kBufferQuadrantSegments);
  if (!out) {
    VLOG_WARN("fence {}: leave buffer {} failed ({}); the outline is used",
              f.id, width, out.error().ToString());
    return {in};
  }
  if (out->empty()) {
    VLOG_WARN("fence {}: leave buffer {} is empty; the outline is used", f.id,
              width);
    return {in};
  }
  if (out->size() > 1) {
    VLOG_WARN("fence {}: leave buffer {} gives {} polygons; all of them count",
              f.id, width, out->size());
  }
  return std::move(*out);
}

}  // namespace

bool FenceData::Holds(double x, double y, bool held) const {
  const geo::BgPoint p(x, y);
  if (held) {
    return !out_bounds.empty() && boost::geometry::covered_by(p, out_bounds);
  }
  return in_bounds.outer().size() >= kMinClosedRing &&
         boost::geometry::covered_by(p, in_bounds);
}

bool FenceData::AppliesTo(const std::string& uid) const {
  if (!includes.empty()) return includes.contains(uid);
  return !excludes.contains(uid);
}

FenceDataPtr NewFenceData(const Fence& f) {
  auto d = std::make_shared<FenceData>();
  d->id = f.id;
  d->enable = f.param.properties.enable;
  d->info = InFence{f.id, f.param.name, f.param.user_data};
  d->in_bounds = ToBgPolygon(f.param.properties.bounds);
  if (std::string reason; d->enable &&
                          d->in_bounds.outer().size() >= kMinClosedRing &&
                          !boost::geometry::is_valid(d->in_bounds, reason)) {
    VLOG_WARN("fence {}: the bounds are not a valid polygon ({}); kept", f.id,
              reason);
  }
  // Disabled entries are never indexed: no buffer for them.
  if (d->enable) d->out_bounds = LeaveArea(f, d->in_bounds);
  d->out_envelope = EnvelopeOf(d->out_bounds);
  const auto& p = f.param.properties;
  d->includes.insert(p.includes.begin(), p.includes.end());
  d->excludes.insert(p.excludes.begin(), p.excludes.end());
  return d;
}

struct FenceIndex::MapFenceManager {
  explicit MapFenceManager(std::string name) : map_name(std::move(name)) {}

  // Rebuilds the quadtree from every entry; none without entries.
  void RefreshQuadtreeLocked() {
    qt.reset();
    if (fences.empty()) return;
    quadtree::Envelope root;
    for (const auto& [id, e] : fences) root.ExpandToInclude(e->out_envelope);
    qt = std::make_unique<quadtree::Quadtree<FenceDataPtr>>(root);
    for (const auto& [id, e] : fences) qt->Insert(e->out_envelope, e);
  }

  mutable std::shared_mutex mu;
  std::string map_name;                                  // guarded by mu
  std::map<uint32_t, FenceDataPtr> fences;               // guarded by mu
  std::unique_ptr<quadtree::Quadtree<FenceDataPtr>> qt;  // guarded by mu
};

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
    auto [it, added] = maps_.try_emplace(map_id);
    if (added) {
      it->second = std::make_shared<MapFenceManager>(name);
      return;
    }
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
  std::map<uint32_t, FenceDataPtr> dropped;
  std::unique_lock lock(m->mu);
  dropped.swap(m->fences);
  m->RefreshQuadtreeLocked();
}

void FenceIndex::DeleteMaps(const std::vector<uint32_t>& map_ids) {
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
  if (pos.size() < 2 || !std::isfinite(pos[0]) || !std::isfinite(pos[1])) {
    return {};
  }
  const double x = pos[0];
  const double y = pos[1];
  std::shared_ptr<MapFenceManager> m = GetMapManager(map_id);
  if (!m) return {};
  const TagFencesPtr prev =
      tags_.LoadOrStore(uid, [] { return TagFencesPtr(); }).first;

  // Candidates whose leave-area box holds the point; tested after the lock
  // is released (entries never change).
  boost::container::small_vector<FenceDataPtr, 8> hits;
  {
    std::shared_lock lock(m->mu);
    if (m->qt) {
      m->qt->Visit(quadtree::Envelope{x, x, y, y},
                   [&hits](const FenceDataPtr& e) { hits.push_back(e); });
    }
  }
  const auto by_id = [](const FenceDataPtr& a, const FenceDataPtr& b) {
    return a->id < b->id;
  };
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

  const bool same = prev
                        ? std::equal(hits.begin(), hits.end(),
                                     prev->entries.begin(), prev->entries.end())
                        : hits.empty();
  if (same) {
    if (!prev) return {};
    return {std::shared_ptr<const std::vector<InFence>>(prev, &prev->fences)};
  }
  if (hits.empty()) {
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
