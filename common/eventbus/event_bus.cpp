/*
 * Keeps four subscription tables under one mutex and delivers publications from them. The
 * subscribe methods differ only in the table and the async flag they pass to Append or SetNamed.
 * PublishArgs copies or moves the matching records out under the lock, then works on that private
 * list, so handlers can call back into the bus.
 */
#include "common/eventbus/event_bus.h"

#include "common/core/thread.h"

namespace vek {

void Bus::PublishArgs(std::string_view topic, EventArgs args) {
  std::vector<Record> collected;
  {
    std::lock_guard lock(mu_);
    const std::string key(topic);
    if (auto it = handlers_.find(key); it != handlers_.end()) {
      collected.insert(collected.end(), it->second.begin(), it->second.end());
    }
    if (auto it = once_.find(key); it != once_.end()) {
      for (auto& r : it->second) collected.push_back(std::move(r));
      // Taking and erasing the once-only records under one lock is what keeps two concurrent
      // publishers from both running them.
      once_.erase(it);
    }
    if (auto it = named_.find(key); it != named_.end()) {
      for (const auto& [name, r] : it->second) collected.push_back(r);
    }
    if (auto it = once_named_.find(key); it != once_named_.end()) {
      for (auto& [name, r] : it->second) collected.push_back(std::move(r));
      once_named_.erase(it);
    }
  }
  if (collected.empty()) return;
  // Queued tasks can outlive this call, so they share ownership of a single argument list instead
  // of pointing into the publisher's stack.
  auto shared = std::make_shared<const EventArgs>(std::move(args));
  for (const auto& r : collected) {
    if (!r.async) continue;
    // The topic is copied into the task because the view may be gone by the time it runs.
    pool_.Submit([fn = r.fn, shared, topic = std::string(topic)] {
      RunGuarded("event handler of " + topic, [&] { fn(*shared); });
    });
  }
  // A second pass, so that a throwing synchronous handler cannot keep asynchronous ones from being
  // queued.
  for (const auto& r : collected) {
    if (!r.async) r.fn(*shared);
  }
}

void Bus::Append(List& table, std::string_view topic, EventHandler h,
                 bool async) {
  std::lock_guard lock(mu_);
  table[std::string(topic)].push_back({std::move(h), async});
}

void Bus::SetNamed(Named& table, std::string_view topic, std::string_view name,
                   EventHandler h, bool async) {
  std::lock_guard lock(mu_);
  // Replaces the whole record, so the async flag changes along with the handler.
  table[std::string(topic)].insert_or_assign(std::string(name),
                                             Record{std::move(h), async});
}

void Bus::Subscribe(std::string_view topic, EventHandler h) {
  Append(handlers_, topic, std::move(h), false);
}
void Bus::SubscribeAsync(std::string_view topic, EventHandler h) {
  Append(handlers_, topic, std::move(h), true);
}
void Bus::SubscribeOnce(std::string_view topic, EventHandler h) {
  Append(once_, topic, std::move(h), false);
}
void Bus::SubscribeAsyncOnce(std::string_view topic, EventHandler h) {
  Append(once_, topic, std::move(h), true);
}
void Bus::SubscribeNamed(std::string_view topic, std::string_view name,
                         EventHandler h) {
  SetNamed(named_, topic, name, std::move(h), false);
}
void Bus::SubscribeAsyncNamed(std::string_view topic, std::string_view name,
                              EventHandler h) {
  SetNamed(named_, topic, name, std::move(h), true);
}
void Bus::SubscribeOnceNamed(std::string_view topic, std::string_view name,
                             EventHandler h) {
  SetNamed(once_named_, topic, name, std::move(h), false);
}
void Bus::SubscribeAsyncOnceNamed(std::string_view topic, std::string_view name,
                                  EventHandler h) {
  SetNamed(once_named_, topic, name, std::move(h), true);
}

// A publication that has already collected its records still runs the handler, so it may be called
// once more after this returns.
void Bus::UnSubscribeNamed(std::string_view topic, std::string_view name) {
  std::lock_guard lock(mu_);
  const std::string key(topic), n(name);
  if (auto it = named_.find(key); it != named_.end()) it->second.erase(n);
  if (auto it = once_named_.find(key); it != once_named_.end())
    it->second.erase(n);
}

Bus& EventBus() {
  // Initialisation of a local static is thread-safe, so concurrent first calls get the same bus.
  static Bus* bus = new Bus();
  return *bus;
}

}  // namespace vek
