/*
 * Records what a broker delivers so that a test can wait for it. The connect callback subscribes
 * the topics and counts the connection; each delivery appends its payload under its topic. Both
 * changes go through signal_, which the two waits block on.
 */
#include "companion/sim/test_listener.h"

#include <utility>

namespace vek::companion::sim::testing {

Listener::Listener(const std::string& address,
                   std::vector<std::string> topics) {
  mqtt::ConnectConfig cfg;
  cfg.Address = address;
  cfg.ClientId = "vek-companion-test";
  cfg.ConnectRetry = true;
  cfg.OnConnect = [this, topics = std::move(topics)](mqtt::Client& c) {
    for (const auto& t : topics) {
      (void)c.Subscribe(t, 0, [this, t](std::string_view payload) {
        signal_.Update([&] { got_[t].emplace_back(payload); });
      });
    }
    // Counted after the Subscribe calls, so a test released by WaitConnections knows they have
    // been issued.
    signal_.Update([&] { ++connections_; });
  };
  client_ = mqtt::NewClientV3(std::move(cfg));
}

// The callbacks use signal_ and got_, so the client is closed while both still exist.
Listener::~Listener() { client_.Close(); }

bool Listener::WaitConnections(int n, std::chrono::milliseconds deadline) {
  return signal_.WaitFor([&] { return connections_ >= n; }, deadline);
}

bool Listener::WaitForPayload(const std::string& topic,
                              const std::function<bool(std::string_view)>& pred,
                              std::chrono::milliseconds deadline) {
  return signal_.WaitFor(
      [&] {
        // Each check starts again at the oldest payload, so pred may see one several times.
        for (const auto& p : got_[topic])
          if (pred(p)) return true;
        return false;
      },
      deadline);
}

std::vector<std::string> Listener::Take(const std::string& topic) {
  std::lock_guard lock(signal_.mu());
  return std::exchange(got_[topic], {});
}

Status Listener::Publish(const std::string& topic,
                         const google::protobuf::Message& m) {
  return client_.Publish(topic, 0, false, MustValue(EncodeChecked(m)));
}

}  // namespace vek::companion::sim::testing
