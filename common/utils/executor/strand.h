// Strands: per-key order on a shared pool. The tasks posted under one key
// (a device's uid) run one at a time, in the order they were posted; tasks
// of different keys run in parallel on the pool's workers. A key costs
// memory only while it has tasks waiting: no thread, and no entry once its
// queue is empty.
//
// Fairness: a key's runner takes at most kRunBurst tasks and then queues
// itself behind the pool's other work, so a key with a flood of tasks delays
// the others by at most that many of its tasks at a time.
//
// Budget: with `max_per_key` > 0 a key holds at most that many waiting tasks;
// a Post beyond it is refused (false) and counted in Dropped(), so one key's
// flood never grows memory without bound. The caller logs or counts as the
// behaviour it carries allows.
//
// Thread-safe. Tasks posted before the Strands object is destroyed still run
// (the state they need is shared with the pool's tasks); the pool must
// outlive them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/utils/executor/task_pool.h"

namespace vek {

class Strands {
 public:
  static constexpr int kRunBurst = 8;

  explicit Strands(TaskPool& pool = DefaultTaskPool(), size_t max_per_key = 0);
  Strands(const Strands&) = delete;
  Strands& operator=(const Strands&) = delete;

  // Queues `task` behind the earlier tasks of `key`; false (and the task
  // dropped) when the key already holds `max_per_key` waiting tasks.
  bool Post(std::string_view key, std::function<void()> task);

  // Keys with tasks waiting or running.
  size_t ActiveKeys() const;
  // Tasks refused by the per-key budget since creation.
  int64_t Dropped() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vek
