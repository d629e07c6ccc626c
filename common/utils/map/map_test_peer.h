// Test-only view of Map's internal state.
#pragma once

#include <mutex>

#include "common/utils/map/sync_map.h"

namespace vek {

// Guarded fields are read under the map's mutex, so these calls must not run inside a factory that
// holds it. The locks taken here are not added to lock_count_.
struct MapTestPeer {
  template <typename M>
  static int64_t Misses(M& m) {
    std::lock_guard l(m.mu_);
    return m.misses_;
  }
  template <typename M>
  static bool Amended(M& m) {
    auto ro = m.read_.load();
    return ro && ro->amended;
  }
  template <typename M>
  static size_t DirtySize(M& m) {
    std::lock_guard l(m.mu_);
    return m.dirty_ ? m.dirty_->size() : 0;
  }
  // Also true for a deleted key whose entry is still in the snapshot.
  template <typename M>
  static bool InSnapshot(M& m, const auto& key) {
    auto ro = m.read_.load();
    return ro && ro->m && ro->m->contains(key);
  }
  // Mutex acquisitions by map operations so far.
  template <typename M>
  static int64_t Locks(M& m) {
    std::lock_guard l(m.mu_);
    return m.lock_count_;
  }
};

}  // namespace vek
