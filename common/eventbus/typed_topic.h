// A topic of the event bus that carries exactly one record type, so that its
// publishers and subscribers never touch the topic name or std::any.
//
// Every handler subscribed through it runs under a guard: an exception the
// handler throws, and a publication on the topic whose only argument is not a
// T (someone published on the raw topic), are caught and logged at ERROR as
// "<failure message> <what>". The subscription stays and later publications
// reach the handler again.
//
// Thread safety: as the bus; a TypedTopic is an immutable value after
// construction and may be shared by any number of threads.
#pragma once

#include <any>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

#include "common/core/log.h"
#include "common/eventbus/event_bus.h"

namespace vek {

template <typename T>
class TypedTopic {
 public:
  using Handler = std::function<void(const T&)>;

  // `bus` must outlive the topic; `failure_message` starts the log line of a
  // failed handler.
  TypedTopic(std::string topic, std::string failure_message,
             Bus& bus = EventBus())
      : topic_(std::move(topic)),
        failure_message_(std::move(failure_message)),
        bus_(&bus) {}

  const std::string& topic() const { return topic_; }

  // Publishes `msg` as the topic's only argument.
  void Publish(T msg) const { bus_->Publish(topic_, std::move(msg)); }

  // A named asynchronous subscription: every publication starts `h` on a task
  // of its own. A later subscription under the same name replaces this one.
  void SubscribeAsync(std::string_view name, Handler h) const {
    bus_->SubscribeAsyncNamed(topic_, name, Guard(std::move(h)));
  }
  // A named synchronous subscription, run on the publisher's thread.
  void Subscribe(std::string_view name, Handler h) const {
    bus_->SubscribeNamed(topic_, name, Guard(std::move(h)));
  }
  // A plain synchronous subscription, run on the publisher's thread after
  // the plain subscriptions made before it; it cannot be removed.
  void Subscribe(Handler h) const {
    bus_->Subscribe(topic_, Guard(std::move(h)));
  }
  void Unsubscribe(std::string_view name) const {
    bus_->UnSubscribeNamed(topic_, name);
  }

 private:
  EventHandler Guard(Handler h) const {
    return
        [h = std::move(h), message = failure_message_](const EventArgs& args) {
          try {
            if (args.size() != 1) throw std::bad_any_cast();
            h(std::any_cast<const T&>(args.front()));
          } catch (const std::exception& e) {
            VLOG_ERROR("{} {}", message, e.what());
          } catch (...) {
            VLOG_ERROR("{} unknown exception", message);
          }
        };
  }

  std::string topic_;
  std::string failure_message_;
  Bus* bus_;
};

}  // namespace vek
