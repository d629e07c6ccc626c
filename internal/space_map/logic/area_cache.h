// The map of each location-engine area number, for the position pipeline,
// which looks one up for every tag position. It may hold an empty record
// (id 0) meaning that no map has the area number.
//
// A hit takes no lock and allocates nothing: it copies the shared pointer of
// an immutable record. Writes and removals advance one generation counter
// under `mu_`; a lookup that missed and read the database stores its result
// only when no write or removal happened since its miss began
// (StoreIfUnchanged), so a slow miss never re-installs a record older than a
// save or a deletion that committed meanwhile.
//
// Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "common/utils/map/sync_map.h"
#include "internal/space_map/model/space_map.h"

namespace vek::space_map {

class AreaCache {
 public:
  using Record = std::shared_ptr<const SpaceMapWithParam>;

  // The cached record; null on a miss.
  Record Find(uint32_t area_id) const {
    auto [record, found] = map_.Load(area_id);
    return found ? record : nullptr;
  }
  // The generation a miss starts from; read it before reading the database.
  uint64_t Generation() const {
    return generation_.load(std::memory_order_acquire);
  }
  void Store(uint32_t area_id, Record record) {
    std::lock_guard lock(mu_);
    generation_.fetch_add(1, std::memory_order_acq_rel);
    map_.Store(area_id, std::move(record));
  }
  void Remove(uint32_t area_id) {
    std::lock_guard lock(mu_);
    generation_.fetch_add(1, std::memory_order_acq_rel);
    map_.Delete(area_id);
  }
  // Stores the record read after a miss that began at `generation`, unless a
  // write or removal happened since. Returns whether it was stored.
  bool StoreIfUnchanged(uint32_t area_id, uint64_t generation, Record record) {
    std::lock_guard lock(mu_);
    if (generation_.load(std::memory_order_acquire) != generation) return false;
    map_.Store(area_id, std::move(record));
    return true;
  }

 private:
  Map<uint32_t, Record> map_;
  std::mutex mu_;  // orders every change of map_ with generation_
  std::atomic<uint64_t> generation_{0};  // advanced by Store and Remove
};

}  // namespace vek::space_map
