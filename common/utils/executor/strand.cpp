#include "common/utils/executor/strand.h"

#include <utility>
#include <vector>

#include "common/core/thread.h"

namespace vek {

struct Strands::State : std::enable_shared_from_this<State> {
  State(TaskPool& p, size_t max) : pool(p), max_per_key(max) {}

  // Runs up to kRunBurst tasks of `key`, then hands the key back to the pool
  // if more wait, or forgets it.
  void Run(const std::string& key) {
    std::vector<std::function<void()>> burst;
    {
      std::lock_guard lock(mu);
      auto it = keys.find(key);
      if (it == keys.end()) return;  // cannot happen: a runner owns the key
      auto& q = it->second;
      while (!q.empty() && burst.size() < static_cast<size_t>(kRunBurst)) {
        burst.push_back(std::move(q.front()));
        q.pop_front();
      }
    }
    for (auto& task : burst) {
      RunGuarded("strand task", task);
      task = nullptr;
    }
    std::lock_guard lock(mu);
    auto it = keys.find(key);
    if (it->second.empty()) {
      keys.erase(it);
      return;
    }
    Schedule(key);
  }

  void Schedule(const std::string& key) {
    pool.Submit([self = shared_from_this(), key] { self->Run(key); });
  }

  TaskPool& pool;
  const size_t max_per_key;
  mutable std::mutex mu;
  // A key is present while its runner is queued or running; its deque holds
  // the tasks not yet taken. Guarded by mu.
  std::unordered_map<std::string, std::deque<std::function<void()>>> keys;
  std::atomic<int64_t> dropped{0};
};

Strands::Strands(TaskPool& pool, size_t max_per_key)
    : state_(std::make_shared<State>(pool, max_per_key)) {}

bool Strands::Post(std::string_view key, std::function<void()> task) {
  std::lock_guard lock(state_->mu);
  auto [it, fresh] = state_->keys.try_emplace(std::string(key));
  if (state_->max_per_key > 0 && it->second.size() >= state_->max_per_key) {
    state_->dropped.fetch_add(1);
    return false;
  }
  it->second.push_back(std::move(task));
  // Submitting under the lock is safe: Submit never runs the task inline.
  if (fresh) state_->Schedule(it->first);
  return true;
}

size_t Strands::ActiveKeys() const {
  std::lock_guard lock(state_->mu);
  return state_->keys.size();
}

int64_t Strands::Dropped() const { return state_->dropped.load(); }

}  // namespace vek
