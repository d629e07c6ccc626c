/*
 * Turns map properties into an immutable wall model and swaps it in for the one readers use. The
 * build runs before the map's manager is looked up or made, and the manager fills polygon and
 * index before it locks for the swap. Readers hold the shared lock just long enough to test a
 * point or to copy the model pointer with its version, so the two belong together.
 */
#include "internal/location/logic/wall/manager.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <mutex>
#include <utility>

namespace vek::location::wall {
namespace {

constexpr double kMargin = 0.001;

// A wall from (0, 10) to (10, 10) gets x from -0.001 to 10.001 and y from 9.999 to 10.001, so even
// a level wall has a box with some height.
quadtree::Envelope BoxOf(const AreaWall& w) {
  return quadtree::Envelope{
      std::min(w.P1.x, w.P2.x) - kMargin, std::max(w.P1.x, w.P2.x) + kMargin,
      std::min(w.P1.y, w.P2.y) - kMargin, std::max(w.P1.y, w.P2.y) + kMargin};
}

quadtree::Envelope RootOf(const std::vector<Ring>& rings) {
  quadtree::Envelope box;
  for (const Ring& r : rings) {
    for (const Point& p : r) {
      box.ExpandToInclude(quadtree::Envelope{p.x, p.x, p.y, p.y});
    }
  }
  // Without points the box is returned while still null. Otherwise the root gets the same margin
  // as the walls, so the box of a wall lying on the outline fits inside it.
  if (box.IsNull()) return box;
  return quadtree::Envelope{box.MinX - kMargin, box.MaxX + kMargin,
                            box.MinY - kMargin, box.MaxY + kMargin};
}

// Not widened: the margin is applied on the walls' side only.
quadtree::Envelope SearchBox(std::span<const Point> geometry) {
  quadtree::Envelope box;
  for (const Point& p : geometry) {
    box.ExpandToInclude(quadtree::Envelope{p.x, p.x, p.y, p.y});
  }
  return box;
}

}  // namespace

const std::shared_ptr<const WallModel>& EmptyWallModel() {
  // Allocated once and never freed, so it stays usable while other statics are destroyed.
  static const auto* empty =
      new std::shared_ptr<const WallModel>(std::make_shared<WallModel>());
  return *empty;
}

void MapWallManager::addOrUpdateWalls(BuiltWalls walls) {
  auto model = std::make_shared<WallModel>();
  model->Bounds = std::move(walls.Bounds);
  model->Polygon = MakePolygon(model->Bounds);
  model->AreaWalls = std::move(walls.AreaWalls);
  model->Areas = std::move(walls.Areas);
  const bool enable = !model->AreaWalls.empty();
  if (enable) {
    model->Index = quadtree::Quadtree<const AreaWall*>(RootOf(model->Bounds));
    // The index stores pointers to elements of AreaWalls, so the vector must be filled before this
    // loop and must not be changed afterwards.
    for (const AreaWall& w : model->AreaWalls)
      model->Index.Insert(BoxOf(w), &w);
  }
  std::shared_ptr<const WallModel> old;
  {
    std::unique_lock lock(mu_);
    // Numbering and swapping under one lock keeps concurrent installs in version order.
    model->Version = ++version_;
    old = std::exchange(model_, std::move(model));
    enable_.store(enable, std::memory_order_release);
  }
  // `old` is released here, outside the lock, when this was its last owner.
}

ContainsResult MapWallManager::Contains(const Point& p) const {
  std::shared_lock lock(mu_);
  return {StrictlyInside(model_->Polygon, p), version_};
}

void MapWallManager::SearchInWalls(std::span<const Point> geometry,
                                   SearchResult& out) const {
  out.Found.clear();
  const quadtree::Envelope box = SearchBox(geometry);
  // A model the caller held last is freed here, not under the lock.
  const std::shared_ptr<const WallModel> previous = std::move(out.Model);
  {
    std::shared_lock lock(mu_);
    out.Model = model_;
    out.Version = version_;
  }
  // The model is immutable and kept alive by out.Model: no lock needed.
  out.Model->Index.Visit(box,
                         [&out](const AreaWall* w) { out.Found.push_back(w); });
}

SearchResult MapWallManager::SearchInWalls(
    std::span<const Point> geometry) const {
  SearchResult out;
  SearchInWalls(geometry, out);
  return out;
}

std::shared_ptr<const WallModel> MapWallManager::Model() const {
  std::shared_lock lock(mu_);
  return model_;
}

ContainsResult Contains(const MapWallManager* manager, const Point& p) {
  if (manager == nullptr) return {};
  return manager->Contains(p);
}

SearchResult SearchInWalls(const MapWallManager* manager,
                           std::span<const Point> geometry) {
  // The default result holds the empty model, so Model can be dereferenced here too.
  if (manager == nullptr) return {};
  return manager->SearchInWalls(geometry);
}

MapWallManager* WallManagerTable::getOrCreateMap(uint32_t map_id) {
  {
    std::shared_lock lock(mu_);
    const auto it = managers_.find(map_id);
    if (it != managers_.end()) return it->second.get();
  }
  // Another thread may have added the id between the two locks, hence the second look at the slot.
  std::unique_lock lock(mu_);
  auto& slot = managers_[map_id];
  if (!slot) slot = std::make_unique<MapWallManager>(map_id);
  return slot.get();
}

MapWallManager* WallManagerTable::getMapManager(uint32_t map_id) const {
  std::shared_lock lock(mu_);
  const auto it = managers_.find(map_id);
  return it == managers_.end() ? nullptr : it->second.get();
}

Status WallManagerTable::UpdateMapWallManager(uint32_t map_id,
                                              const Json& properties) {
  Result<BuiltWalls> built = buildMapAreaWalls(properties);
  if (!built) {
    if (!built.error().cause.empty()) {
      spdlog::error("wall model of map {}: {}", map_id, built.error());
    }
    return built.error();
  }
  // Reached only after a good build, so a failed first build leaves no manager behind.
  getOrCreateMap(map_id)->addOrUpdateWalls(std::move(*built));
  return OkStatus();
}

WallManagerTable& wallMapManager() {
  static auto* table = new WallManagerTable();
  return *table;
}

Status UpdateMapWallManager(uint32_t map_id, const Json& properties) {
  return wallMapManager().UpdateMapWallManager(map_id, properties);
}

MapWallManager* getMapManager(uint32_t map_id) {
  return wallMapManager().getMapManager(map_id);
}

}  // namespace vek::location::wall
