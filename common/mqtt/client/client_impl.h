// What every transport of Client implements, and the pieces they share; not
// for callers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "common/mqtt/client/client.h"
#include "common/mqtt/client/completion.h"

namespace vek::mqtt {

// One connection to a broker. The operations keep the contracts that
// client.h gives them; Client has checked their filters and topics.
class Client::Impl {
 public:
  virtual ~Impl() = default;

  // Starts the client's threads and its first connection attempt.
  virtual void Start() = 0;

  virtual Status Subscribe(std::string_view filter, int qos,
                           MessageHandler handler) = 0;
  virtual void GroupSubscribe(std::string_view filter, int qos,
                              TopicMessageHandler handler) = 0;
  virtual Status Unsubscribe(std::string_view filter) = 0;
  virtual Status Publish(std::string_view topic, int qos, bool retained,
                         std::string_view payload) = 0;
  virtual Status PublishAsync(std::string_view topic, int qos, bool retained,
                              std::string_view payload) = 0;
  virtual PublishCounts publishes() const = 0;
  virtual void Close() = 0;

  virtual bool connected() const = 0;
  virtual uint64_t dropped() const = 0;
  virtual const ConnectionSettings& settings() const = 0;
};

namespace detail {

// How long Publish waits for its outcome, and PublishAsync for a place.
inline constexpr std::chrono::milliseconds kPublishWait{1000};

// Gives the transports the handle of their own client, for the connection
// callbacks.
class ClientFactory {
 public:
  static Client Wrap(std::shared_ptr<Client::Impl> impl) {
    return Client(std::move(impl));
  }
};

// The places of PublishAsync's outstanding publishes and the outcomes of
// completed ones. Shared with the completions, which may outlive the client.
// Thread-safe.
class PublishWindow {
 public:
  explicit PublishWindow(size_t limit) : limit_(limit) {}
  // Takes a place; false when none came free within `wait`.
  bool Acquire(std::chrono::milliseconds wait);
  // Gives a place back with the outcome of its publish.
  void Release(bool ok);
  // Takes a place for one PublishAsync (waiting up to kPublishWait) and
  // returns the completion that gives it back with its outcome; nullptr
  // when no place came free.
  static std::shared_ptr<Completion> Take(
      const std::shared_ptr<PublishWindow>& window);
  PublishCounts Counts() const;

 private:
  const size_t limit_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  size_t in_flight_ = 0;                 // guarded by mu_
  uint64_t completed_ = 0, failed_ = 0;  // guarded by mu_
};

}  // namespace detail
}  // namespace vek::mqtt
