// QoS 0 throughput of our broker and of a mosquitto broker on the same
// machine, driven by the same raw clients. Rows: publishers x subscribers x
// payload size; items_per_second counts messages delivered to subscribers.
//   ./vek_mqtt_broker_bench --benchmark_filter=...
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <thread>

#include "common/mqtt/broker/broker.h"
#include "common/mqtt/broker/test_peers.h"
#include "common/testing/ports.h"

namespace vek::mqtt {
namespace {

using testing::Child;
using testing::RawClient;

// The broker under test, in this process or as a mosquitto child. One of the two pointers is set,
// `port` in both cases.
struct Target {
  std::unique_ptr<Broker> ours;
  std::unique_ptr<Child> mosquitto;
  std::string config;
  uint16_t port = 0;

  explicit Target(bool use_mosquitto) {
    if (!use_mosquitto) {
      // Port 0 lets the system pick a free port, so the number is read back after Start.
      ours = std::make_unique<Broker>("127.0.0.1", 0);
      if (!ours->Start()) std::abort();
      port = ours->port();
      return;
    }
    port = ::vek::testing::FreeLoopbackPort();
    config = fmt::format("/tmp/vek-bench-mosquitto-{}.conf", getpid());
    std::ofstream(config) << fmt::format(
        "listener {} 127.0.0.1\nallow_anonymous true\n", port);
    mosquitto = std::make_unique<Child>(
        std::vector<std::string>{"mosquitto", "-c", config});
    // The child needs a moment to listen. A four-byte CONNACK ends the wait; an exception counts
    // as not ready yet.
    testing::WaitUntil([&] {
      try {
        RawClient probe(port);
        return probe.Connect("probe").size() == 4;
      } catch (...) {
        return false;
      }
    });
  }
  ~Target() {
    if (!config.empty()) std::remove(config.c_str());
  }
};

// Sends `count` messages from each publisher; returns once every subscriber
// has read them all.
void RunLoad(uint16_t port, int pubs, int subs, size_t payload_size,
             int count) {
  // Subscriptions are acknowledged before a publisher starts: a QoS 0 message sent earlier would
  // not reach them and the readers would wait in vain.
  std::vector<std::unique_ptr<RawClient>> subscribers;
  for (int s = 0; s < subs; ++s) {
    auto c = std::make_unique<RawClient>(port);
    c->Connect(fmt::format("bench-sub-{}", s));
    c->Send(testing::SubscribePacket(1, "bench/#"));
    c->ReadPacket();
    subscribers.push_back(std::move(c));
  }
  const std::string msg =
      testing::PublishPacket("bench/x", std::string(payload_size, 'p'));
  std::vector<std::thread> threads;
  for (int s = 0; s < subs; ++s) {
    threads.emplace_back([&, s] {
      for (int i = 0; i < pubs * count; ++i) {
        // A missing message ends this reader after 10 s, so the join below cannot hang on it.
        if (!subscribers[s]->ReadPacket(std::chrono::seconds(10))) return;
      }
    });
  }
  for (int p = 0; p < pubs; ++p) {
    threads.emplace_back([&, p] {
      RawClient pub(port);
      pub.Connect(fmt::format("bench-pub-{}", p));
      std::string batch;
      for (int i = 0; i < count; ++i) {
        batch += msg;
        // Sends in chunks just over 64 KiB, and the rest on the last message. A 100-byte payload
        // makes a 111-byte packet, so a chunk holds 591 of them.
        if (batch.size() > 64 * 1024 || i + 1 == count) {
          pub.Send(batch);
          batch.clear();
        }
      }
      // PINGREQ. Its answer comes after the broker has gone through the batches, which keeps the
      // socket open until then.
      pub.Send(std::string("\xC0\x00", 2));
      pub.ReadPacket(std::chrono::seconds(30));
    });
  }
  for (auto& t : threads) t.join();
}

// Args: mosquitto (0/1), publishers, subscribers, payload bytes.
void BM_Qos0(benchmark::State& state) {
  // Built outside the timed loop, so starting the broker is not measured; connecting and
  // subscribing in RunLoad are.
  Target target(state.range(0) == 1);
  const int pubs = static_cast<int>(state.range(1));
  const int subs = static_cast<int>(state.range(2));
  const size_t size = static_cast<size_t>(state.range(3));
  // About the same number of deliveries on every row.
  const int64_t deliveries = size < 1000 ? 200'000 : 20'000;
  // With 100 bytes, 1 x 1 sends 200,000 messages and 1 x 100 sends 2,000 to each subscriber.
  const int count =
      static_cast<int>(std::max<int64_t>(10, deliveries / (pubs * subs)));
  for (auto _ : state) RunLoad(target.port, pubs, subs, size, count);
  state.SetItemsProcessed(state.iterations() * int64_t{count} * pubs * subs);
  state.SetLabel(state.range(0) == 1 ? "mosquitto" : "vek");
}

void Rows(benchmark::internal::Benchmark* b) {
  for (int64_t size : {100, 10'000}) {
    for (auto [p, s] :
         {std::pair{1, 1}, std::pair{1, 100}, std::pair{100, 1}}) {
      for (int64_t m : {0, 1}) b->Args({m, p, s, size});
    }
  }
}

// Wall time, because the work runs on other threads while this one waits in join.
BENCHMARK(BM_Qos0)
    ->Apply(Rows)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace
}  // namespace vek::mqtt
