// The handlers of one client's subscriptions, by filter, and the delivery of
// a received message to every one whose filter matches. Thread-safe.
//
// Delivery reads an immutable copy of the table made at every change, so a
// message takes the lock only to copy one pointer.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/error.h"
#include "common/mqtt/client/client.h"

namespace vek::mqtt::detail {

class RouteTable {
 public:
  struct Route {
    std::string filter;
    MessageHandler payload_handler;     // set by Subscribe
    TopicMessageHandler topic_handler;  // set by GroupSubscribe
  };

  // Sets the route of route.filter; returns the one it replaced.
  std::optional<Route> Set(Route route);
  // Sets `route`, then runs `subscribe`, which sets its `refused` when the
  // subscription certainly did not happen: then the earlier route of the
  // filter is put back, so that messages of another, wider subscription do
  // not reach the new handler. The route goes in first so that nothing sent
  // right after the broker's answer is missed. Returns what `subscribe`
  // returned.
  Status Subscribe(Route route,
                   const std::function<Status(bool* refused)>& subscribe);
  void Remove(const std::string& filter);
  // Forgets every route. Handlers may hold handles of the client; dropping
  // them breaks that cycle.
  void Clear();
  // Calls the handler of every route whose filter matches `topic`, in
  // subscription order, with no lock held.
  void Deliver(std::string_view topic, std::string_view payload) const;

 private:
  // Puts back `previous` for `filter` (or removes the filter's route).
  void Restore(const std::string& filter, std::optional<Route> previous);
  // Makes delivered_ a copy of routes_; returns the copy it replaces, for
  // the caller to drop after the lock (its handlers may hold the last
  // references to objects of their own).
  [[nodiscard]] std::shared_ptr<const std::vector<Route>> ChangedLocked();

  mutable std::mutex mu_;
  std::vector<Route> routes_;  // guarded by mu_, in subscription order
  std::shared_ptr<const std::vector<Route>> delivered_;  // guarded by mu_
};

}  // namespace vek::mqtt::detail
