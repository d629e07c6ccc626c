/*
 * Keeps the current choice of debugged tags and anchors behind a read-write lock; an update builds
 * its new containers before locking and then swaps them in, so a reader sees the whole old choice
 * or the whole new one.
 */
#include "internal/location/logic/debug_manager.h"

#include <mutex>

namespace vek::location {

DebugManager::Debugged DebugManager::Debugging(std::string_view uid) const {
  std::shared_lock lock(mu_);
  if (tags_.empty() || tags_.find(uid) == tags_.end()) return {};
  // The caller shares ownership of the list, which stays valid when a later Update swaps in
  // another.
  return {true, anchors_};
}

void DebugManager::Update(int64_t map_id, int64_t area_id,
                          const std::vector<std::string>& tag_uids,
                          DeviceList anchors) {
  std::unordered_set<std::string, Hash, std::equal_to<>> tags(tag_uids.begin(),
                                                              tag_uids.end());
  auto list = std::make_shared<const DeviceList>(std::move(anchors));
  std::unique_lock lock(mu_);
  map_id_ = map_id;
  area_id_ = area_id;
  tags_.swap(tags);
  anchors_.swap(list);
  // `tags` and `list` now hold the old choice; declared before `lock`, they
  // are freed after it is released.
}

DebugManager::Choice DebugManager::Status() const {
  std::shared_lock lock(mu_);
  Choice c{map_id_, area_id_, {tags_.begin(), tags_.end()}, {}};
  c.anchor_uids.reserve(anchors_->size());
  for (const auto& d : *anchors_) c.anchor_uids.push_back(d.Uid);
  return c;
}

}  // namespace vek::location
