/*
 * Keeps the subscription table in two forms: routes_, edited under mu_, and delivered_, a snapshot
 * rebuilt after an edit. Deliver copies the snapshot pointer and runs the handlers unlocked, so a
 * handler may itself subscribe or unsubscribe; that change applies from the next message on.
 */
#include "common/mqtt/client/routes.h"

#include <algorithm>
#include <utility>

#include "common/mqtt/broker/topic.h"

namespace vek::mqtt::detail {

std::shared_ptr<const std::vector<RouteTable::Route>>
RouteTable::ChangedLocked() {
  return std::exchange(delivered_,
                       std::make_shared<const std::vector<Route>>(routes_));
}

std::optional<RouteTable::Route> RouteTable::Set(Route route) {
  std::shared_ptr<const std::vector<Route>> replaced;  // dropped after the lock
  std::optional<Route> previous;
  std::lock_guard lock(mu_);
  auto it = std::find_if(routes_.begin(), routes_.end(), [&](const Route& r) {
    return r.filter == route.filter;
  });
  if (it != routes_.end()) {
    // Replacing in place keeps one route per filter and its position in the delivery order.
    previous = std::move(*it);
    *it = std::move(route);
  } else {
    routes_.push_back(std::move(route));
  }
  replaced = ChangedLocked();
  return previous;
}

void RouteTable::Restore(const std::string& filter,
                         std::optional<Route> previous) {
  std::shared_ptr<const std::vector<Route>> replaced;  // dropped after the lock
  std::lock_guard lock(mu_);
  auto it = std::find_if(routes_.begin(), routes_.end(),
                         [&](const Route& r) { return r.filter == filter; });
  // The filter may have been removed while the request ran; an earlier route then returns at the
  // end of the order.
  if (it == routes_.end()) {
    if (previous) routes_.push_back(std::move(*previous));
  } else if (previous) {
    *it = std::move(*previous);
  } else {
    routes_.erase(it);
  }
  replaced = ChangedLocked();
}

Status RouteTable::Subscribe(
    Route route, const std::function<Status(bool* refused)>& subscribe) {
  const std::string filter = route.filter;
  std::optional<Route> previous = Set(std::move(route));
  bool refused = false;
  Status st = subscribe(&refused);
  if (refused) Restore(filter, std::move(previous));
  return st;
}

void RouteTable::Remove(const std::string& filter) {
  std::shared_ptr<const std::vector<Route>> replaced;  // dropped after the lock
  std::lock_guard lock(mu_);
  std::erase_if(routes_, [&](const Route& r) { return r.filter == filter; });
  replaced = ChangedLocked();
}

void RouteTable::Clear() {
  // Both locals are declared before the lock and so destroyed after its release, when a handler's
  // destructor may use this table again. delivered_ is left null, which Deliver takes as no
  // routes.
  std::vector<Route> dropped;
  std::shared_ptr<const std::vector<Route>> dropped_copy;
  std::lock_guard lock(mu_);
  dropped.swap(routes_);
  dropped_copy.swap(delivered_);
}

void RouteTable::Deliver(std::string_view topic,
                         std::string_view payload) const {
  std::shared_ptr<const std::vector<Route>> routes;
  {
    std::lock_guard lock(mu_);
    routes = delivered_;
  }
  if (!routes) return;
  for (const Route& r : *routes) {
    // With filters "a/+" and "a/b", a message on "a/b" reaches both handlers.
    if (!TopicMatches(r.filter, topic)) continue;
    if (r.payload_handler) r.payload_handler(payload);
    if (r.topic_handler) r.topic_handler(topic, payload);
  }
}

}  // namespace vek::mqtt::detail
