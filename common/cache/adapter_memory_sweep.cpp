// The sweeper of the in-memory store: files the pending expiry events into
// per-second buckets and deletes the expired keys of every bucket that has
// fallen due. Its cost is proportional to the events since the last run plus
// the keys falling due; it never walks the key table.
#include <utility>

#include "common/cache/adapter_memory.h"

namespace vek::cache {

size_t AdapterMemory::FiledKeys() const {
  std::shared_lock lock(times_mu_);
  return expire_times_.size();
}

void AdapterMemory::FileLocked(Event&& ev) {
  const int64_t bucket = (ev.e / 1000 + 1) * 1000;
  auto [filed, inserted] = expire_times_.try_emplace(ev.key, bucket);
  if (!inserted) {
    if (filed->second == bucket) return;
    auto old = expire_sets_.find(filed->second);
    if (old != expire_sets_.end()) {
      old->second.erase(ev.key);
      if (old->second.empty()) expire_sets_.erase(old);
    }
    filed->second = bucket;
  }
  expire_sets_[bucket].insert(std::move(ev.key));
}

void AdapterMemory::RecycleEventBatches(
    std::array<std::vector<Event>, kEventShards>& taken) {
  for (size_t i = 0; i < kEventShards; ++i) {
    std::vector<Event>& batch = taken[i];
    // A batch that filled less than a quarter of its room is freed, so a
    // burst does not pin its memory for good.
    if (batch.size() * 4 < batch.capacity()) continue;
    batch.clear();
    EventShard& shard = event_shards_[i];
    std::lock_guard lock(shard.mu);
    if (shard.spare.capacity() < batch.capacity()) shard.spare.swap(batch);
  }
}

bool AdapterMemory::SweepOnce() {
  if (closed_.load()) return false;
  // Shard by shard: a key's events all sit in one shard, oldest first.
  std::array<std::vector<Event>, kEventShards> taken;
  for (size_t i = 0; i < kEventShards; ++i) {
    EventShard& shard = event_shards_[i];
    std::lock_guard lock(shard.mu);
    taken[i].swap(shard.events);
    shard.events.swap(shard.spare);
  }
  const int64_t now = NowMs();
  const int64_t due = (now / 1000 + 1) * 1000 - 1000;
  // The due buckets are moved out whole, so their keys are not copied again.
  std::vector<KeySet> due_sets;
  {
    std::unique_lock times(times_mu_);
    std::unique_lock sets(sets_mu_);
    for (std::vector<Event>& events : taken) {
      for (Event& ev : events) FileLocked(std::move(ev));
    }
    // Every bucket that has fallen due, however far back: keys filed late
    // (negative durations, a sweeper that ran late, a clock that jumped)
    // must not stay in memory for good.
    auto end = expire_sets_.upper_bound(due);
    for (auto it = expire_sets_.begin(); it != end; ++it) {
      for (const std::string& key : it->second) {
        auto filed = expire_times_.find(key);
        if (filed != expire_times_.end() && filed->second == it->first)
          expire_times_.erase(filed);
      }
      due_sets.push_back(std::move(it->second));
    }
    expire_sets_.erase(expire_sets_.begin(), end);
  }
  RecycleEventBatches(taken);
  std::vector<Event> refile;
  for (const KeySet& keys : due_sets) {
    for (const std::string& key : keys) {
      ItemPtr item = Find(key);
      if (!item) continue;
      std::lock_guard lock(item->mu);
      if (item->dead.load() || item->fresh) continue;
      int64_t e = item->e.load();
      if (e < now) {
        Unlink(key, item);
      } else {
        // Live again (e.g. re-set while a removal's event was pending): keep
        // it filed under its current expiry so it is still swept later.
        refile.push_back(Event{key, e});
      }
    }
  }
  for (Event& ev : refile) Append(std::move(ev.key), ev.e);
  return true;
}

}  // namespace vek::cache
