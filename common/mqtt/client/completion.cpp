/*
 * Matches answers that arrive on library threads with the requests waiting for them. A request
 * registers its completion in one process-wide table under a new id, and whoever removes the
 * entry, an answer or the failure of its owner's connection, completes it. Removal happens under
 * the table's mutex, so an entry goes to only one of them.
 */
#include "common/mqtt/client/completion.h"

#include <unordered_map>
#include <utility>
#include <vector>

namespace vek::mqtt::detail {
namespace {

struct Entry {
  uint64_t owner;
  std::shared_ptr<Completion> completion;
};

struct Table {
  std::mutex mu;
  uint64_t next_id = 1;                         // guarded by mu
  std::unordered_map<uint64_t, Entry> entries;  // guarded by mu
};

Table& table() {
  static Table* t =
      new Table;  // never destroyed: library threads may answer at exit
  return *t;
}

}  // namespace

void Completion::Complete(Status status, bool answered) {
  std::optional<Status> done;
  {
    std::lock_guard lock(mu_);
    if (status_) return;
    // Copied before the move below, so that the callback can run on a local value after the lock
    // is released.
    if (on_done_) done = status;
    status_ = std::move(status);
    answered_ = answered;
  }
  cv_.notify_all();
  if (done) on_done_(*done);
}

bool Completion::answered() const {
  std::lock_guard lock(mu_);
  return answered_;
}

std::optional<Status> Completion::WaitFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return status_.has_value(); }))
    return std::nullopt;
  return *status_;
}

uint64_t RegisterCompletion(uint64_t owner, std::shared_ptr<Completion> c) {
  Table& t = table();
  std::lock_guard lock(t.mu);
  const uint64_t id = t.next_id++;
  t.entries.emplace(id, Entry{owner, std::move(c)});
  return id;
}

std::shared_ptr<Completion> TakeCompletion(uint64_t id) {
  Table& t = table();
  std::lock_guard lock(t.mu);
  auto it = t.entries.find(id);
  if (it == t.entries.end()) return nullptr;
  auto c = std::move(it->second.completion);
  t.entries.erase(it);
  return c;
}

void FailCompletions(uint64_t owner, const Error& error) {
  std::vector<std::shared_ptr<Completion>> failed;
  {
    Table& t = table();
    std::lock_guard lock(t.mu);
    for (auto it = t.entries.begin(); it != t.entries.end();) {
      if (it->second.owner == owner) {
        // Only collected here and completed after the table is unlocked, because a completion's
        // callback may itself register or take a completion, which would deadlock on this mutex.
        failed.push_back(std::move(it->second.completion));
        it = t.entries.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : failed) c->Complete(error, false);
}

}  // namespace vek::mqtt::detail
