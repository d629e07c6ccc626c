// The in-process publish/subscribe switch: modules announce events by topic
// without knowing each other. The bus knows nothing of topics or records; it
// keeps subscriptions per topic and hands the published values to handlers.
//
// Publish collects the topic's handlers under the lock, in this order: plain
// handlers in subscription order, once-only handlers in subscription order
// (then forgotten), named handlers, once-only named handlers (then forgotten),
// the named ones in no fixed order. It then queues every asynchronous handler
// as a task of its own on the pool (the publisher does not wait for them;
// the pool is bounded, so an asynchronous handler must never wait for another
// one), and afterwards runs the synchronous ones in order on the publishing
// thread.
//
// Failures: an exception from a synchronous handler propagates to the caller
// of Publish, and the later synchronous handlers of that publication are not
// called. An exception from an asynchronous handler is caught and logged.
//
// Thread safety: all operations may be called from any thread. The lock is
// never held while a handler runs, so handlers may publish or subscribe; a
// subscription made during a publication takes part in the next one only.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/utils/executor/task_pool.h"

namespace vek {

using EventArgs = std::vector<std::any>;
using EventHandler = std::function<void(const EventArgs&)>;

class Bus {
 public:
  // Asynchronous handlers run on `pool`, which must outlive the bus.
  explicit Bus(TaskPool& pool = DefaultTaskPool()) : pool_(pool) {}
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // Delivers `args` to the topic's handlers; every handler of one publication
  // sees the same values. Returns once the last synchronous handler returned.
  template <typename... A>
  void Publish(std::string_view topic, A&&... values) {
    EventArgs args;
    args.reserve(sizeof...(A));
    (args.emplace_back(std::forward<A>(values)), ...);
    PublishArgs(topic, std::move(args));
  }
  // Publish with the values already in a list.
  void PublishArgs(std::string_view topic, EventArgs args);

  void Subscribe(std::string_view topic, EventHandler h);
  void SubscribeAsync(std::string_view topic, EventHandler h);
  void SubscribeOnce(std::string_view topic, EventHandler h);
  void SubscribeAsyncOnce(std::string_view topic, EventHandler h);
  // Named subscriptions replace an earlier one of the same name in the same
  // table; the named and once-named tables are independent.
  void SubscribeNamed(std::string_view topic, std::string_view name,
                      EventHandler h);
  void SubscribeAsyncNamed(std::string_view topic, std::string_view name,
                           EventHandler h);
  void SubscribeOnceNamed(std::string_view topic, std::string_view name,
                          EventHandler h);
  void SubscribeAsyncOnceNamed(std::string_view topic, std::string_view name,
                               EventHandler h);
  // Removes the name from both the named and once-named tables of the topic.
  void UnSubscribeNamed(std::string_view topic, std::string_view name);

 private:
  struct Record {
    EventHandler fn;
    bool async = false;
  };
  using List = std::unordered_map<std::string, std::vector<Record>>;
  using Named =
      std::unordered_map<std::string, std::unordered_map<std::string, Record>>;

  void Append(List& table, std::string_view topic, EventHandler h, bool async);
  void SetNamed(Named& table, std::string_view topic, std::string_view name,
                EventHandler h, bool async);

  TaskPool& pool_;
  std::mutex mu_;
  List handlers_;     // guarded by mu_
  List once_;         // guarded by mu_
  Named named_;       // guarded by mu_
  Named once_named_;  // guarded by mu_
};

// The process-wide bus, created on first use (never destroyed).
Bus& EventBus();

}  // namespace vek
