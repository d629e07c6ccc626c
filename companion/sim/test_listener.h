// A client for tests that talk to the companion programs over a broker: it
// keeps every message of its topics, waits for one that matches, and
// publishes. It connects in the background, retries, and subscribes again on
// every connection, like the programs themselves. Thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/core/error.h"
#include "common/mqtt/client/client.h"
#include "common/mqtt/client/test_brokers.h"
#include "messages/encode.h"

namespace vek::companion::sim::testing {

class Listener {
 public:
  Listener(const std::string& address, std::vector<std::string> topics);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Waits until the client has connected `n` times in all.
  bool WaitConnections(
      int n, std::chrono::milliseconds deadline = std::chrono::seconds(30));

  // Waits until a message kept for `topic` decodes as M and satisfies
  // `pred`.
  template <typename M, typename P>
  bool WaitFor(const std::string& topic, P pred,
               std::chrono::milliseconds deadline = std::chrono::seconds(15)) {
    return WaitForPayload(
        topic,
        [&](std::string_view payload) {
          auto m = Decode<M>(payload);
          return m && pred(*m);
        },
        deadline);
  }
  bool WaitForPayload(const std::string& topic,
                      const std::function<bool(std::string_view)>& pred,
                      std::chrono::milliseconds deadline);

  // The payloads kept for `topic`, which are forgotten.
  std::vector<std::string> Take(const std::string& topic);

  Status Publish(const std::string& topic, const google::protobuf::Message& m);

  // Publishes `request` once a second until a message of `topic` satisfies
  // `pred` or `within` passes: for a peer that subscribes only some time
  // after it connects.
  template <typename M, typename P>
  bool AskUntil(const std::string& request_topic,
                const google::protobuf::Message& request,
                const std::string& topic, P pred, std::chrono::seconds within) {
    const auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
      (void)Publish(request_topic, request);
      if (WaitFor<M>(topic, pred, std::chrono::seconds(1))) return true;
    }
    return false;
  }

 private:
  mqtt::testing::Signal signal_;
  std::map<std::string, std::vector<std::string>> got_;  // guarded by signal_
  int connections_ = 0;                                  // guarded by signal_
  mqtt::Client client_;
};

}  // namespace vek::companion::sim::testing
