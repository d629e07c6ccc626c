// The wall managers: one per map id in a process-wide table, each holding
// the map's current wall model with a spatial index over its area walls.
//
// Installs run on start-up and on configuration tasks; reads run for every
// tag position, many at once. A model is immutable once installed and is
// shared: a reader keeps the std::shared_ptr it was handed and may go on
// using the model (and the area walls found in it) after the lock is gone.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "common/core/error.h"
#include "common/core/var.h"
#include "common/quadtree/quadtree.h"
#include "internal/location/logic/wall/build.h"
#include "internal/location/logic/wall/model.h"
#include "internal/location/logic/wall/polygon.h"

namespace vek::location::wall {

// One installed model. Never changed after it is installed.
struct WallModel {
  uint32_t Version = 0;
  std::vector<Ring> Bounds;  // as read; the first ring is the outline
  BgPolygon Polygon;         // Bounds closed and oriented, holes included
  std::vector<AreaWall> AreaWalls;
  std::vector<WallArea> Areas;
  // Over AreaWalls, each entered with its P1/P2 box widened by 0.001; empty
  // when the model has no area walls.
  quadtree::Quadtree<const AreaWall*> Index{quadtree::Envelope{}};
};

// The model of no manager: version 0, nothing in it.
const std::shared_ptr<const WallModel>& EmptyWallModel();

struct ContainsResult {
  bool Inside = false;
  uint32_t Version = 0;
};

struct SearchResult {
  // The area walls whose index box meets the search box, in visiting order;
  // they point into *Model.
  std::vector<const AreaWall*> Found;
  std::shared_ptr<const WallModel> Model = EmptyWallModel();
  uint32_t Version = 0;
};

// The wall model of one map. Thread-safe: mu_ guards model_ and version_;
// enable_ is read without it.
class MapWallManager {
 public:
  explicit MapWallManager(uint32_t map_id) : map_id_(map_id) {}
  MapWallManager(const MapWallManager&) = delete;
  MapWallManager& operator=(const MapWallManager&) = delete;

  uint32_t MapId() const { return map_id_; }
  // True when the last installed model has at least one area wall. Callers
  // search only while it is true.
  bool Enable() const { return enable_.load(std::memory_order_acquire); }

  // Installs a built model: the version grows by 1 (wrapping) whether or not
  // it has walls. The index is made before the lock is taken.
  void addOrUpdateWalls(BuiltWalls walls);

  // Whether the bounds (outline minus holes) strictly contain p, with the
  // version of the model that answered. Points on an edge are not inside.
  ContainsResult Contains(const Point& p) const;

  // The area walls whose index box meets the bounding box of `geometry` (the
  // matching passes a movement [old, new]), with the model and its version.
  // `out.Found` is cleared and refilled, so a caller may reuse its capacity.
  void SearchInWalls(std::span<const Point> geometry, SearchResult& out) const;
  SearchResult SearchInWalls(std::span<const Point> geometry) const;

  // The current model (EmptyWallModel() before the first install).
  std::shared_ptr<const WallModel> Model() const;

 private:
  const uint32_t map_id_;
  std::atomic<bool> enable_{false};
  mutable std::shared_mutex mu_;
  std::shared_ptr<const WallModel> model_ = EmptyWallModel();  // guarded
  uint32_t version_ = 0;                                       // guarded
};

// The answers on no manager: (false, 0) and nothing found.
ContainsResult Contains(const MapWallManager* manager, const Point& p);
SearchResult SearchInWalls(const MapWallManager* manager,
                           std::span<const Point> geometry);

// The table of managers by map id. Thread-safe: mu_ guards managers_, and is
// never held while a manager's own lock is taken. Managers are never
// removed, so the pointers handed out stay valid as long as the table.
class WallManagerTable {
 public:
  // The map's manager, made empty (version 0) when missing.
  MapWallManager* getOrCreateMap(uint32_t map_id);
  // The map's manager, or null when no model was ever installed for it.
  MapWallManager* getMapManager(uint32_t map_id) const;

  // Builds the model of a "map" feature's properties and installs it. A
  // failed build is returned unchanged (see buildMapAreaWalls) and changes
  // nothing; failures of the build's own bookkeeping are also logged.
  Status UpdateMapWallManager(uint32_t map_id, const Json& properties);

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<uint32_t, std::unique_ptr<MapWallManager>> managers_;
};

// The process-wide table and its two operations for the other parts of the
// location module.
WallManagerTable& wallMapManager();
Status UpdateMapWallManager(uint32_t map_id, const Json& properties);
MapWallManager* getMapManager(uint32_t map_id);

}  // namespace vek::location::wall
