#include "companion/sim/runner.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "common/mqtt/client/client.h"
#include "companion/sim/location_sim.h"
#include "messages/encode.h"

namespace vek::companion::sim {
namespace {

using companion_program::Say;
using companion_program::WaitForStop;

constexpr auto kBenchConnectWait = std::chrono::seconds(10);
// How soon a new connection starts the schedule again.
constexpr int64_t kConnectPollNs = 100'000'000;
// Publishes not completed yet, at most (each holds its payload, a few hundred
// bytes).
constexpr size_t kPublishesInFlight = 32'768;

// A whole tick of the largest installation may be on its way at once.
mqtt::ClientLimits Limits() {
  mqtt::ClientLimits limits;
  limits.max_publishes_in_flight = kPublishesInFlight;
  return limits;
}

int64_t MonoNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void PublishAll(mqtt::Client& client, const Batch& batch) {
  if (batch.empty() || !client.IsConnected()) return;
  for (const Outgoing& m : batch) {
    // QoS 0: a message the broker does not take is lost, as on the air, so
    // nothing waits for a publication to complete: the publishes of a tick
    // overlap, and 10,000 tags at 1 Hz fit in a second.
    (void)client.PublishAsync(m.topic, 0, false, m.payload);
  }
}

mqtt::ConnectConfig Config(const std::string& client_id,
                           const std::string& mq_addr) {
  mqtt::ConnectConfig cfg;
  cfg.Address = mq_addr;
  cfg.ClientId = client_id;
  cfg.ConnectRetry = true;  // the broker may not listen yet
  cfg.OnConnectionLost = [client_id](mqtt::Client&, const Error& err) {
    Say(fmt::format("{} lost the broker: {}", client_id, err.ToString()));
  };
  return cfg;
}

}  // namespace

Now CurrentTime() {
  return {MonoNs(), std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count()};
}

int RunSimulation(const std::string& client_id, const std::string& mq_addr,
                  Simulation& sim) {
  std::mutex mu;         // guards sim and restart
  bool restart = false;  // a connection was made since the last Start
  mqtt::ConnectConfig cfg = Config(client_id, mq_addr);
  const std::vector<std::string> topics = sim.Topics();
  cfg.OnConnect = [&, client_id](mqtt::Client& c) {
    for (const std::string& topic : topics) {
      // The handler keeps a handle of its client to answer on; Close drops
      // the handlers and with them that cycle.
      auto handler = [&, topic, c](std::string_view payload) mutable {
        Result<Batch> out;
        {
          std::lock_guard lock(mu);
          out = sim.Handle(topic, payload, CurrentTime());
        }
        if (!out) {
          std::fprintf(stderr, "%s: %s: %s\n", client_id.c_str(), topic.c_str(),
                       out.error().ToString().c_str());
          return;
        }
        PublishAll(c, *out);
      };
      if (auto st = c.Subscribe(topic, 0, handler); !st) {
        std::fprintf(stderr, "%s: subscribe %s: %s\n", client_id.c_str(),
                     topic.c_str(), st.error().ToString().c_str());
      }
    }
    {
      std::lock_guard lock(mu);
      restart = true;
    }
    Say(fmt::format("{} connected to {}", client_id, mq_addr));
  };
  mqtt::Client client = mqtt::NewClientV3(std::move(cfg), Limits());

  bool started = false;
  for (;;) {
    Batch out;
    int64_t due = 0;
    {
      std::lock_guard lock(mu);
      const Now now = CurrentTime();
      if (restart) {
        // Everything is reported at once on every connection, so that a
        // console that has just started sees the installation at once.
        sim.Start(now);
        restart = false;
        started = true;
      }
      if (started) {
        out = sim.Tick(now);
        due = sim.NextDue();
      } else {
        due = now.mono_ns + kConnectPollNs;
      }
    }
    PublishAll(client, out);
    if (WaitForStop(
            std::chrono::nanoseconds(std::min(due - MonoNs(), kConnectPollNs))))
      break;
  }
  Say(fmt::format("{} stopping", client_id));
  client.Close();
  return 0;
}

int RunBench(const std::string& client_id, const std::string& mq_addr,
             const companion_program::SimOptions& options) {
  mqtt::Client client = mqtt::NewClientV3(Config(client_id, mq_addr));
  const int64_t connect_deadline =
      MonoNs() + std::chrono::nanoseconds(kBenchConnectWait).count();
  while (!client.IsConnected()) {
    if (MonoNs() >= connect_deadline) {
      std::fprintf(stderr, "%s: no broker at %s\n", client_id.c_str(),
                   mq_addr.c_str());
      client.Close();
      return 1;
    }
    if (WaitForStop(std::chrono::milliseconds(20))) {
      client.Close();
      return 0;
    }
  }

  LocationSim sim(options);
  const size_t tags = sim.installation().tags().size();
  const int64_t period = static_cast<int64_t>(kNsPerSecond / options.rate);
  const int64_t start = MonoNs();
  const int64_t end =
      start + static_cast<int64_t>(options.bench_seconds * kNsPerSecond);
  int64_t next = start;
  uint64_t sent = 0, failed = 0;
  while (tags > 0) {
    const int64_t now = MonoNs();
    if (now >= end) break;
    if (now < next) {
      if (WaitForStop(std::chrono::nanoseconds(std::min(next, end) - now)))
        break;
      continue;
    }
    location::TagPosDataMsg m =
        sim.NextPosition(static_cast<size_t>(sent % tags), CurrentTime());
    m.mutable_pos()->set_x(static_cast<double>(MonoNs()));
    auto payload = MustValue(EncodeChecked(m));
    if (!client.Publish(kTopicTagPos, 0, false, payload)) ++failed;
    ++sent;
    next += period;
  }
  const double secs = static_cast<double>(MonoNs() - start) / kNsPerSecond;
  Say(
      fmt::format("bench: {} positions of {} tags in {:.3f} s ({:.0f}/s), {} "
                  "not taken",
                  sent, tags, secs, secs > 0 ? sent / secs : 0.0, failed));
  client.Close();
  return 0;
}

}  // namespace vek::companion::sim
