// Proximity (zero-dimensional) positioning: a tag that keeps hearing the
// anchors of a proximity area most strongly is placed at the area's first
// point instead of where the location engine put it; while it stays in an
// area with a second point it advances toward it at 0.8 m/s.
//
// Proximity areas are map features of type "zeroDim" whose properties are
//   {"id": positive integer (unique in the installation), "name": text,
//    "anchorUids": [uids], "points": [[x, y], [x, y]?] in local metres,
//    "dim": integer, "std": number};
// the area's map number is the area id of the feature's map. They are loaded
// (Load) when the gateway map parameters are validated with the setting
// "open.enable.zero.dim.location" on; the first load switches the feature on
// until the program ends.
//
// Thread-safe: the tables are concurrent maps of immutable entries and the
// switch is atomic; each tag's state is changed only under its own lock,
// held for the whole of one event. Off, an event costs one atomic read.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/core/clock.h"
#include "common/core/context.h"
#include "common/core/var.h"
#include "common/utils/map/sync_map.h"
#include "internal/location/model/feature.h"

namespace vek::location {

inline constexpr char kFeatureTypeZeroDim[] = "zeroDim";

struct ZeroDimAnchor {
  int64_t areaId = 0;
  std::vector<double> pos;
  std::string name;
};

struct ZeroDimArea {
  uint32_t id = 0;
  std::string name;
  std::vector<std::string> uids;
  int64_t dim = 0;
  double std = 0;
  std::vector<std::vector<double>> points;  // each [x, y]
  double dx = 0, dy = 0;  // unit direction from the first point to the second
  uint32_t mapId = 0;     // the engine's map number
};

// Where proximity placed a tag: the event's "mapId" and "pos" from now on.
struct ZeroDimPlacement {
  uint32_t map_id = 0;
  std::vector<double> pos;  // [x, y, 1.2] or the advanced position
};

// The mean of the last five signal samples of one anchor.
struct MeanFilter {
  std::vector<double> data;  // oldest first
  double sum = 0;
  size_t filterLen = 5;

  void Add(double sample);
  double Filter() const;
};

// One tag's proximity state; `lock` guards the rest.
struct ZeroDimTag {
  std::mutex lock;
  int64_t cnt = 0;
  int64_t updateTimeMs = 0;
  std::unordered_map<std::string, MeanFilter> filters;
  std::vector<int64_t> areas;  // the last five votes, oldest first
  int64_t curZeroArea = 0;
  std::vector<double> curPos;
  int64_t curPosUpdateTime = 0;

  void Reset();
};

// The anchors and areas read from "zeroDim" features; bad features are
// skipped with a warning.
struct ZeroDimTables {
  std::vector<std::pair<std::string, ZeroDimAnchor>> anchors;
  std::vector<ZeroDimArea> areas;
};
// `area_of_map` gives the area id (engine map number) of a console map id, 0
// when the map is unknown.
ZeroDimTables ReadZeroDimFeatures(
    const std::vector<MapFeature>& features,
    const std::unordered_map<uint32_t, uint32_t>& area_of_map);

class ZeroDim {
 public:
  // `clock` must outlive this.
  explicit ZeroDim(const Clock& clock) : clock_(clock) {}

  // 0 when the event is to be processed as a position (and `placed` holds
  // the proximity result when proximity placed the tag), else `err_code`.
  // `data` is the event's "data": "cnt" and "anchors" ("uid", "rssiRx";
  // packed or a list, see utility::PosAnchors) are read.
  int64_t processZeroDim(const Context& ctx, std::string_view uid,
                         const Json& data, int64_t err_code,
                         std::optional<ZeroDimPlacement>& placed);

  // Switches the feature on and stores the anchors and areas (replacing
  // entries with the same key; none is removed).
  void Load(const ZeroDimTables& tables);

  bool Enabled() const { return enabled_.load(std::memory_order_acquire); }
  // The tag's state exists (for tests).
  bool HasTag(const std::string& uid) const { return tags_.Load(uid).second; }

 private:
  int64_t Process(const std::string& uid, const Json& data, int64_t err_code,
                  std::optional<ZeroDimPlacement>& placed);

  const Clock& clock_;
  std::atomic<bool> enabled_{false};
  Map<std::string, std::shared_ptr<const ZeroDimAnchor>> anchors_;
  Map<int64_t, std::shared_ptr<const ZeroDimArea>> areas_;
  Map<std::string, std::shared_ptr<ZeroDimTag>> tags_;
};

}  // namespace vek::location
